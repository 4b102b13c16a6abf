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
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
#include "tools/harness.h"

namespace {

using chess::tools::Clock;
using chess::tools::Conn;
using chess::tools::ServerProcess;
using chess::tools::Usage;
using namespace std::chrono_literals;

constexpr std::string_view usageText =
    "usage: chess-soak [options]\n"
    "  --chess PATH   the chess executable (default: next to chess-soak)\n"
    "  --seconds S    length of the storm (default 60)\n"
    "  --players N    threads playing real games (default 8)\n"
    "  --faulters N   threads opening broken connections (default 8)\n"
    "  --idle N       connections held open without a byte for the whole run (default 300)\n"
    "  --skip KIND    leave out one kind of fault: silent, flood, binary, reset, hello-close,\n"
    "                 room-close, hello-quit (may be repeated)";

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
  if (c.ReadLine() != chess::tools::Greeting()) {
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
    const std::string move = chess::tools::ChosenMove(roomID, g, ply);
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
      if (c.ReadLine() != chess::tools::Greeting()) failures.Add("flood: no greeting");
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
        const std::string want = chess::tools::Greeting() + std::string(chess::RefusalText) + "\n";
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

// Waits until the server has no room left, then pairs away any dead player
// left in the waiting list, so that nothing at all remains. True when the
// status report then reads 0 and 0.
bool quiesce(ServerProcess& server, int port) {
  const auto deadline = Clock::now() + 30s;
  const auto noRooms = [&] {
    while (Clock::now() < deadline) {
      const std::optional<ServerProcess::Status> s = server.AskStatus();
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
  const std::optional<ServerProcess::Status> s = server.AskStatus();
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
  const std::optional<ServerProcess::Status> s = server.AskStatus();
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
      chess::tools::PrintLine("missing value after " + std::string(arg));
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
      chess::tools::PrintLine("unknown option: " + std::string(arg));
      return std::nullopt;
    }
    if (!ok) {
      chess::tools::PrintLine("bad value for " + std::string(arg) + ": " + std::string(value));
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
    chess::tools::PrintLine(std::string(usageText));
    return 2;
  }
  const Options& o = *opts;

  // 1. The server, on a port that was free a moment ago (retried if taken).
  ServerProcess server;
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    port = chess::tools::FreeLoopbackPort();
    if (!server.Start(o.chess, port)) {
      server.Stop();
      port = 0;
    }
  }
  if (port == 0) {
    chess::tools::PrintLine("could not start " + o.chess + " server");
    return 2;
  }
  const Usage cold = chess::tools::UsageOf(server.Pid());

  // 2. A short warm-up with the whole mix, so that the baseline holds the
  // server's thread stacks and allocator arenas, not just its first page.
  storm(port, o, 3, std::min(o.idle, 50), 1);
  if (!quiesce(server, port)) {
    // A server stuck this early would only stall every later step.
    failures.Add("the server did not come to rest after the warm-up (" +
                 chess::tools::Describe(chess::tools::UsageOf(server.Pid())) +
                 "); the storm was not run");
    server.Stop();
    std::lock_guard lock(failures.mutex);
    chess::tools::PrintLine("FAILED: " + std::to_string(failures.count.load()) + " checks");
    for (const std::string& f : failures.list) chess::tools::PrintLine("  " + f);
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  const Usage baseline = chess::tools::UsageOf(server.Pid());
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
      const Usage u = chess::tools::UsageOf(server.Pid());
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
  const Usage after = chess::tools::UsageOf(server.Pid());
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
  chess::tools::PrintLine("storm: " + std::string(seconds) + " s, " +
                          std::to_string(counts.connected - warmCounts.connected) +
                          " connections, " + std::to_string(faults) + " broken clients (" +
                          perKind + ")");
  chess::tools::PrintLine("games: " + std::to_string(playerStats.sessions) + " player sessions, " +
                          std::to_string(playerStats.moves) + " moves sent; " +
                          std::to_string(bothFinished) + " of " + std::to_string(bothOurs) +
                          " rooms between our players finished correctly; " +
                          std::to_string(oneOurs) + " rooms cut short by a broken opponent; " +
                          std::to_string(counts.started - warmCounts.started) + " rooms started, " +
                          std::to_string(counts.ended - warmCounts.ended) + " ended");
  chess::tools::PrintLine("status at rest: " + statusDetail);
  chess::tools::PrintLine("server: cold " + chess::tools::Describe(cold) + "; after warm-up " +
                          chess::tools::Describe(baseline) + "; peak " +
                          chess::tools::Describe(peak) + "; after the storm " +
                          chess::tools::Describe(after));
  if (failures.count > 0) {
    chess::tools::PrintLine("FAILED: " + std::to_string(failures.count.load()) + " checks");
    std::lock_guard lock(failures.mutex);
    for (const std::string& f : failures.list) chess::tools::PrintLine("  " + f);
    return 1;
  }
  chess::tools::PrintLine("OK");
  return 0;
}
