// What the server counts for its operator, and the health listener's answer:
// one status line for a plain TCP probe, or HTTP for `GET /health` and
// `GET /metrics` (Prometheus's text format). Private to server/.
//
// Thread rules: every counter of Metrics may be raised from any thread (relaxed
// atomics: a reader sees each counter on its own, never a consistent cut of
// all of them, which monitoring does not need). Nothing is counted on a move:
// a room's moves are added when it ends, so the rooms' hot path is as it was
// (a game in play shows in chess_moves_total once it is over). ProxyWindow
// takes a lock of its own, on connections, never on moves.
// The functions that render text are pure.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/game.h"
#include "server/room.h"

namespace chess {

// How a game ended, as the metrics count it: the game's own reason when it
// has a result, else why its room ended.
enum class GameEnding {
  Checkmate,
  Stalemate,
  Resignation,
  Time,         // a flag fell
  Abandonment,  // the side to move sent nothing for too long
  Repetition,
  FiftyMoves,
  Material,     // neither side can mate
  Agreement,
  PlayerLeft,   // a player's connection ended, it sent QUIT, or it stopped reading
  ServerStopped,
};
inline constexpr std::size_t GameEndCount = 11;
// The ending of a room's game from the game's reason and the room's; rooms
// aborted before both sides moved count as Abandonment.
GameEnding GameEndingOf(RoomEnd room, EndReason game);
static_assert(static_cast<std::size_t>(GameEnding::ServerStopped) + 1 == GameEndCount);

// Why the server closed a connection (or a room) that had not broken the
// protocol's own rules: the limits it keeps to stay up.
enum class Refusal : int {
  HelloDeadline,    // no HELLO line in time
  LineCap,          // a line longer than the cap
  Ghost,            // found gone before pairing
  DescriptorLimit,  // closed to make room at the open-file limit, or turned away there
  ProxyHeader,      // no valid PROXY header
  PerSource,        // its address was at its cap
  Abandonment,      // a room aborted by the abandonment limit before both sides had moved
};
inline constexpr std::size_t RefusalCount = 7;

// Waits from HELLO to MATCHED, in buckets whose bounds are in seconds.
struct WaitHistogram {
  static constexpr std::array<double, 12> Bounds = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5,
                                                    1,     5,     10,   30,   60,  300};
  std::array<std::atomic<std::uint64_t>, Bounds.size() + 1> Buckets{};  // the last: above all
  std::atomic<std::uint64_t> SumNanos{0};
  void observe(std::chrono::nanoseconds wait);
};

// Connections that reached the end of their PROXY header, or failed it, over
// the last WindowSeconds: what the health line reports with --proxy-protocol.
// A probe that closes without a byte is neither. Safe from any thread.
class ProxyWindow {
 public:
  static constexpr int WindowSeconds = 10;
  // Every recent connection failed, and at least this many did: the node
  // cannot be serving anyone (a balancer that sends no header, or the wrong
  // one), so its health check must fail.
  static constexpr std::uint64_t FailingAtLeast = 3;

  void note(bool headerOk, std::chrono::steady_clock::time_point now);
  struct Recent {
    std::uint64_t Connections = 0;
    std::uint64_t Failed = 0;
    bool failing() const { return Failed >= FailingAtLeast && Failed == Connections; }
  };
  Recent recent(std::chrono::steady_clock::time_point now);

 private:
  struct Second {
    std::int64_t At = -1;  // seconds since the clock's epoch; -1: unused
    std::uint64_t Connections = 0;
    std::uint64_t Failed = 0;
  };
  std::mutex mutex_;
  std::array<Second, WindowSeconds> seconds_{};  // guarded by mutex_
};

// The server's counters. One per server; lives as long as it.
struct Metrics {
  std::atomic<std::uint64_t> ConnectionsAccepted{0};
  std::atomic<std::int64_t> ConnectionsOpen{0};
  std::atomic<std::uint64_t> RoomsStarted{0};
  std::atomic<std::uint64_t> Moves{0};  // of the rooms that have ended
  std::array<std::atomic<std::uint64_t>, GameEndCount> GamesEnded{};
  std::array<std::atomic<std::uint64_t>, RefusalCount> Refusals{};
  std::atomic<std::uint64_t> RecordWritesFailed{0};
  std::atomic<int> RedisUp{0};  // whether the shared lobby's last call was answered
  WaitHistogram Waits;
  ProxyWindow Proxy;

  void ended(GameEnding how) { GamesEnded[static_cast<std::size_t>(how)].fetch_add(1, Relaxed); }
  void refused(Refusal why) { Refusals[static_cast<std::size_t>(why)].fetch_add(1, Relaxed); }

 private:
  static constexpr std::memory_order Relaxed = std::memory_order_relaxed;
};

// Counts one more open connection, and one fewer when the last copy of the
// result goes.
std::shared_ptr<void> CountOpen(Metrics& metrics);

// What the server knows only when asked, read for each answer.
struct MetricsGauges {
  std::int64_t Rooms = 0;
  std::int64_t Waiting = 0;
  std::uint64_t ConsoleLinesDropped = 0;
  std::optional<bool> RedisReachable;  // only with a shared lobby
  std::int64_t RelayConnections = 0;   // this node's players relayed to rooms elsewhere
  bool Draining = false;
};

// The metrics in Prometheus's text exposition format (version 0.0.4).
std::string MetricsText(Metrics& metrics, const MetricsGauges& gauges);

// The health line. Without a PROXY window: "OK rooms=R waiting=W\n", or
// "DRAINING ..." once draining. With one, " proxy_errors=N" follows (the
// connections that failed their header in the window), and the word is FAIL
// when the window says the node is failing (DRAINING still comes first).
struct HealthState {
  std::int64_t Rooms = 0;
  std::int64_t Waiting = 0;
  bool Draining = false;
  std::optional<ProxyWindow::Recent> Proxy;
};
std::string HealthText(const HealthState& state);
// Whether that line tells the balancer to take the node out.
bool HealthFailing(const HealthState& state);

// The health listener's side of one probe. A probe that sends nothing for
// the quiet wait gets the plain health line (a TCP check, or a script reading
// one line), and so does one whose first bytes are not an HTTP request line
// (the listener always answered whatever it was sent); one that starts an HTTP
// request gets an HTTP answer once its header is in, within the request's
// time and size.
struct ProbeLimits {
  std::chrono::milliseconds QuietWait{100};
  std::chrono::milliseconds RequestWait{2000};
  std::size_t RequestBytes = 4096;
};

// Whether the bytes a probe has sent so far are enough to answer: a whole
// HTTP header (it ends with an empty line), a request past `limits`' size, or
// bytes that are no HTTP request; false: read on.
bool ProbeRequestComplete(std::string_view sent, const ProbeLimits& limits = {});

// The reply to the bytes a probe sent (empty: none came in time): the plain
// health line, or an HTTP response that closes the connection. `metrics` is
// called only for a request of the metrics. GET and HEAD of /health (200, or
// 503 when failing or draining) and /metrics (200); other paths 404, other
// methods 405, HTTP versions other than 1.0 and 1.1 505, a request line that
// does not parse or a header that did not end in time 400.
std::string ProbeAnswer(std::string_view sent, const HealthState& health,
                        const std::function<std::string()>& metrics);

// Answers one connection to the health listener as above and closes it, never
// waiting longer than `limits` allow. Prints nothing. `health` and `metrics`
// are called on the coroutine's executor when the answer is made.
asio::awaitable<void> AnswerProbe(asio::ip::tcp::socket conn, std::function<HealthState()> health,
                                  std::function<std::string()> metrics, ProbeLimits limits = {});

}  // namespace chess
