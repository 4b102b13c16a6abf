// chess-load: drives a chess server with many rooms at once and measures it.
//
// It opens 2 x N connections, lets the server pair them, plays the same legal
// move sequence in every room (knights out and back, which never ends a game),
// checks every byte the server sends against the blocks of a Game played through
// that sequence, and prints the rooms, the moves per second and the latency from
// a move's line going out to its Board block coming back. With --lobby it opens
// connections that never send HELLO instead, to weigh the server's lobby; with
// --hold it keeps everything idle for a while first, and with --pid it reads the
// server's resident memory before and during that hold.
//
// Threads: one io_context per thread, each running the coroutines of its own
// connections. A room's two connections may live on different threads; they
// share nothing but the room table (under a mutex) and a few atomic counters.
// The main thread only waits, releases the start gate and, on a time-out, asks
// every thread to close what is still open.
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "game/game.h"
#include "protocol/address.h"
#include "protocol/protocol.h"
#include "tools/harness.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Console output: one write per line, flushed at once.
void printLine(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

constexpr std::string_view usageText =
    "usage: chess-load HOST:PORT [options]\n"
    "  --rooms N        rooms to play, 2 x N connections (default 100)\n"
    "  --moves M        moves (plies) per room (default 100)\n"
    "  --rate R         moves per second per room (default: flat out)\n"
    "  --lobby N        open N connections that never send HELLO, instead of rooms\n"
    "  --hold S         keep every room or lobby connection idle S seconds first\n"
    "  --pid PID        report the server's resident memory (VmRSS) around the hold\n"
    "  --threads T      threads of the tool (default 4)\n"
    "  --src K          spread source addresses over 127.0.0.1 .. 127.0.0.K\n"
    "  --dst K          spread destinations over K addresses from HOST up (the\n"
    "                   server must listen on all of them, e.g. 0.0.0.0:PORT)\n"
    "  --inflight N     connection set-ups in flight at once (default 256)\n"
    "  --spin           the tool's threads poll instead of sleeping, so that a\n"
    "                   server on this machine need not wake them at each write\n"
    "  --timeout S      limit for setting up, and again for playing (default 120)";

struct Options {
  std::string address;
  std::int64_t rooms = 100;
  std::int64_t lobby = 0;  // lobby mode when > 0
  std::int64_t moves = 100;
  double rate = 0;  // 0: flat out
  double hold = 0;
  long pid = 0;
  std::int64_t threads = 4;
  std::int64_t srcAddrs = 1;
  std::int64_t dstAddrs = 1;
  std::int64_t inflight = 256;
  double timeout = 120;
  bool spin = false;

  std::int64_t connections() const { return lobby > 0 ? lobby : 2 * rooms; }
};

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseSeconds(std::string_view s) {
  // from_chars for double is not in every standard library we build with.
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) {
    return std::nullopt;
  }
  return v;
}

// Reads the command line. Fails with a one-line message naming the bad argument.
chess::Expected<Options> parseOptions(int argc, char** argv) {
  Options o;
  auto fail = [](std::string msg) {
    return chess::Expected<Options>{{}, chess::Error{std::move(msg)}};
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      if (!o.address.empty()) return fail("more than one address: " + std::string(arg));
      o.address = arg;
      continue;
    }
    if (arg == "--spin") {
      o.spin = true;
      continue;
    }
    std::string_view name = arg, value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) return fail("missing value for " + std::string(arg));
      value = argv[++i];
    }
    struct IntOption {
      std::string_view name;
      std::int64_t* field;
      std::int64_t min, max;
    };
    const std::array<IntOption, 8> ints = {{
        {"--rooms", &o.rooms, 1, 1'000'000},
        {"--moves", &o.moves, 0, 100'000},
        {"--lobby", &o.lobby, 1, 1'000'000},
        {"--threads", &o.threads, 1, 256},
        {"--src", &o.srcAddrs, 1, 254},
        {"--dst", &o.dstAddrs, 1, 254},
        {"--inflight", &o.inflight, 1, 100'000},
        {"--pid", nullptr, 1, 1 << 30},
    }};
    bool known = false;
    for (const IntOption& opt : ints) {
      if (name != opt.name) continue;
      known = true;
      auto v = parseInt(value);
      if (!v || *v < opt.min || *v > opt.max) {
        return fail("bad value for " + std::string(name) + ": " + std::string(value) + " (want " +
                    std::to_string(opt.min) + ".." + std::to_string(opt.max) + ")");
      }
      if (opt.field) {
        *opt.field = *v;
      } else {
        o.pid = static_cast<long>(*v);
      }
    }
    if (name == "--rate" || name == "--hold" || name == "--timeout") {
      known = true;
      auto v = parseSeconds(value);
      if (!v || (name == "--rate" && *v <= 0) || (name == "--timeout" && *v <= 0)) {
        return fail("bad value for " + std::string(name) + ": " + std::string(value));
      }
      (name == "--rate" ? o.rate : name == "--hold" ? o.hold : o.timeout) = *v;
    }
    if (!known) return fail("unknown option: " + std::string(name));
  }
  if (o.address.empty()) return fail("no server address given");
  return {o, std::nullopt};
}

// "host:port", ":port" (this machine), "[::1]:port", "localhost:port", resolved
// once, IPv4 preferred.
chess::Expected<tcp::endpoint> resolveAddress(const std::string& address) {
  auto fail = [&](const std::string& why) {
    return chess::Expected<tcp::endpoint>{{}, chess::Error{"bad address " + address + ": " + why}};
  };
  const chess::Expected<chess::HostPort> split = chess::SplitHostPort(address);
  if (!split.ok()) return fail(split.Err->Message);
  if (split.Value.Port == 0) return fail("port must be 1..65535");
  const std::string host = split.Value.Host.empty() ? "127.0.0.1" : split.Value.Host;
  asio::io_context io;
  tcp::resolver resolver(io);
  asio::error_code ec;
  auto results = resolver.resolve(host, std::to_string(split.Value.Port), ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  return {chosen, std::nullopt};
}

// The CPU time the process has used so far (all its threads, user and system),
// in seconds, or -1 when it cannot be read.
double readCpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: count from the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Text with control bytes made visible, for error messages.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

// What every room plays: the move lines and the Board block expected after each
// number of moves (Blocks[0] is the opening block, Blocks[i] follows Moves[i-1]).
struct Script {
  std::vector<std::string> Moves;
  std::vector<std::string> Blocks;
};

// Knights out and back: legal for ever and never check, mate or stalemate, so a
// room can play any number of moves.
Script buildScript(std::int64_t moves) {
  static constexpr std::array<std::string_view, 4> shuffle = {"g1f3", "g8f6", "f3g1", "f6g8"};
  Script s;
  chess::Game game = chess::NewGame();
  s.Blocks.push_back(chess::BoardBlock(game.Render()));
  for (std::int64_t i = 0; i < moves; ++i) {
    std::string_view move = shuffle[static_cast<std::size_t>(i % 4)];
    [[maybe_unused]] auto played = game.MakeMove(move);
    assert(played.ok());
    s.Moves.push_back(std::string(move) + "\n");
    s.Blocks.push_back(chess::BoardBlock(game.Render()));
  }
  return s;
}

// A room as seen from the connections the server put into it.
struct RoomRecord {
  bool White = false;
  bool Black = false;
  int CompletedSides = 0;
};

struct Worker;

// One connection of the tool. Belongs to one Worker and is only touched on its
// thread.
struct Conn {
  Conn(Worker& w, asio::io_context& io, std::int64_t index)
      : worker(w), sock(io), timer(io), index(index) {}

  Worker& worker;
  tcp::socket sock;
  asio::steady_timer timer;  // retry pauses and pacing
  std::int64_t index;
  std::string roomID;  // empty until MATCHED
  std::int64_t roomNumber = 0;
  std::int64_t colour = 0;  // chess::White or chess::Black once matched
  bool ready = false;       // set up and idle at the gate
  bool finished = false;

  // Received bytes not yet consumed: buf[begin, end).
  std::array<char, 1024> buf{};
  std::size_t begin = 0, end = 0;

  std::string name() const {
    if (colour == 0) return "connection " + std::to_string(index);
    return roomID + " " + chess::colorName(colour);
  }
};

// Everything shared by the workers. Set up before any thread starts, except
// where noted.
struct Shared {
  Options opt;
  Script script;
  tcp::endpoint server;
  Clock::time_point setupDeadline;

  std::atomic<std::int64_t> ready{0};     // connections idle at the gate
  std::atomic<std::int64_t> finished{0};  // connections done, well or not
  std::atomic<std::int64_t> retries{0};   // connect attempts repeated
  Clock::time_point start;                // written before the gate opens

  std::mutex roomMutex;  // guards rooms
  std::unordered_map<std::string, RoomRecord> rooms;
};

// One thread of the tool, with its connections and its share of the figures.
struct Worker {
  explicit Worker(Shared& s) : shared(s), io(1), gate(io, Clock::time_point::max()) {}

  Shared& shared;
  asio::io_context io;
  asio::steady_timer gate;  // waited on by idle connections until started
  bool started = false;
  bool aborted = false;
  std::vector<std::unique_ptr<Conn>> conns;
  std::size_t nextSetup = 0;

  std::vector<std::int64_t> latencies;  // nanoseconds, one per move sent
  std::int64_t moves = 0;
  Clock::time_point lastBlock{};
  std::vector<std::string> errors;
  std::int64_t errorCount = 0;
  std::thread thread;
};

constexpr std::size_t errorsKept = 10;

void finish(Conn& c) {
  if (c.finished) return;
  c.finished = true;
  asio::error_code ignored;
  c.sock.close(ignored);
  c.timer.cancel();
  c.worker.shared.finished.fetch_add(1);
}

void fail(Conn& c, const std::string& why) {
  Worker& w = c.worker;
  if (c.finished) return;
  ++w.errorCount;
  if (w.errors.size() < errorsKept) w.errors.push_back(c.name() + ": " + why);
  finish(c);
}

// Reads more bytes into c.buf. Returns the error of the read, if any.
asio::awaitable<asio::error_code> fill(Conn& c) {
  if (c.begin == c.end) c.begin = c.end = 0;
  if (c.end == c.buf.size()) {
    std::copy(c.buf.begin() + static_cast<std::ptrdiff_t>(c.begin),
              c.buf.begin() + static_cast<std::ptrdiff_t>(c.end), c.buf.begin());
    c.end -= c.begin;
    c.begin = 0;
  }
  auto [ec, n] = co_await c.sock.async_read_some(
      asio::buffer(c.buf.data() + c.end, c.buf.size() - c.end), nothrow);
  c.end += n;
  co_return ec;
}

std::string readFailure(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by the server";
  return "read failed: " + ec.message();
}

// Consumes exactly `want` from the connection. On a difference returns a message
// naming `what`, the line where the bytes first differ, and both versions of it.
asio::awaitable<std::optional<std::string>> expect(Conn& c, std::string_view want,
                                                   std::string_view what) {
  std::size_t matched = 0;
  while (matched < want.size()) {
    if (c.begin == c.end) {
      if (auto ec = co_await fill(c)) {
        co_return readFailure(ec) + " while expecting " + std::string(what) + " (after " +
            std::to_string(matched) + " of its " + std::to_string(want.size()) + " bytes)";
      }
      continue;
    }
    std::size_t n = std::min(c.end - c.begin, want.size() - matched);
    const char* got = c.buf.data() + c.begin;
    auto [wantAt, gotAt] =
        std::mismatch(want.begin() + static_cast<std::ptrdiff_t>(matched),
                      want.begin() + static_cast<std::ptrdiff_t>(matched + n), got);
    if (wantAt != want.begin() + static_cast<std::ptrdiff_t>(matched + n)) {
      // Rebuild the received line: its start matched `want`, its rest is in buf.
      const std::size_t pos = static_cast<std::size_t>(wantAt - want.begin());
      const std::size_t prevNl = want.substr(0, pos).rfind('\n');
      const std::size_t lineStart = prevNl == std::string_view::npos ? 0 : prevNl + 1;
      const std::size_t lineEnd = want.find('\n', pos);
      std::string_view wantLine =
          want.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                   : lineEnd - lineStart);
      std::string_view rest(gotAt, static_cast<std::size_t>(c.buf.data() + c.end - gotAt));
      rest = rest.substr(0, rest.find('\n'));
      std::string gotLine =
          std::string(want.substr(lineStart, pos - lineStart)) + std::string(rest);
      auto lineNo =
          std::count(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(lineStart), '\n') + 1;
      co_return std::string(what) + " differs at line " + std::to_string(lineNo) + ": got " +
          quoted(gotLine) + ", want " + quoted(wantLine);
    }
    matched += n;
    c.begin += n;
  }
  co_return std::nullopt;
}

// Reads one line (without its line feed) of at most 200 bytes: the server's
// short lines before the first Board block.
asio::awaitable<chess::Expected<std::string>> readLine(Conn& c, std::string_view what) {
  constexpr std::size_t maxLine = 200;
  for (;;) {
    std::string_view have(c.buf.data() + c.begin, c.end - c.begin);
    if (auto nl = have.find('\n'); nl != std::string_view::npos) {
      std::string line(have.substr(0, nl));
      c.begin += nl + 1;
      co_return chess::Expected<std::string>{std::move(line), std::nullopt};
    }
    if (have.size() > maxLine) {
      co_return chess::Expected<std::string>{
          {},
          chess::Error{"line too long while expecting " + std::string(what) + ": " +
                       quoted(have.substr(0, 60))}};
    }
    if (auto ec = co_await fill(c)) {
      co_return chess::Expected<std::string>{
          {}, chess::Error{readFailure(ec) + " while expecting " + std::string(what)}};
    }
  }
}

// Waits until the gate opens. False when the run was aborted instead.
//
// (Here and below, the result of a co_await is always stored before it is
// tested: g++ 12 miscompiles a co_await written as the condition of an if or a
// while when the awaited coroutine finishes without suspending.)
asio::awaitable<bool> waitAtGate(Conn& c) {
  Worker& w = c.worker;
  if (!w.started) co_await w.gate.async_wait(nothrow);
  co_return !w.aborted;
}

bool retryable(const asio::error_code& ec) {
  return ec == std::errc::connection_refused || ec == std::errc::address_not_available ||
         ec == std::errc::resource_unavailable_try_again || ec == std::errc::timed_out ||
         ec == std::errc::connection_reset || ec == std::errc::no_buffer_space;
}

tcp::endpoint shifted(const tcp::endpoint& base, std::int64_t by) {
  if (by == 0) return base;
  auto bytes = base.address().to_v4().to_bytes();
  bytes[3] = static_cast<unsigned char>(bytes[3] + by);
  return tcp::endpoint(asio::ip::address_v4(bytes), base.port());
}

// Connects, retrying briefly while a burst of connects finds no free port or a
// full accept queue. False (with the connection failed) when it gives up.
asio::awaitable<bool> connect(Conn& c) {
  Shared& s = c.worker.shared;
  const tcp::endpoint dst = shifted(s.server, c.index % s.opt.dstAddrs);
  std::optional<tcp::endpoint> src;
  if (s.opt.srcAddrs > 1) {
    src =
        shifted(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), c.index % s.opt.srcAddrs);
  }
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    asio::error_code ec;
    c.sock.open(dst.protocol(), ec);
    if (ec) {
      fail(c, "cannot open a socket: " + ec.message());
      co_return false;
    }
    if (src) {
      // Let connect() pick the port, so that ports are shared between
      // destinations instead of being reserved per source address at bind().
      int one = 1;
      ::setsockopt(c.sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      c.sock.bind(*src, ec);
    }
    if (!ec) std::tie(ec) = co_await c.sock.async_connect(dst, nothrow);
    if (!ec) break;
    asio::error_code ignored;
    c.sock.close(ignored);
    if (c.worker.aborted || !retryable(ec) || Clock::now() + pause > s.setupDeadline) {
      fail(c, "cannot connect to " + s.opt.address + ": " + ec.message());
      co_return false;
    }
    s.retries.fetch_add(1);
    c.timer.expires_after(pause);
    co_await c.timer.async_wait(nothrow);
    if (c.finished) co_return false;  // aborted meanwhile
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  asio::error_code ec;
  c.sock.set_option(tcp::no_delay(true), ec);
  co_return !c.finished;
}

const std::string greetingLine = std::string(chess::GreetingText) + "\n";
const std::string helloLine = std::string(chess::HelloWord) + "\n";
const std::string quitLine = std::string(chess::QuitWord) + "\n";

// Connects, says HELLO and takes the greeting: what must happen before the next
// connection is started, so that the server's accept queue never overflows.
// False when the connection failed.
asio::awaitable<bool> setUp(Conn& c) {
  const bool connected = co_await connect(c);
  if (!connected) co_return false;
  if (c.worker.shared.opt.lobby == 0) {
    auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(helloLine), nothrow);
    if (ec) {
      fail(c, "cannot send HELLO: " + ec.message());
      co_return false;
    }
  }
  if (auto err = co_await expect(c, greetingLine, "the greeting")) {
    fail(c, *err);
    co_return false;
  }
  co_return true;
}

void markReady(Conn& c) {
  c.ready = true;
  c.worker.shared.ready.fetch_add(1);
}

// Registers this connection's side of a room; returns an error when the server
// gave the same side of one room to two connections.
std::optional<std::string> registerSide(Conn& c) {
  Shared& s = c.worker.shared;
  std::lock_guard lock(s.roomMutex);
  RoomRecord& r = s.rooms[c.roomID];
  bool& side = c.colour == chess::White ? r.White : r.Black;
  if (side) return "two connections were given this side";
  side = true;
  return std::nullopt;
}

// Parses "MATCHED game-N WHITE|BLACK" into the connection; a fleet node puts
// its name before the room's ID ("MATCHED n1-game-N ..."), so that rooms of
// different nodes behind one balancer stay apart.
std::optional<std::string> parseMatched(Conn& c, const std::string& line) {
  std::string_view rest = line;
  const std::string prefix = std::string(chess::MatchedWord) + " ";
  auto bad = [&] { return "expected MATCHED [NODE-]game-N WHITE|BLACK, got " + quoted(line); };
  if (!rest.starts_with(prefix)) return bad();
  rest.remove_prefix(prefix.size());
  std::string node;
  if (!rest.starts_with("game-")) {
    const std::size_t at = rest.find("-game-");
    if (at == std::string_view::npos || at == 0 || rest.substr(0, at).find(' ') != rest.npos) {
      return bad();
    }
    node = std::string(rest.substr(0, at + 1));
    rest.remove_prefix(at + 1);
  }
  rest.remove_prefix(5);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return bad();
  auto number = parseInt(rest.substr(0, space));
  std::string_view colour = rest.substr(space + 1);
  if (!number || *number < 1) return bad();
  if (colour == chess::colorName(chess::White)) {
    c.colour = chess::White;
  } else if (colour == chess::colorName(chess::Black)) {
    c.colour = chess::Black;
  } else {
    return bad();
  }
  c.roomNumber = *number;
  c.roomID = node + "game-" + std::to_string(*number);
  if (chess::MatchedLine(c.roomID, colour) != line + "\n") return bad();  // e.g. "game-007"
  return registerSide(c);
}

// A room's moves are spread evenly over each second, and rooms are offset from
// one another by the golden ratio, so paced rooms do not all send at once.
Clock::duration pacedAt(const Conn& c, std::int64_t move) {
  double rate = c.worker.shared.opt.rate;
  double phase = std::fmod(static_cast<double>(c.roomNumber) * 0.6180339887498949, 1.0);
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((phase + move) / rate));
}

// A lobby connection after its set-up: idle until the gate opens, then closed.
asio::awaitable<void> idleInLobby(Conn& c) {
  markReady(c);
  const bool opened = co_await waitAtGate(c);
  if (opened) {
    finish(c);
  } else {
    fail(c, "aborted while idle");
  }
}

// A player after its set-up: matched, idle at the gate, then its side of the
// game, then QUIT (from White) and the server closing the connection.
asio::awaitable<void> play(Conn& c) {
  Worker& w = c.worker;
  const Shared& s = w.shared;
  auto line = co_await readLine(c, "WAITING or MATCHED");
  if (line.ok() && line.Value == chess::WaitingWord) line = co_await readLine(c, "MATCHED");
  if (!line.ok()) co_return fail(c, line.Err->Message);
  if (auto err = parseMatched(c, line.Value)) co_return fail(c, *err);
  if (auto err = co_await expect(c, s.script.Blocks[0], "the opening Board block"))
    co_return fail(c, *err);

  markReady(c);
  const bool opened = co_await waitAtGate(c);
  if (!opened) co_return fail(c, "aborted while waiting for the other rooms");

  const std::int64_t moves = static_cast<std::int64_t>(s.script.Moves.size());
  for (std::int64_t i = 0; i < moves; ++i) {
    const bool mine = (i % 2 == 0) == (c.colour == chess::White);
    Clock::time_point sent{};
    if (mine) {
      if (s.opt.rate > 0) {
        auto at = s.start + pacedAt(c, i);
        if (at > Clock::now()) {
          c.timer.expires_at(at);
          co_await c.timer.async_wait(nothrow);
          if (c.finished) co_return;
        }
      }
      sent = Clock::now();
      const std::string& move = s.script.Moves[static_cast<std::size_t>(i)];
      auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(move), nothrow);
      if (ec) co_return fail(c, "cannot send move " + std::to_string(i + 1) + ": " + ec.message());
    }
    std::string what = "the Board block after move " + std::to_string(i + 1);
    if (auto err = co_await expect(c, s.script.Blocks[static_cast<std::size_t>(i + 1)], what)) {
      co_return fail(c, *err);
    }
    auto now = Clock::now();
    if (mine) {
      w.latencies.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count());
      ++w.moves;
    }
    w.lastBlock = std::max(w.lastBlock, now);
  }
  {
    std::lock_guard lock(w.shared.roomMutex);
    ++w.shared.rooms[c.roomID].CompletedSides;
  }

  if (c.colour == chess::White) {
    auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(quitLine), nothrow);
    if (ec) co_return fail(c, "cannot send QUIT: " + ec.message());
  }
  if (c.begin == c.end) {
    if (auto ec = co_await fill(c); ec == asio::error::eof)
      co_return finish(c);
    else if (ec)
      co_return fail(c, "read failed after the last block: " + ec.message());
  }
  if (c.finished) co_return;  // closed by a time-out
  fail(c, "unexpected bytes after the last block: " +
              quoted(std::string_view(c.buf.data() + c.begin,
                                      std::min<std::size_t>(c.end - c.begin, 60))));
}

// Sets up this worker's connections, `inflight` at a time, and hands each one
// over to its own coroutine once the server has greeted it.
asio::awaitable<void> setUpNext(Worker& w) {
  while (w.nextSetup < w.conns.size() && !w.aborted) {
    Conn& c = *w.conns[w.nextSetup++];
    const bool greeted = co_await setUp(c);
    if (!greeted) continue;
    auto onException = [&c](std::exception_ptr e) {
      if (e) fail(c, "internal error");
    };
    if (w.shared.opt.lobby > 0) {
      asio::co_spawn(w.io, idleInLobby(c), onException);
    } else {
      asio::co_spawn(w.io, play(c), onException);
    }
  }
}

// Asks the worker to close everything still open; runs on the worker's thread.
void abortAll(Worker& w) {
  asio::post(w.io, [&w] {
    w.aborted = true;
    w.started = true;
    w.gate.cancel();
    for (auto& c : w.conns) {
      if (!c->finished) fail(*c, c->ready ? "timed out" : "timed out while setting up");
    }
  });
}

void openGate(Worker& w) {
  asio::post(w.io, [&w] {
    w.started = true;
    w.gate.cancel();
  });
}

// Waits until `done` holds or the deadline passes; true when `done` held.
template <class Pred>
bool waitFor(Pred done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// The nearest-rank percentile of sorted samples.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string millis(std::int64_t ns) {
  return fixed(static_cast<double>(ns) / 1e6, 3) + " ms";
}

int run(const Options& opt) {
  auto server = resolveAddress(opt.address);
  if (!server.ok()) {
    printLine("error: " + server.Err->Message);
    return 1;
  }
  if ((opt.srcAddrs > 1 || opt.dstAddrs > 1) && !server.Value.address().is_v4()) {
    printLine("error: --src and --dst need an IPv4 server address");
    return 1;
  }
  if (opt.dstAddrs > 1 && server.Value.address().to_v4().to_bytes()[3] + opt.dstAddrs > 256) {
    printLine("error: --dst " + std::to_string(opt.dstAddrs) + " runs past the end of " +
              opt.address);
    return 1;
  }
  const std::int64_t total = opt.connections();
  const rlim_t files = chess::tools::RaiseFileLimit();
  const auto needed = static_cast<rlim_t>(total + 16 + 3 * opt.threads);
  if (files < needed) {
    printLine("error: " + std::to_string(total) + " connections need about " +
              std::to_string(needed) + " open files, but the limit is " + std::to_string(files) +
              " (ulimit -Hn)");
    return 1;
  }

  Shared s;
  s.opt = opt;
  s.server = server.Value;
  s.script = buildScript(opt.lobby > 0 ? 0 : opt.moves);

  std::vector<std::unique_ptr<Worker>> workers;
  for (std::int64_t t = 0; t < opt.threads; ++t) workers.push_back(std::make_unique<Worker>(s));
  for (std::int64_t i = 0; i < total; ++i) {
    Worker& w = *workers[static_cast<std::size_t>(i % opt.threads)];
    w.conns.push_back(std::make_unique<Conn>(w, w.io, i));
  }
  for (auto& w : workers)
    w->latencies.reserve(w->conns.size() / 2 * static_cast<std::size_t>(opt.moves) + 1);

  const std::int64_t rssBefore = opt.pid ? chess::tools::ReadRssKiB(opt.pid) : -1;
  if (opt.pid && rssBefore < 0) {
    printLine("error: cannot read VmRSS of process " + std::to_string(opt.pid));
    return 1;
  }

  // 1. Set up every connection and wait until all are idle: matched with their
  //    opening block, or greeted in the lobby.
  const auto setupStart = Clock::now();
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.timeout));
  s.setupDeadline = setupStart + timeout;
  for (auto& w : workers) {
    auto perWorker = std::max<std::int64_t>(1, opt.inflight / opt.threads);
    for (std::int64_t k = 0; k < perWorker; ++k) {
      asio::co_spawn(w->io, setUpNext(*w), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    w->thread = std::thread([&io = w->io, spin = opt.spin] {
      if (!spin) {
        io.run();
        return;
      }
      // poll() never sleeps in epoll_wait, so a write from the server finds no
      // thread of ours to wake: over loopback the writer pays for that wake-up,
      // which a server with remote players never does. The io_context stops by
      // itself once its last connection has finished.
      while (!io.stopped()) io.poll();
    });
  }
  bool allReady =
      waitFor([&] { return s.ready.load() + s.finished.load() >= total; }, s.setupDeadline);
  const auto setupEnd = Clock::now();
  if (!allReady) {
    for (auto& w : workers) abortAll(*w);
  }

  // 2. Hold everything idle, then read the server's memory.
  std::int64_t rssHeld = -1;
  if (allReady && s.finished.load() == 0) {
    if (opt.hold > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(opt.hold));
    }
    if (opt.pid) rssHeld = chess::tools::ReadRssKiB(opt.pid);
  }

  // 3. Play: open the gate for every room at once.
  const double cpuBefore = opt.pid ? readCpuSeconds(opt.pid) : -1;
  s.start = Clock::now();
  for (auto& w : workers) openGate(*w);
  if (!waitFor([&] { return s.finished.load() >= total; }, Clock::now() + timeout)) {
    for (auto& w : workers) abortAll(*w);
  }
  for (auto& w : workers) w->thread.join();
  const double cpuAfter = opt.pid ? readCpuSeconds(opt.pid) : -1;

  // 4. Report.
  std::vector<std::string> errors;
  std::int64_t errorCount = 0, moves = 0;
  std::vector<std::int64_t> latencies;
  Clock::time_point lastBlock = s.start;
  for (auto& w : workers) {
    errors.insert(errors.end(), w->errors.begin(), w->errors.end());
    errorCount += w->errorCount;
    moves += w->moves;
    latencies.insert(latencies.end(), w->latencies.begin(), w->latencies.end());
    lastBlock = std::max(lastBlock, w->lastBlock);
  }
  std::int64_t rooms = 0, completed = 0;
  for (const auto& [id, r] : s.rooms) {
    if (r.White && r.Black) {
      ++rooms;
      if (r.CompletedSides == 2) ++completed;
    } else {
      ++errorCount;
      errors.push_back(id + ": only its " + (r.White ? "WHITE" : "BLACK") +
                       " player was one of ours");
    }
  }

  const std::string setup =
      "setup: " + fixed(std::chrono::duration<double>(setupEnd - setupStart).count(), 3) +
      " s (connect retries: " + std::to_string(s.retries.load()) + ")";
  if (opt.lobby > 0) {
    printLine("lobby connections: " + std::to_string(total));
    printLine("held: " + std::to_string(s.ready.load()) + " of " + std::to_string(total));
    printLine(setup);
  } else {
    printLine("connections: " + std::to_string(total));
    printLine("rooms: " + std::to_string(rooms));
    printLine("moves per room: " + std::to_string(opt.moves));
    printLine("games completed: " + std::to_string(completed) + " of " + std::to_string(opt.rooms));
    printLine("moves: " + std::to_string(moves));
    printLine(setup);
    double seconds = std::chrono::duration<double>(lastBlock - s.start).count();
    if (moves > 0 && seconds > 0) {
      printLine("moves/s: " + std::to_string(std::llround(static_cast<double>(moves) / seconds)) +
                " (" + fixed(seconds, 3) + " s)");
      std::sort(latencies.begin(), latencies.end());
      printLine("latency: p50 " + millis(percentile(latencies, 0.50)) + ", p99 " +
                millis(percentile(latencies, 0.99)) + ", max " + millis(latencies.back()));
      // The server's CPU time is what a shared machine does not distort: other
      // processes on its cores lower the moves per second, not this.
      if (cpuBefore >= 0 && cpuAfter >= 0) {
        double cpu = cpuAfter - cpuBefore;
        printLine("server CPU: " + fixed(cpu, 2) + " s (" +
                  std::to_string(std::llround(100 * cpu / seconds)) + "% of the play time): " +
                  fixed(cpu * 1e6 / static_cast<double>(moves), 1) + " us per move");
      }
    }
  }
  if (rssHeld >= 0) {
    std::int64_t per = opt.lobby > 0 ? total : rooms;
    std::string unit = opt.lobby > 0 ? "lobby connection" : "room";
    printLine("server VmRSS: " + std::to_string(rssBefore) + " kB before, " +
              std::to_string(rssHeld) +
              " kB held: " + std::to_string(per > 0 ? (rssHeld - rssBefore) * 1024 / per : 0) +
              " bytes per " + unit);
  }
  for (const std::string& e : errors) printLine("error: " + e);
  if (errorCount > static_cast<std::int64_t>(errors.size())) {
    printLine("error: ... and " +
              std::to_string(errorCount - static_cast<std::int64_t>(errors.size())) + " more");
  }
  const bool ok = errorCount == 0 && (opt.lobby > 0 || completed == opt.rooms);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parseOptions(argc, argv);
  if (!opt.ok()) {
    printLine("chess-load: " + opt.Err->Message);
    printLine(std::string(usageText));
    return 2;
  }
  return run(opt.Value);
}
