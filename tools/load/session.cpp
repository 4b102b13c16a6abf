// chess-load's sessions: each connection set up, matched, held at the gate,
// and its side of the room's game checked byte for byte.
#include <netinet/in.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <tuple>

#include "game/game.h"
#include "protocol/protocol.h"
#include "tools/load/load.h"

namespace chess::load {

Script BuildScript(std::int64_t moves) {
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

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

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

// Where the clocks would stand in `want`'s status line: just after the
// "  Move N | " of its last line that starts so; SIZE_MAX when it has none.
std::size_t clocksAt(std::string_view want) {
  const std::size_t line = want.rfind("\n  Move ");
  if (line == std::string_view::npos) return SIZE_MAX;
  const std::size_t bar = want.find(" | ", line);
  const std::size_t end = want.find('\n', line + 1);
  return bar == std::string_view::npos || bar > end ? SIZE_MAX : bar + 3;
}

// Consumes exactly `want` from the connection. On a difference returns a message
// naming `what`, the line where the bytes first differ, and both versions of it.
asio::awaitable<std::optional<std::string>> expect(Conn& c, std::string_view want,
                                                   std::string_view what) {
  // A server with --clock puts both clocks in the status line ("Move 3 |
  // White 4:58  Black 5:00 | BLACK to move" where the script has "Move 3 |
  // BLACK to move"): their figures change from run to run, so they are
  // skipped (up to 64 bytes), and every other byte compared.
  const std::size_t status = clocksAt(want);
  std::size_t matched = 0;
  while (matched < want.size()) {
    if (c.begin == c.end || (matched == status && c.end - c.begin < 6)) {
      if (auto ec = co_await fill(c)) {
        co_return readFailure(ec) + " while expecting " + std::string(what) + " (after " +
            std::to_string(matched) + " of its " + std::to_string(want.size()) + " bytes)";
      }
      continue;
    }
    if (matched == status && std::string_view(c.buf.data() + c.begin, 6) == "White ") {
      const std::string_view got(c.buf.data() + c.begin, c.end - c.begin);
      const std::size_t bar = got.find(" | ");
      if (bar != std::string_view::npos && bar <= 64) {
        c.begin += bar + 3;  // the status line goes on after the clocks
      } else if (got.size() > 64) {
        co_return std::string(what) + ": no end to the clocks in its status line";
      } else if (auto ec = co_await fill(c)) {
        co_return readFailure(ec) + " while expecting the clocks of " + std::string(what);
      }
      continue;
    }
    std::size_t n = std::min(c.end - c.begin, want.size() - matched);
    if (matched < status) n = std::min(n, status - matched);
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
  auto number = ParseInt(rest.substr(0, space));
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

  const bool floods = Floods(s.opt, c.roomNumber);
  if (floods && c.colour == chess::White) w.shared.floodingRooms.fetch_add(1);
  std::vector<std::int64_t>* group = nullptr;
  if (s.opt.flood > 0 && s.opt.roomThreads > 0 && !floods) {
    group = BesideFlood(s.opt, c.roomNumber) ? &w.beside : &w.elsewhere;
  }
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
      const bool flooding = floods && c.colour == chess::White;
      asio::error_code ec;
      if (flooding) {
        const std::array<asio::const_buffer, 2> text = {asio::buffer(s.floodText),
                                                        asio::buffer(move)};
        std::tie(ec, std::ignore) = co_await asio::async_write(c.sock, text, nothrow);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(c.sock, asio::buffer(move), nothrow);
      }
      if (ec) co_return fail(c, "cannot send move " + std::to_string(i + 1) + ": " + ec.message());
      if (flooding) {
        if (auto err = co_await expect(c, s.floodReply, "the refusals before move " +
                                                            std::to_string(i + 1))) {
          co_return fail(c, *err);
        }
      }
    }
    std::string what = "the Board block after move " + std::to_string(i + 1);
    if (auto err = co_await expect(c, s.script.Blocks[static_cast<std::size_t>(i + 1)], what)) {
      co_return fail(c, *err);
    }
    auto now = Clock::now();
    if (mine) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count();
      if (!floods) w.latencies.push_back(ns);
      if (group) group->push_back(ns);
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

}  // namespace

asio::awaitable<void> SetUpNext(Worker& w) {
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

void AbortAll(Worker& w) {
  asio::post(w.io, [&w] {
    w.aborted = true;
    w.started = true;
    w.gate.cancel();
    for (auto& c : w.conns) {
      if (!c->finished) fail(*c, c->ready ? "timed out" : "timed out while setting up");
    }
  });
}

void OpenGate(Worker& w) {
  asio::post(w.io, [&w] {
    w.started = true;
    w.gate.cancel();
  });
}

}  // namespace chess::load
