// The server's counters and their texts: Prometheus's exposition format, the
// health line, and the health listener's answer to one probe.
#include "server/metrics.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "protocol/protocol.h"
#include "server/async.h"

namespace chess {

// How the room ended is looked at first: only GameOver lets the game's own reason decide, so a
// room the server stopped counts as ServerStopped whatever `game` holds.
GameEnding GameEndingOf(RoomEnd room, EndReason game) {
  switch (room) {
    case RoomEnd::GameOver:
      break;
    case RoomEnd::ServerStopped:
      return GameEnding::ServerStopped;
    case RoomEnd::Aborted:
      return GameEnding::Abandonment;
    // Any room end not named above is counted as a player leaving, and so is one added to RoomEnd
    // later unless it gets a case here.
    default:
      return GameEnding::PlayerLeft;
  }
  switch (game) {
    case EndReason::Checkmate: return GameEnding::Checkmate;
    case EndReason::Stalemate: return GameEnding::Stalemate;
    case EndReason::Abandonment: return GameEnding::Abandonment;
    case EndReason::Time: return GameEnding::Time;
    case EndReason::Repetition: return GameEnding::Repetition;
    case EndReason::FiftyMoves: return GameEnding::FiftyMoves;
    case EndReason::Material: return GameEnding::Material;
    case EndReason::Agreement: return GameEnding::Agreement;
    // None shares the way out with Resignation: a room that ends as GameOver without a reason from
    // the game is counted as a resignation.
    case EndReason::Resignation:
    case EndReason::None: break;
  }
  return GameEnding::Resignation;
}

namespace {

// Each counter is atomic by itself and orders nothing else. A text made while the server runs may
// therefore show one counter's change without another's that was made earlier.
constexpr auto Relaxed = std::memory_order_relaxed;

// Position i names counter i of Metrics::GamesEnded, so the order here must follow the counters'
// index. An entry left out would still compile, but leaves a null pointer that `labelled` would
// read as text.
constexpr std::array<const char*, GameEndCount> GameEndNames = {
    "checkmate",   "stalemate",   "resignation",    "time",
    "abandonment", "repetition",  "fifty_moves",    "insufficient_material",
    "agreement",   "player_left", "server_stopped",
};

constexpr std::array<const char*, RefusalCount> RefusalNames = {
    "hello_deadline", "line_cap",   "ghost",       "descriptor_limit",
    "proxy_header",   "per_source", "abandonment",
};

// Numbers as Prometheus reads them: integers as they are, others in the
// shortest form that reads back the same.
std::string number(double value) {
  char text[32];
  // Whole numbers skip the search below, which would turn 10 into "1e+01" at its first precision.
  // Below 1e15 a double holds every integer exactly, and the digits fit `text` easily.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  std::snprintf(text, sizeof text, "%.17g", value);
  // Tries one digit more each time until the text reads back as the same double: 0.25 gives "0.2",
  // which differs, then "0.25". Seventeen digits, already in `text`, are enough for any finite
  // double.
  for (int precision = 1; precision < 17; ++precision) {
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

// One metric family: its HELP and TYPE lines.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` is already in its final form, such as how="time", and nothing is escaped here, so label
// values must hold no quote, backslash or line feed.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

template <typename T>
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            T value) {
  family(out, name, type, help);
  sample(out, name, "", std::to_string(value));
}

// The shared N makes the compiler refuse a name table and a counter array of different sizes.
// Counters at zero are written too, so every series is there from the first scrape.
template <std::size_t N>
void labelled(std::string& out, std::string_view name, std::string_view help,
              std::string_view label, const std::array<const char*, N>& values,
              const std::array<std::atomic<std::uint64_t>, N>& counts) {
  family(out, name, "counter", help);
  for (std::size_t i = 0; i < N; ++i) {
    sample(out, name, std::string(label) + "=\"" + values[i] + "\"",
           std::to_string(counts[i].load(Relaxed)));
  }
}

// The first line of an HTTP request: "METHOD TARGET HTTP/x.y".
struct RequestLine {
  // Views into the text given to requestLine, valid only as long as that text is.
  std::string_view Method, Target, Version;
};

// Wants exactly two blanks: in "GET /health HTTP/1.1" they are at 3 and 11, while a doubled blank
// makes a third and the line is refused. A line not yet ended by a line feed gives nullopt as
// well.
std::optional<RequestLine> requestLine(std::string_view sent) {
  const std::size_t end = sent.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = sent.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  RequestLine r{line.substr(0, first), line.substr(first + 1, second - first - 1),
                line.substr(second + 1)};
  // Only the start of the version is checked here, so that ProbeAnswer can tell an unsupported
  // version (505) from a malformed line (400).
  if (r.Method.empty() || r.Target.empty() || !r.Version.starts_with("HTTP/")) return std::nullopt;
  for (char c : r.Method) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return r;
}

// Content-Length is the size of `body` even when the body is held back, as for HEAD: the headers
// then match those a GET would get.
std::string response(std::string_view version, std::string_view status,
                     std::string_view contentType, std::string_view body, bool withBody) {
  std::string out;
  out.append(version).append(" ").append(status).append("\r\n");
  out.append("Content-Type: ").append(contentType).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (status.starts_with("405")) out.append("Allow: GET, HEAD\r\n");
  out.append("Connection: close\r\n\r\n");
  if (withBody) out.append(body);
  return out;
}

}  // namespace

// Counts the wait in one bucket only; MetricsText adds them up. A wait equal to a bound belongs to
// that bound's bucket, and one above them all goes to the extra bucket after the last bound.
void WaitHistogram::observe(std::chrono::nanoseconds wait) {
  const double seconds = std::chrono::duration<double>(wait).count();
  std::size_t bucket = 0;
  while (bucket < Bounds.size() && seconds > Bounds[bucket]) ++bucket;
  Buckets[bucket].fetch_add(1, Relaxed);
  // A negative wait adds nothing to the sum: cast to unsigned, it would become an enormous one.
  SumNanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(wait.count(), 0)), Relaxed);
}

// The seconds form a ring: were WindowSeconds 60, seconds 65 and 125 would share slot 5. The slot
// remembers its second in At, so the first note of a new second clears the old counts.
void ProxyWindow::note(bool headerOk, std::chrono::steady_clock::time_point now) {
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  Second& s = seconds_[static_cast<std::size_t>(at % WindowSeconds)];
  if (s.At != at) s = Second{at, 0, 0};
  ++s.Connections;
  if (!headerOk) ++s.Failed;
}

ProxyWindow::Recent ProxyWindow::recent(std::chrono::steady_clock::time_point now) {
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Recent r;
  std::lock_guard lock(mutex_);
  for (const Second& s : seconds_) {
    // Slots are cleared only when `note` reuses them, so stale ones must be passed over here. With
    // a window of 60 and `at` 125, seconds 66 to 125 count and 65 does not.
    if (s.At < 0 || s.At > at || at - s.At >= WindowSeconds) continue;
    r.Connections += s.Connections;
    r.Failed += s.Failed;
  }
  return r;
}

// The pointer does not own the Metrics: its deleter only lowers the gauge when the last copy goes.
// The Metrics must outlive every copy.
std::shared_ptr<void> CountOpen(Metrics& m) {
  m.ConnectionsOpen.fetch_add(1, Relaxed);
  return std::shared_ptr<void>(
      &m, [](void* p) { static_cast<Metrics*>(p)->ConnectionsOpen.fetch_sub(1, Relaxed); });
}

std::string MetricsText(Metrics& m, const MetricsGauges& g) {
  std::string out;
  single(out, "chess_connections_accepted_total", "counter",
         "Player connections accepted since start.", m.ConnectionsAccepted.load(Relaxed));
  single(out, "chess_connections_open", "gauge", "Player connections open now.",
         m.ConnectionsOpen.load(Relaxed));
  single(out, "chess_players_waiting", "gauge", "Players waiting for an opponent.", g.Waiting);
  single(out, "chess_rooms", "gauge", "Rooms in play.", g.Rooms);
  single(out, "chess_rooms_started_total", "counter", "Rooms started since start.",
         m.RoomsStarted.load(Relaxed));
  single(out, "chess_moves_total", "counter",
         "Moves played in the rooms that have ended since start.", m.Moves.load(Relaxed));
  labelled(out, "chess_games_ended_total", "Games ended since start, by how they ended.", "how",
           GameEndNames, m.GamesEnded);
  labelled(out, "chess_refusals_total",
           "Connections (or rooms) the server closed to keep its limits, by reason.", "reason",
           RefusalNames, m.Refusals);
  single(out, "chess_console_lines_dropped_total", "counter",
         "Console lines dropped because the console's output was not being read.",
         g.ConsoleLinesDropped);
  single(out, "chess_record_writes_failed_total", "counter",
         "Game records that could not be written.", m.RecordWritesFailed.load(Relaxed));
  // Without a value the family is left out altogether, as 0 would report a Redis that does not
  // answer.
  if (g.RedisReachable) {
    single(out, "chess_redis_up", "gauge",
           "Whether the shared lobby's Redis answers (1) or not (0).", *g.RedisReachable ? 1 : 0);
  }
  single(out, "chess_relay_connections", "gauge",
         "This node's players relayed to rooms on other nodes, one relay connection each.",
         g.RelayConnections);
  single(out, "chess_draining", "gauge", "Whether the node is draining (1) or not (0).",
         g.Draining ? 1 : 0);

  const WaitHistogram& w = m.Waits;
  constexpr std::string_view wait = "chess_pairing_wait_seconds";
  family(out, wait, "histogram", "Time from a player's HELLO to its MATCHED line.");
  // Prometheus buckets include all smaller ones: stored counts 2, 1, 0 are written as 2, 3, 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < w.Buckets.size(); ++i) {
    cumulative += w.Buckets[i].load(Relaxed);
    const std::string le = i < w.Bounds.size() ? number(w.Bounds[i]) : "+Inf";
    sample(out, std::string(wait) + "_bucket", "le=\"" + le + "\"", std::to_string(cumulative));
  }
  sample(out, std::string(wait) + "_sum", "",
         number(static_cast<double>(w.SumNanos.load(Relaxed)) / 1e9));
  // Taken from the running total rather than a counter of its own, so it equals the +Inf bucket
  // even if waits are observed meanwhile.
  sample(out, std::string(wait) + "_count", "", std::to_string(cumulative));
  return out;
}

bool HealthFailing(const HealthState& s) {
  return s.Draining || (s.Proxy && s.Proxy->failing());
}

std::string HealthText(const HealthState& s) {
  std::string line = HealthLine(s.Draining, static_cast<std::size_t>(s.Rooms),
                                static_cast<std::size_t>(s.Waiting));
  // With a proxy window, a draining node keeps the first word HealthLine gave it, even when the
  // proxy is failing too.
  if (!s.Proxy) return line;
  // The same line, with the word FAIL for OK and the errors at its end.
  if (!s.Draining && s.Proxy->failing()) line.replace(0, line.find(' '), "FAIL");
  line.pop_back();
  return line + " proxy_errors=" + std::to_string(s.Proxy->Failed) + "\n";
}

namespace {

enum class ProbeKind { Undecided, Plain, Http };

// An HTTP request begins with its method, capital letters, and a blank;
// anything else is a plain probe, decided at its first byte that does not fit.
ProbeKind probeKind(std::string_view sent) {
  constexpr std::size_t LongestMethod = 16;
  std::size_t i = 0;
  while (i < sent.size() && i < LongestMethod && sent[i] >= 'A' && sent[i] <= 'Z') ++i;
  // "" and "GE" may still become a request and stay undecided; "GET " is HTTP, "get" is plain.
  // Sixteen capitals with no blank after them are plain, which bounds the indecision.
  if (i == sent.size() && i < LongestMethod) return ProbeKind::Undecided;
  return i > 0 && i < sent.size() && sent[i] == ' ' ? ProbeKind::Http : ProbeKind::Plain;
}

// Searches all the text each time, so a blank line split between two reads is still found.
bool headerEnded(std::string_view sent) {
  return sent.find("\r\n\r\n") != std::string_view::npos ||
         sent.find("\n\n") != std::string_view::npos;
}

}  // namespace

bool ProbeRequestComplete(std::string_view sent, const ProbeLimits& limits) {
  switch (probeKind(sent)) {
    case ProbeKind::Undecided:
      return false;
    case ProbeKind::Plain:
      return true;
    case ProbeKind::Http:
      break;
  }
  // At the size limit reading stops even in mid-header; ProbeAnswer then answers 400.
  return sent.size() >= limits.RequestBytes || headerEnded(sent);
}

std::string ProbeAnswer(std::string_view sent, const HealthState& health,
                        const std::function<std::string()>& metrics) {
  // Undecided text is answered as plain too: a probe that sent nothing, or stopped at "GE", gets
  // the health line.
  if (probeKind(sent) != ProbeKind::Http) return HealthText(health);
  constexpr std::string_view Text = "text/plain; charset=utf-8";
  const std::optional<RequestLine> r = requestLine(sent);
  if (!r || !headerEnded(sent)) {
    return response("HTTP/1.1", "400 Bad Request", Text, "bad request\n", true);
  }
  // Checked before the method because the answers below repeat the request's own version.
  if (r->Version != "HTTP/1.0" && r->Version != "HTTP/1.1") {
    return response("HTTP/1.1", "505 HTTP Version Not Supported", Text,
                    "use HTTP/1.0 or HTTP/1.1\n", true);
  }
  const bool head = r->Method == "HEAD";
  if (r->Method != "GET" && !head) {
    return response(r->Version, "405 Method Not Allowed", Text, "use GET\n", true);
  }
  // The query is dropped: "/health?x=1" is "/health". Without a '?' find gives npos, and substr
  // keeps the whole target.
  const std::string_view path = r->Target.substr(0, r->Target.find('?'));
  if (path == "/health") {
    return response(r->Version, HealthFailing(health) ? "503 Service Unavailable" : "200 OK", Text,
                    HealthText(health), !head);
  }
  // `metrics` is called for this path alone, so other probes do not pay for building the text.
  if (path == "/metrics") {
    return response(r->Version, "200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics(),
                    !head);
  }
  return response(r->Version, "404 Not Found", Text, "try /health or /metrics\n", !head);
}

// The socket and the functions are taken by value: they live in the coroutine's frame and must
// last across its suspensions.
asio::awaitable<void> AnswerProbe(asio::ip::tcp::socket conn, std::function<HealthState()> health,
                                  std::function<std::string()> metrics, ProbeLimits limits) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::string sent;
  std::array<char, 1024> buffer;
  // 1. What the probe sends: nothing within the quiet wait is a plain probe;
  // otherwise read on until there is enough to answer, the request's time is
  // up, or the probe stops sending (an end of stream still gets its answer).
  {
    // The first read is under `quiet`, the later ones under `request`, which starts watching only
    // once something has come.
    Deadline quiet(executor, limits.QuietWait);
    Deadline request(executor, limits.RequestWait);
    quiet.watch(conn);
    while (!ProbeRequestComplete(sent, limits)) {
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(buffer), asTuple);
      quiet.settle();
      request.settle();
      sent.append(buffer.data(), n);
      // Both go on to the answer with what has arrived: "GET /hea" gets a 400, silence the health
      // line. Other errors close without an answer.
      if (ec == asio::error::operation_aborted || ec == asio::error::eof) break;
      if (ec) {
        closeQuietly(conn);
        co_return;
      }
      request.watch(conn);
    }
  }
  // 2. The answer, then the end of our side. What the probe sends after it is
  // read and dropped until it closes (for a moment at most): closing with
  // unread bytes would reset the connection, and the reset can destroy the
  // answer before the probe has read it.
  const std::string answer = ProbeAnswer(sent, health(), metrics);
  Deadline writing(executor, limits.RequestWait);
  writing.watch(conn);
  // The buffer only points into `answer`, which must stay alive and unchanged until the write is
  // done.
  auto [writeError, written] = co_await asio::async_write(conn, asio::buffer(answer), asTuple);
  writing.settle();
  if (!writeError) {
    asio::error_code ignored;
    conn.shutdown(asio::socket_base::shutdown_send, ignored);
    // Watched once, outside the loop, so that one wait covers all the reads together and not each
    // anew.
    Deadline linger(executor, limits.QuietWait);
    linger.watch(conn);
    for (;;) {
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(buffer), asTuple);
      if (ec) break;
    }
  }
  closeQuietly(conn);
}

}  // namespace chess
