// chess-soak: runs a chess server through a storm of broken clients while real
// games are played, then checks that nothing was lost or left behind.
//
//   chess-soak [--chess PATH] [--seconds S] [--players N] [--faulters N]
//              [--idle N] [--skip KIND]...
//
// It starts `chess server 127.0.0.1:PORT` as a child process and, for S seconds
// (default 60), runs two kinds of threads against it:
//
// - Players play whole games. Both sides of a room choose the same moves from
//   the room's ID (a random legal game to mate, stalemate or a resignation, or
//   a fool's mate), so each player knows every Board block it must receive and
//   checks it byte for byte. A player paired with a broken client must see the
//   room end with the connection closing, never a wrong block or a hang.
// - Faulters open connections that break the rules, one kind after another:
//   never sending (hundreds are held open for the whole run), 10 MiB without a
//   line feed, random binary, a reset in the middle of a line (SO_LINGER 0),
//   a disconnect between HELLO and pairing, a disconnect in the middle of a
//   room, and HELLO followed at once by QUIT.
//
// Afterwards every room whose two players were both ours must have finished
// correctly on both sides, `status` must report the true counts (checked in a
// state built for it), every room the console announced must have ended, and the
// server's open descriptors and resident memory (from /proc/PID) must be back
// within a small margin of where they stood after a short warm-up. Prints the
// figures; exits 0 when every check passed, 1 otherwise, 2 for a bad command
// line or a server that would not start.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game/game.h"
#include "protocol/protocol.h"
#include "tools/scripted_game.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Console output: one write per line, flushed at once.
void printLine(const std::string& line) {
  const std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

constexpr std::string_view usageText =
    "usage: chess-soak [options]\n"
    "  --chess PATH   the chess executable (default: next to chess-soak)\n"
    "  --seconds S    length of the storm (default 60)\n"
    "  --players N    threads playing real games (default 8)\n"
    "  --faulters N   threads opening broken connections (default 8)\n"
    "  --idle N       connections held open without a byte for the whole run (default 300)\n"
    "  --skip KIND    leave out one kind of fault: silent, flood, binary, reset, hello-close,\n"
    "                 room-close, hello-quit (may be repeated)";

using Conn = chess::tools::LineConn;
using chess::tools::WaitMs;

const std::string& greeting() {
  static const std::string g = std::string(chess::GreetingText) + "\n";
  return g;
}

// ---------------------------------------------------------------------------
// The server under test, as a child process with its console on pipes.

class ServerProcess {
 public:
  ~ServerProcess() { Stop(); }

  // Starts `chess server 127.0.0.1:port` and waits for the banner.
  bool Start(const std::string& chess, int port) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {chess, "server", addr};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The server must not outlive the soak, however the soak ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execv(chess.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      close(in[1]);
      close(out[0]);
      pid_ = -1;
      return false;
    }
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this] { drain(); });
    return WaitForLine([](std::string_view l) { return l.starts_with("Type 'status'"); }, 0);
  }

  pid_t Pid() const { return pid_; }

  void Type(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    if (write(input_, text.data(), text.size()) < 0) return;
  }

  // Waits for a console line from index `from` on that satisfies `want`;
  // returns its index + 1, or 0 after `waitMs`.
  template <class Pred>
  std::size_t WaitForLine(Pred want, std::size_t from, int waitMs = WaitMs) {
    std::unique_lock lock(mutex_);
    std::size_t i = from;
    const bool found = changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
      for (; i < kept_.size(); ++i) {
        if (want(kept_[i])) return true;
      }
      return ended_;
    });
    return found && i < kept_.size() ? i + 1 : 0;
  }

  std::size_t KeptLines() {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }
  std::string KeptLine(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < kept_.size() ? kept_[i] : std::string();
  }

  // Console lines counted by the reader, by kind.
  struct Counts {
    std::int64_t connected = 0, started = 0, ended = 0, waiting = 0, moves = 0;
  };
  Counts Tally() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  // "quit" on the console, then waits for the exit (kills it by its pid if it
  // does not go). Returns the exit status, or -1.
  int Stop() {
    if (pid_ <= 0) return -1;
    Type("quit");
    close(input_);
    int status = 0;
    int result = -1;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (result == -1 && waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    close(output_);
    return result;
  }

 private:
  // Reads the console to its end, counting lines and keeping the ones that
  // matter later (status reports, the banner, errors).
  void drain() {
    std::string partial;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(output_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      std::size_t start = 0;
      for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view line(partial.data() + start, nl - start);
        const bool indented = line.starts_with("  ");
        if (line.starts_with("[+] ")) {
          ++counts_.connected;
        } else if (line.starts_with("[=] Game ended: ")) {
          ++counts_.ended;
        } else if (line.starts_with("[=] Game: ")) {
          ++counts_.started;
        } else if (indented && line.find(" vs ") != std::string_view::npos) {
          kept_.emplace_back(line);  // a room line of a status report
        } else if (indented && line.ends_with("waiting for opponent...")) {
          ++counts_.waiting;
        } else if (indented) {
          ++counts_.moves;
        } else if (kept_.size() < 100000) {
          kept_.emplace_back(line);  // status headers, the banner, anything unexpected
        }
      }
      partial.erase(0, start);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> kept_;
  Counts counts_;
  bool ended_ = false;
};

// The server's open descriptors and resident memory, from /proc.
struct Usage {
  int fds = -1;
  std::int64_t rssKiB = -1;
};

Usage usageOf(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (DIR* d = opendir((dir + "/fd").c_str())) {
    u.fds = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++u.fds;
    }
    closedir(d);
  }
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rssKiB = std::stoll(line.substr(6));
  }
  return u;
}

std::string describe(const Usage& u) {
  return std::to_string(u.fds) + " fds, " + std::to_string(u.rssKiB) + " KiB resident";
}

int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// ---------------------------------------------------------------------------
// Shared results.

struct Failures {
  std::mutex mutex;
  std::vector<std::string> list;
  std::atomic<int> count{0};

  // Records one failed check; its text is kept as one line of at most 300
  // bytes (received text shows its line feeds as \n).
  void Add(const std::string& what) {
    ++count;
    std::string line;
    for (const char c : what.substr(0, 300))
      line += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::lock_guard lock(mutex);
    if (list.size() < 20) list.push_back(line);
  }
};

Failures failures;

// How one of our players' sessions ended.
enum class Outcome { Finished, Cut, Failed, Unpaired };

// Per room, the outcome seen by each of our players in it.
struct RoomRecord {
  std::optional<Outcome> white;
  std::optional<Outcome> black;
};

std::mutex roomsMutex;
std::map<std::string, RoomRecord> rooms;

using chess::tools::chosenMove;

// ---------------------------------------------------------------------------
// A player of ours.

struct PlayerStats {
  std::atomic<std::int64_t> sessions{0}, finished{0}, cut{0}, unpaired{0}, moves{0};
};
PlayerStats playerStats;

// Plays one session: handshake, pairing, and the room's game to its end.
Outcome playOnce(int port, const std::atomic<bool>& stop, std::string& roomOut,
                 std::int64_t& colourOut) {
  Conn c(port);
  if (!c.Ok()) return Outcome::Failed;
  c.Send("HELLO\n");
  if (c.ReadLine() != greeting()) {
    failures.Add("player: no greeting");
    return Outcome::Failed;
  }
  std::string line = c.ReadLine(1000);
  if (line.empty() && c.TimedOut() && !c.Ended()) {
    failures.Add("player: no answer to HELLO");
    return Outcome::Failed;
  }
  if (line == "WAITING\n") {
    // Paired by whoever comes next; give up once the storm is over.
    for (;;) {
      line = c.ReadLine(500);
      if (!line.empty() || c.Ended()) break;
      if (stop) return Outcome::Unpaired;
    }
  }
  // "MATCHED game-N COLOUR\n".
  const std::string prefix = std::string(chess::MatchedWord) + " ";
  const std::size_t blank = line.rfind(' ');
  if (!line.starts_with(prefix) || blank <= prefix.size() || !line.ends_with("\n")) {
    failures.Add("player: expected MATCHED, got " + line.substr(0, 100));
    return Outcome::Failed;
  }
  const std::string roomID = line.substr(prefix.size(), blank - prefix.size());
  const std::string colour = line.substr(blank + 1, line.size() - blank - 2);
  if (colour != "WHITE" && colour != "BLACK") {
    failures.Add("player: bad colour in " + line);
    return Outcome::Failed;
  }
  const std::int64_t me = colour == "WHITE" ? chess::White : chess::Black;
  roomOut = roomID;
  colourOut = me;

  chess::Game g = chess::NewGame();
  std::string want = chess::BoardBlock(g.Render());
  std::string got = c.Read(want.size());
  if (got != want) {
    failures.Add("player in " + roomID + ": wrong opening block");
    return Outcome::Failed;
  }
  for (int ply = 0;; ++ply) {
    const std::string move = chosenMove(roomID, g, ply);
    if (g.Turn == me) {
      c.Send(move + "\n");
      ++playerStats.moves;
    }
    if (move == chess::ResignWord) {
      // The room ends; the last block, if any, shows the resignation.
      chess::Game over = g;
      over.Over = true;
      over.Result = g.Turn == chess::White ? chess::BlackWins : chess::WhiteWins;
      std::string rest;
      const bool closed = c.ReadToClose(rest);
      if (!closed || (!rest.empty() && rest != chess::BoardBlock(over.Render()))) {
        failures.Add("player in " + roomID + ": after the resignation got " + rest.substr(0, 200) +
                     (closed ? "" : " (no close)"));
        return Outcome::Failed;
      }
      return Outcome::Finished;
    }
    if (!g.MakeMove(move).ok()) {
      failures.Add("player in " + roomID + ": chose an illegal move " + move);
      return Outcome::Failed;
    }
    want = chess::BoardBlock(g.Render());
    got = c.Read(want.size());
    if (got != want) {
      // The opponent may be a broken client that left: then the stream ends
      // where the previous block did.
      if (got.empty() && c.Ended()) return Outcome::Cut;
      failures.Add("player in " + roomID + " (" + colour + "): after " + move + " got " +
                   got.substr(0, 200) + (c.TimedOut() ? " (timed out)" : ""));
      return Outcome::Failed;
    }
    if (g.Over) {
      std::string rest;
      if (!c.ReadToClose(rest) || !rest.empty()) {
        failures.Add("player in " + roomID + ": not closed after the end of the game");
        return Outcome::Failed;
      }
      return Outcome::Finished;
    }
  }
}

void playerThread(int port, const std::atomic<bool>& stop) {
  while (!stop) {
    std::string roomID;
    std::int64_t colour = 0;
    const Outcome o = playOnce(port, stop, roomID, colour);
    ++playerStats.sessions;
    if (o == Outcome::Finished) ++playerStats.finished;
    if (o == Outcome::Cut) ++playerStats.cut;
    if (o == Outcome::Unpaired) ++playerStats.unpaired;
    if (roomID.empty()) continue;
    std::lock_guard lock(roomsMutex);
    RoomRecord& r = rooms[roomID];
    std::optional<Outcome>& side = colour == chess::White ? r.white : r.black;
    if (side) failures.Add("two of our players were given " + roomID + " with the same colour");
    side = o;
  }
}

// ---------------------------------------------------------------------------
// Broken clients.

enum class Fault { Silent, Flood, Binary, Reset, HelloClose, RoomClose, HelloQuit };
constexpr Fault allFaults[] = {Fault::Silent,     Fault::Flood,     Fault::Binary,   Fault::Reset,
                               Fault::HelloClose, Fault::RoomClose, Fault::HelloQuit};

std::string_view faultName(Fault f) {
  switch (f) {
    case Fault::Silent:
      return "silent";
    case Fault::Flood:
      return "flood";
    case Fault::Binary:
      return "binary";
    case Fault::Reset:
      return "reset";
    case Fault::HelloClose:
      return "hello-close";
    case Fault::RoomClose:
      return "room-close";
    case Fault::HelloQuit:
      return "hello-quit";
  }
  return "?";
}

std::atomic<std::int64_t> faultCounts[std::size(allFaults)];

// Random bytes that can never form a move line: no blank or line feed, and at
// least eight of them between the line feeds that are put in.
std::string binaryLines(std::mt19937_64& rng, std::size_t n) {
  std::string s;
  while (s.size() < n) {
    const std::size_t len = 8 + rng() % 120;
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned v = static_cast<unsigned>(rng() % 72);
      s += static_cast<char>(v < 64 ? 0x80 + v : v - 64);  // continuation bytes or controls
    }
    s += '\n';
  }
  return s;
}

// One broken client of kind `f`. Checks what the server must answer where the
// answer is certain.
void runFault(Fault f, int port, std::mt19937_64& rng) {
  Conn c(port);
  if (!c.Ok()) {
    failures.Add(std::string(faultName(f)) + ": could not connect");
    return;
  }
  switch (f) {
    case Fault::Silent:
      // Opens, waits a little, leaves without a byte.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
      break;
    case Fault::Flood: {
      // 10 MiB without a line feed: the server must give up on the line and
      // close, long before it has all of it.
      static const std::string chunk(1 << 20, 'x');
      if (c.ReadLine() != greeting()) failures.Add("flood: no greeting");
      for (int i = 0; i < 10 && c.Send(chunk); ++i) {
      }
      std::string rest;
      if (!c.ReadToClose(rest) || !rest.empty()) {
        failures.Add("flood: expected the connection to close, got " + rest.substr(0, 100) +
                     (c.TimedOut() ? " (timed out)" : ""));
      }
      break;
    }
    case Fault::Binary: {
      const bool afterHello = rng() % 2;
      const std::string junk = binaryLines(rng, 64 + rng() % 4000);
      c.Send(afterHello ? "HELLO\n" + junk : junk);
      if (!afterHello) {
        // The first line is no HELLO: the refusal, then the close.
        std::string rest;
        const std::string want = greeting() + std::string(chess::RefusalText) + "\n";
        if (!c.ReadToClose(rest) || rest != want) {
          failures.Add("binary: expected the refusal, got " + rest.substr(0, 100));
        }
      } else {
        c.Drain(static_cast<int>(rng() % 200));
      }
      break;
    }
    case Fault::Reset: {
      // A line cut by a reset, in the lobby or in a room.
      static constexpr std::string_view cuts[] = {"HEL", "HELLO", "HELLO\ne2e", "HELLO\nRESI"};
      c.Send(cuts[rng() % std::size(cuts)]);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
      c.Reset();
      break;
    }
    case Fault::HelloClose:
      // Registered, then gone before (or just as) it is paired.
      c.Send("HELLO\n");
      c.ReadLine();
      c.ReadLine(static_cast<int>(rng() % 20));
      break;
    case Fault::RoomClose: {
      // Into a room, a few words that are no moves, then gone (or reset).
      c.Send("HELLO\n");
      c.ReadLine();
      std::string line = c.ReadLine();
      if (line == "WAITING\n") line = c.ReadLine();
      if (line.starts_with("MATCHED ")) {
        c.Send(binaryLines(rng, 20));
        c.Drain(static_cast<int>(rng() % 100));
      }
      if (rng() % 2) c.Reset();
      break;
    }
    case Fault::HelloQuit: {
      // Changes its mind before it is paired: QUIT right behind HELLO.
      c.Send("HELLO\nQUIT\n");
      std::string rest;
      c.ReadToClose(rest);
      break;
    }
  }
  ++faultCounts[static_cast<std::size_t>(f)];
}

void faulterThread(int port, const std::atomic<bool>& stop, const std::vector<Fault>& kinds,
                   unsigned seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t i = seed; !stop; ++i) runFault(kinds[i % kinds.size()], port, rng);
}

// ---------------------------------------------------------------------------
// Bringing the server to rest, and its status report.

struct Status {
  std::int64_t active = -1, waiting = -1;
  std::vector<std::string> roomLines;
};

std::optional<Status> askStatus(ServerProcess& server) {
  const std::size_t from = server.KeptLines();
  server.Type("status");
  // A server that cannot answer within seconds is stuck.
  constexpr int statusWaitMs = 5000;
  const std::size_t at = server.WaitForLine(
      [](std::string_view l) { return l.starts_with("Active games: "); }, from, statusWaitMs);
  if (at == 0) return std::nullopt;
  Status s;
  const std::string header = server.KeptLine(at - 1);
  if (std::sscanf(header.c_str(), "Active games: %ld | Waiting: %ld", &s.active, &s.waiting) != 2) {
    return std::nullopt;
  }
  std::size_t next = at;
  for (std::int64_t i = 0; i < s.active; ++i) {
    next = server.WaitForLine(
        [](std::string_view l) {
          return l.starts_with("  ") && l.find(" vs ") != std::string_view::npos;
        },
        next, statusWaitMs);
    if (next == 0) return std::nullopt;
    s.roomLines.push_back(server.KeptLine(next - 1));
  }
  return s;
}

// Waits until the server has no room left, then pairs away any dead player
// left in the waiting list, so that nothing at all remains. True when the
// status report then reads 0 and 0.
bool quiesce(ServerProcess& server, int port) {
  const auto deadline = Clock::now() + 30s;
  const auto noRooms = [&] {
    while (Clock::now() < deadline) {
      const std::optional<Status> s = askStatus(server);
      if (!s) return false;  // the console does not answer
      if (s->active == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  if (!noRooms()) return false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    Conn q(port);
    q.Send("HELLO\n");
    q.ReadLine();
    const std::string line = q.ReadLine();
    if (line.starts_with("MATCHED ")) continue;  // a dead waiter; that room ends at once
    if (line != "WAITING\n") return false;
    Conn r(port);
    r.Send("HELLO\n");
    r.ReadLine();
    r.ReadLine();
    q.Close();
    r.Close();
    break;
  }
  if (!noRooms()) return false;
  const std::optional<Status> s = askStatus(server);
  return s && s->active == 0 && s->waiting == 0;
}

// Builds a state whose counts are known (one room two plies in, one player
// waiting) and checks the report against it; then takes it down again.
bool checkStatusCounts(ServerProcess& server, int port, std::string& detail) {
  Conn black(port);
  black.Send("HELLO\n");
  black.ReadLine();
  black.ReadLine();
  Conn white(port);
  white.Send("HELLO\n");
  white.ReadLine();
  white.ReadLine();
  chess::Game g = chess::NewGame();
  const std::string opening = chess::BoardBlock(g.Render());
  white.Read(opening.size());
  black.Read(opening.size());
  for (const char* move : {"e2e4", "e7e5"}) {
    (g.Turn == chess::White ? white : black).Send(std::string(move) + "\n");
    g.MakeMove(move);
    const std::string block = chess::BoardBlock(g.Render());
    white.Read(block.size());
    black.Read(block.size());
  }
  Conn waiter(port);
  waiter.Send("HELLO\n");
  waiter.ReadLine();
  const bool waits = waiter.ReadLine() == "WAITING\n";
  const std::optional<Status> s = askStatus(server);
  bool ok = waits && s && s->active == 1 && s->waiting == 1 && s->roomLines.size() == 1 &&
            s->roomLines[0].ends_with(" (move 2)") && s->roomLines[0].starts_with("  Player-");
  detail = !s ? "no status report"
              : "Active games: " + std::to_string(s->active) +
                    " | Waiting: " + std::to_string(s->waiting) +
                    (s->roomLines.empty() ? "" : "; " + s->roomLines[0]);
  // Take it all down: the waiter gets a partner, everything closes.
  Conn partner(port);
  partner.Send("HELLO\n");
  partner.ReadLine();
  partner.ReadLine();
  return ok;
}

struct Options {
  std::string chess;
  int seconds = 60;
  int players = 8;
  int faulters = 8;
  int idle = 300;
  std::set<std::string> skip;
};

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  const std::string self = argv[0];
  const std::size_t slash = self.rfind('/');
  o.chess = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/chess";
  const auto number = [](std::string_view s, int& out, int lo, int hi) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out >= lo && out <= hi;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      printLine("missing value after " + std::string(arg));
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    bool ok = true;
    if (arg == "--chess") {
      o.chess = value;
    } else if (arg == "--seconds") {
      ok = number(value, o.seconds, 1, 3600);
    } else if (arg == "--players") {
      ok = number(value, o.players, 2, 256);
    } else if (arg == "--faulters") {
      ok = number(value, o.faulters, 0, 256);
    } else if (arg == "--idle") {
      ok = number(value, o.idle, 0, 20000);
    } else if (arg == "--skip") {
      ok = std::any_of(std::begin(allFaults), std::end(allFaults),
                       [&](Fault f) { return faultName(f) == value; });
      o.skip.emplace(value);
    } else {
      printLine("unknown option: " + std::string(arg));
      return std::nullopt;
    }
    if (!ok) {
      printLine("bad value for " + std::string(arg) + ": " + std::string(value));
      return std::nullopt;
    }
  }
  return o;
}

// Runs players and faulters for `seconds`, holding `idle` silent connections.
void storm(int port, const Options& o, int seconds, int idle, unsigned seed) {
  std::vector<Fault> kinds;
  for (Fault f : allFaults) {
    if (!o.skip.contains(std::string(faultName(f)))) kinds.push_back(f);
  }
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < idle; ++i) silent.push_back(std::make_unique<Conn>(port));
  faultCounts[static_cast<std::size_t>(Fault::Silent)] += idle;

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.players; ++i) threads.emplace_back(playerThread, port, std::cref(stop));
  if (!kinds.empty()) {
    for (int i = 0; i < o.faulters; ++i) {
      threads.emplace_back(faulterThread, port, std::cref(stop), std::cref(kinds),
                           seed + static_cast<unsigned>(i));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  silent.clear();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::optional<Options> opts = parseArgs(argc, argv);
  if (!opts) {
    printLine(std::string(usageText));
    return 2;
  }
  const Options& o = *opts;

  // 1. The server, on a port that was free a moment ago (retried if taken).
  ServerProcess server;
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    port = freeLoopbackPort();
    if (!server.Start(o.chess, port)) {
      server.Stop();
      port = 0;
    }
  }
  if (port == 0) {
    printLine("could not start " + o.chess + " server");
    return 2;
  }
  const Usage cold = usageOf(server.Pid());

  // 2. A short warm-up with the whole mix, so that the baseline holds the
  // server's thread stacks and allocator arenas, not just its first page.
  storm(port, o, 3, std::min(o.idle, 50), 1);
  if (!quiesce(server, port)) {
    // A server stuck this early would only stall every later step.
    failures.Add("the server did not come to rest after the warm-up (" +
                 describe(usageOf(server.Pid())) + "); the storm was not run");
    server.Stop();
    std::lock_guard lock(failures.mutex);
    printLine("FAILED: " + std::to_string(failures.count.load()) + " checks");
    for (const std::string& f : failures.list) printLine("  " + f);
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  const Usage baseline = usageOf(server.Pid());
  const ServerProcess::Counts warmCounts = server.Tally();
  {
    std::lock_guard lock(roomsMutex);
    rooms.clear();
  }
  for (auto& n : faultCounts) n = 0;
  playerStats.sessions = playerStats.finished = playerStats.cut = playerStats.unpaired =
      playerStats.moves = 0;

  // 3. The storm, sampling the server's usage every second.
  const auto began = Clock::now();
  Usage peak = baseline;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const Usage u = usageOf(server.Pid());
      peak.fds = std::max(peak.fds, u.fds);
      peak.rssKiB = std::max(peak.rssKiB, u.rssKiB);
      std::this_thread::sleep_for(1s);
    }
  });
  storm(port, o, o.seconds, o.idle, 1000);
  sampling = false;
  sampler.join();
  const double stormSeconds = std::chrono::duration<double>(Clock::now() - began).count();

  // 4. At rest again: the counts, every room ended, descriptors and memory.
  std::string statusDetail = "not asked: the server did not come to rest";
  if (!quiesce(server, port)) {
    failures.Add("the server did not come to rest after the storm");
  } else {
    if (!checkStatusCounts(server, port, statusDetail)) {
      failures.Add("status did not report the true counts (want 1 room at move 2 and 1 waiting): " +
                   statusDetail);
    }
    if (!quiesce(server, port)) {
      failures.Add("the server did not come to rest after the status check");
    }
  }
  std::this_thread::sleep_for(500ms);
  const Usage after = usageOf(server.Pid());
  const ServerProcess::Counts counts = server.Tally();

  std::int64_t bothOurs = 0, bothFinished = 0, oneOurs = 0;
  {
    std::lock_guard lock(roomsMutex);
    for (const auto& [id, r] : rooms) {
      if (r.white && r.black) {
        ++bothOurs;
        if (*r.white == Outcome::Finished && *r.black == Outcome::Finished) {
          ++bothFinished;
        } else {
          failures.Add("room " + id + " between two of our players did not finish correctly");
        }
      } else {
        ++oneOurs;
      }
    }
  }
  if (counts.started != counts.ended) {
    failures.Add("the console announced " + std::to_string(counts.started) + " rooms but ended " +
                 std::to_string(counts.ended));
  }
  // Margins: the descriptors must all be back; memory may keep what the
  // allocator holds on to after the peak, within 16 MiB or a quarter.
  const std::int64_t rssMargin = std::max<std::int64_t>(16 * 1024, baseline.rssKiB / 4);
  if (after.fds != baseline.fds) {
    failures.Add("descriptors: " + std::to_string(baseline.fds) + " before, " +
                 std::to_string(after.fds) + " after");
  }
  if (after.rssKiB > baseline.rssKiB + rssMargin) {
    failures.Add("resident memory: " + std::to_string(baseline.rssKiB) + " KiB before, " +
                 std::to_string(after.rssKiB) + " KiB after");
  }
  const int exitStatus = server.Stop();
  if (exitStatus != 0)
    failures.Add("the server's exit status after quit: " + std::to_string(exitStatus));

  // 5. The figures.
  std::int64_t faults = 0;
  std::string perKind;
  for (Fault f : allFaults) {
    const std::int64_t n = faultCounts[static_cast<std::size_t>(f)];
    faults += n;
    perKind += (perKind.empty() ? "" : ", ") + std::string(faultName(f)) + " " + std::to_string(n);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", stormSeconds);
  printLine("storm: " + std::string(seconds) + " s, " +
            std::to_string(counts.connected - warmCounts.connected) + " connections, " +
            std::to_string(faults) + " broken clients (" + perKind + ")");
  printLine("games: " + std::to_string(playerStats.sessions) + " player sessions, " +
            std::to_string(playerStats.moves) + " moves sent; " + std::to_string(bothFinished) +
            " of " + std::to_string(bothOurs) + " rooms between our players finished correctly; " +
            std::to_string(oneOurs) + " rooms cut short by a broken opponent; " +
            std::to_string(counts.started - warmCounts.started) + " rooms started, " +
            std::to_string(counts.ended - warmCounts.ended) + " ended");
  printLine("status at rest: " + statusDetail);
  printLine("server: cold " + describe(cold) + "; after warm-up " + describe(baseline) + "; peak " +
            describe(peak) + "; after the storm " + describe(after));
  if (failures.count > 0) {
    printLine("FAILED: " + std::to_string(failures.count.load()) + " checks");
    std::lock_guard lock(failures.mutex);
    for (const std::string& f : failures.list) printLine("  " + f);
    return 1;
  }
  printLine("OK");
  return 0;
}
