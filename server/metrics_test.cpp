/*
 * Drives the server's counters, health line and probe answers from the inside out: first the
 * functions that take values and return text, checked against tables, then the probe coroutine
 * over a loopback socket, then a live server asked through its health port. The early tests pass
 * in times and states themselves and so need no clock. Those with sockets shorten some of the
 * server's waits and read until the peer closes, which marks the end of an answer. Metrics text is
 * checked line by line and, where promtool is installed, by Prometheus's own parser.
 */
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "protocol/protocol.h"
#include "server/async.h"
#include "server/test_support.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

using namespace std::chrono_literals;

// The lines of `text` that start with `prefix`, joined.
std::string linesStarting(const std::string& text, std::string_view prefix) {
  // Each line kept gets a newline, even a last one that had none in `text`, so results compare
  // equal to literals made of whole lines.
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // Without this, `end + 1` on npos would wrap to 0 and the scan would start over for ever. With
    // the size instead, `at` passes the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix)) out.append(line).append("\n");
    at = end + 1;
  }
  return out;
}

// Prometheus's own checker on `text`; nullopt when it is not installed.
std::optional<testkit::RunResult> promtoolCheck(const std::string& text) {
  const std::optional<std::string> promtool = testkit::FindProgram("promtool");
  if (!promtool) return std::nullopt;
  // `promtool check metrics` reads the metrics from its standard input, so no temporary file is
  // needed.
  return testkit::RunProgram(*promtool, {"check", "metrics"}, text);
}

TEST(MetricsText, CountsEveryEventAndParsesWithPromtool) {
  Metrics m;
  // The fields with no helper are raised directly, each by a different route from its neighbours'
  // numbers where it can be, so a line printed from the wrong field would tend to show.
  m.ConnectionsAccepted += 5;
  m.ConnectionsOpen += 2;
  m.RoomsStarted += 2;
  m.ended(GameEnding::Checkmate);
  m.ended(GameEnding::PlayerLeft);
  m.ended(GameEnding::PlayerLeft);
  m.refused(Refusal::HelloDeadline);
  m.refused(Refusal::ProxyHeader);
  m.RecordWritesFailed += 1;
  m.Moves += 4;
  // One wait for each kind of bucket: 0.5 ms falls under the first bound (0.001), 3 ms under
  // 0.005, 2 s under 5, and 1000 s above the last bound (300). The printed buckets are cumulative,
  // so they read 1, 2, 2 ... 3 from le="5" on, and 4 only at +Inf, which must equal the count. The
  // sum is 0.0005 + 0.003 + 2 + 1000 = 1002.0035 seconds.
  m.Waits.observe(500us);
  m.Waits.observe(3ms);
  m.Waits.observe(2s);
  m.Waits.observe(1000s);

  // An empty optional means no shared lobby, and then chess_redis_up must be missing, not 0.
  // Below, `redis ?` asks whether the optional holds a value, not what the value is.
  for (std::optional<bool> redis : {std::optional<bool>{}, std::optional<bool>{true}}) {
    // Filled by position: one room, one waiting, 7 console lines dropped, Redis, no relayed
    // connections, not draining. A field added in the middle of MetricsGauges would shift these.
    const std::string text = MetricsText(m, MetricsGauges{1, 1, 7, redis, 0, false});
    // The filter leaves out the format's `#` comment lines, so their wording may change without
    // touching this list; promtool below gets the whole text. The order of the samples is part of
    // the comparison.
    EXPECT_EQ(linesStarting(text, "chess_"),
              "chess_connections_accepted_total 5\n"
              "chess_connections_open 2\n"
              "chess_players_waiting 1\n"
              "chess_rooms 1\n"
              "chess_rooms_started_total 2\n"
              "chess_moves_total 4\n"
              "chess_games_ended_total{how=\"checkmate\"} 1\n"
              "chess_games_ended_total{how=\"stalemate\"} 0\n"
              "chess_games_ended_total{how=\"resignation\"} 0\n"
              "chess_games_ended_total{how=\"time\"} 0\n"
              "chess_games_ended_total{how=\"abandonment\"} 0\n"
              "chess_games_ended_total{how=\"repetition\"} 0\n"
              "chess_games_ended_total{how=\"fifty_moves\"} 0\n"
              "chess_games_ended_total{how=\"insufficient_material\"} 0\n"
              "chess_games_ended_total{how=\"agreement\"} 0\n"
              "chess_games_ended_total{how=\"player_left\"} 2\n"
              "chess_games_ended_total{how=\"server_stopped\"} 0\n"
              "chess_refusals_total{reason=\"hello_deadline\"} 1\n"
              "chess_refusals_total{reason=\"line_cap\"} 0\n"
              "chess_refusals_total{reason=\"ghost\"} 0\n"
              "chess_refusals_total{reason=\"descriptor_limit\"} 0\n"
              "chess_refusals_total{reason=\"proxy_header\"} 1\n"
              "chess_refusals_total{reason=\"per_source\"} 0\n"
              "chess_refusals_total{reason=\"abandonment\"} 0\n"
              "chess_console_lines_dropped_total 7\n"
              "chess_record_writes_failed_total 1\n" +
                  std::string(redis ? "chess_redis_up 1\n" : "") +
                  "chess_relay_connections 0\n"
                  "chess_draining 0\n"
                  "chess_pairing_wait_seconds_bucket{le=\"0.001\"} 1\n"
                  "chess_pairing_wait_seconds_bucket{le=\"0.005\"} 2\n"
                  "chess_pairing_wait_seconds_bucket{le=\"0.01\"} 2\n"
                  "chess_pairing_wait_seconds_bucket{le=\"0.05\"} 2\n"
                  "chess_pairing_wait_seconds_bucket{le=\"0.1\"} 2\n"
                  "chess_pairing_wait_seconds_bucket{le=\"0.5\"} 2\n"
                  "chess_pairing_wait_seconds_bucket{le=\"1\"} 2\n"
                  "chess_pairing_wait_seconds_bucket{le=\"5\"} 3\n"
                  "chess_pairing_wait_seconds_bucket{le=\"10\"} 3\n"
                  "chess_pairing_wait_seconds_bucket{le=\"30\"} 3\n"
                  "chess_pairing_wait_seconds_bucket{le=\"60\"} 3\n"
                  "chess_pairing_wait_seconds_bucket{le=\"300\"} 3\n"
                  "chess_pairing_wait_seconds_bucket{le=\"+Inf\"} 4\n"
                  "chess_pairing_wait_seconds_sum 1002.0035\n"
                  "chess_pairing_wait_seconds_count 4\n");
    const std::optional<testkit::RunResult> checked = promtoolCheck(text);
    if (!checked) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
    EXPECT_EQ(checked->status, 0) << checked->out << "\n" << text;
    // Output is checked as well as the status, so a remark that promtool prints also fails the
    // test.
    EXPECT_EQ(checked->out, "") << text;
  }
}

TEST(HealthText, WordsAndProxyErrors) {
  using Recent = ProxyWindow::Recent;
  struct Case {
    HealthState State;
    std::string Line;
    bool Failing;
  };
  // The rows sit on the edges of the failing rule: 9 failures of 10 stay OK because one connection
  // succeeded, 2 of 2 stay OK because that is below FailingAtLeast, and 3 of 3 fail. The last row
  // meets both conditions: DRAINING wins the word, while the error count is still printed.
  const Case cases[] = {
      {{3, 1, false, std::nullopt}, "OK rooms=3 waiting=1\n", false},
      {{3, 0, true, std::nullopt}, "DRAINING rooms=3 waiting=0\n", true},
      {{2, 1, false, Recent{10, 0}}, "OK rooms=2 waiting=1 proxy_errors=0\n", false},
      {{2, 1, false, Recent{10, 9}}, "OK rooms=2 waiting=1 proxy_errors=9\n", false},
      {{0, 0, false, Recent{2, 2}}, "OK rooms=0 waiting=0 proxy_errors=2\n", false},
      {{0, 0, false, Recent{3, 3}}, "FAIL rooms=0 waiting=0 proxy_errors=3\n", true},
      {{0, 0, true, Recent{3, 3}}, "DRAINING rooms=0 waiting=0 proxy_errors=3\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HealthText(c.State), c.Line);
    EXPECT_EQ(HealthFailing(c.State), c.Failing) << c.Line;
  }
}

TEST(ProxyWindow, ForgetsWhatIsOlderThanItsWindow) {
  ProxyWindow w;
  // The window is told the time on each call, so the test moves through seconds without sleeping.
  // The start is far from the -1 that marks an unused second.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (int i = 0; i < 4; ++i) w.note(false, t0);
  EXPECT_TRUE(w.recent(t0).failing());
  // A single success ends the failing state at once: 4 failures are still above the minimum, but
  // no longer equal the 5 connections.
  w.note(true, t0 + 3s);
  ProxyWindow::Recent r = w.recent(t0 + 3s);
  EXPECT_EQ(r.Connections, 5u);
  EXPECT_EQ(r.Failed, 4u);
  EXPECT_FALSE(r.failing());
  // Ten seconds on, the failures have left the window; the good one later.
  r = w.recent(t0 + 10s);
  // At second 1010 the window holds seconds 1001 to 1010: the four failures of 1000 are out and
  // the success of 1003 is in. At 1013 it starts at 1004, and that one goes too.
  EXPECT_EQ(r.Connections, 1u);
  EXPECT_EQ(r.Failed, 0u);
  EXPECT_EQ(w.recent(t0 + 13s).Connections, 0u);
  // A slot is reused for its new second, not added to.
  w.note(false, t0 + 20s);
  // Second 1020 is two whole windows after 1000. A count of 5 here would mean that the four old
  // failures had been kept.
  EXPECT_EQ(w.recent(t0 + 20s).Connections, 1u);
}

TEST(ProbeRequestComplete, WaitsForAWholeHeaderOrTheFirstByteThatIsNoRequest) {
  const ProbeLimits limits;
  struct Case {
    std::string Sent;
    bool Complete;
  };
  // False means that more bytes could still make a request: "GE" may become GET. Lower-case "get"
  // cannot, so it is complete at once, with no wait for a header end. Bare "\n\n" ends a header as
  // well as "\r\n\r\n" does. The size limit is reached at exactly RequestBytes: 4096 letters A
  // could all be a method name, yet they are complete.
  const Case cases[] = {
      {"", false},
      {"GE", false},
      {"GET /health HTTP/1.1\r\nHost: x\r\n", false},
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /health HTTP/1.0\n\n", true},
      {"GET " + std::string(limits.RequestBytes, 'x'), true},
      {"HELLO\n", true},
      {"get /health HTTP/1.1\r\n", true},
      {"\r\n", true},
      {std::string(limits.RequestBytes, 'A'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(ProbeRequestComplete(c.Sent, limits), c.Complete) << c.Sent;
}

TEST(ProbeAnswer, AnswersHttpAndThePlainLine) {
  const HealthState ok{2, 1, false, std::nullopt};
  const HealthState draining{2, 0, true, std::nullopt};
  const HealthState failing{0, 0, false, ProxyWindow::Recent{5, 5}};
  const auto metrics = [] { return std::string("chess_rooms 2\n"); };
  // Builds the exact bytes expected, with `extra` placed between Content-Length and Connection.
  // For HEAD the length is still that of the body a GET would get, though the body itself is left
  // out.
  auto reply = [](std::string_view status, std::string_view type, std::string_view body,
                  std::string_view extra = "", bool head = false) {
    return std::string(status) + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
           "Connection: close\r\n\r\n" + (head ? "" : std::string(body));
  };
  const std::string text = "text/plain; charset=utf-8";
  // Shared by the four malformed rows: a header that never ended, a request line without a
  // version, one with two spaces, and one past the size limit.
  const std::string bad = reply("HTTP/1.1 400 Bad Request", text, "bad request\n");
  struct Case {
    std::string Sent;
    HealthState State;
    std::string Reply;
  };
  // Each row gives the bytes, the state and the whole reply. The status line repeats the request's
  // version for 1.0, but a request for HTTP/2.0 is answered as 1.1. A query string does not change
  // which path is meant. Draining and failing both give 503, with the plain line as the body to
  // tell them apart.
  const Case cases[] = {
      {"", ok, "OK rooms=2 waiting=1\n"},
      {"", failing, "FAIL rooms=0 waiting=0 proxy_errors=5\n"},
      {"GET /health HTTP/1.1\r\nHost: n1\r\nUser-Agent: probe\r\n\r\n", ok,
       reply("HTTP/1.1 200 OK", text, "OK rooms=2 waiting=1\n")},
      {"GET /health HTTP/1.0\n\n", ok, reply("HTTP/1.0 200 OK", text, "OK rooms=2 waiting=1\n")},
      {"GET /health?verbose=1 HTTP/1.1\r\n\r\n", draining,
       reply("HTTP/1.1 503 Service Unavailable", text, "DRAINING rooms=2 waiting=0\n")},
      {"GET /health HTTP/1.1\r\n\r\n", failing,
       reply("HTTP/1.1 503 Service Unavailable", text, "FAIL rooms=0 waiting=0 proxy_errors=5\n")},
      {"HEAD /health HTTP/1.1\r\n\r\n", ok,
       reply("HTTP/1.1 200 OK", text, "OK rooms=2 waiting=1\n", "", true)},
      {"GET /metrics HTTP/1.1\r\nAccept: */*\r\n\r\n", ok,
       reply("HTTP/1.1 200 OK", "text/plain; version=0.0.4; charset=utf-8", "chess_rooms 2\n")},
      {"GET / HTTP/1.1\r\n\r\n", ok,
       reply("HTTP/1.1 404 Not Found", text, "try /health or /metrics\n")},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ok,
       reply("HTTP/1.1 405 Method Not Allowed", text, "use GET\n", "Allow: GET, HEAD\r\n")},
      {"GET /health HTTP/2.0\r\n\r\n", ok,
       reply("HTTP/1.1 505 HTTP Version Not Supported", text, "use HTTP/1.0 or HTTP/1.1\n")},
      // What is no HTTP request gets the plain line, as every probe always did.
      {"HELLO\n", ok, "OK rooms=2 waiting=1\n"},
      {"get /health HTTP/1.1\r\n\r\n", ok, "OK rooms=2 waiting=1\n"},
      {"GET /health HTTP/1.1\r\n", ok, bad},  // the wait ran out before the empty line
      {"GET /health\r\n\r\n", ok, bad},
      {"GET  /health HTTP/1.1\r\n\r\n", ok, bad},
      {"GET " + std::string(ProbeLimits{}.RequestBytes, '/'), ok, bad},
  };
  for (const Case& c : cases) EXPECT_EQ(ProbeAnswer(c.Sent, c.State, metrics), c.Reply) << c.Sent;
}

// AnswerProbe behind a loopback listener of its own, on a thread of its own.
class ProbeListener {
 public:
  explicit ProbeListener(ProbeLimits limits)
      : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The accept loop is queued before the thread starts: run() returns as soon as a context has
    // no work, and would otherwise be free to end before the first accept.
    asio::co_spawn(context_, acceptLoop(limits), failLoudly);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~ProbeListener() {
    // The accept loop leaves an accept pending, so run() would not return by itself and join()
    // would wait for ever. Stop must come first.
    context_.stop();
    thread_.join();
  }
  // Port 0 in the constructor let the system choose a free port; this is the one it chose.
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // `limits` is taken by value because the coroutine goes on after the constructor's argument is
  // gone.
  asio::awaitable<void> acceptLoop(ProbeLimits limits) {
    for (;;) {
      auto [ec, conn] = co_await acceptor_.async_accept(asTuple);
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so a probe sitting out its quiet wait does
      // not hold up the next accept.
      asio::co_spawn(context_,
                     AnswerProbe(
                         std::move(conn),
                         [] {
                           return HealthState{1, 0, false, std::nullopt};
                         },
                         [] { return std::string("chess_rooms 1\n"); }, limits),
                     failLoudly);
    }
  }

  // Declared in the order they depend on one another: the acceptor is built on the context, and
  // the thread, started last, runs it.
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(AnswerProbe, OverLoopback) {
  ProbeLimits limits;
  limits.QuietWait = 50ms;
  // Shorter than the default 2 s because the row with an unfinished header and an open connection
  // has to sit out this whole wait before its 400.
  limits.RequestWait = 300ms;
  ProbeListener listener(limits);
  struct Case {
    std::string Send;
    bool HalfClose;
    std::string Reply;  // its start
  };
  // HalfClose ends the client's sending while it can still read. The answer must be the same as
  // when a wait runs out: the plain line if nothing was sent, 400 if a header was begun.
  const Case cases[] = {
      {"", false, "OK rooms=1 waiting=0\n"},
      {"", true, "OK rooms=1 waiting=0\n"},
      {"HELLO\n", false, "OK rooms=1 waiting=0\n"},
      {"GET /metrics HTTP/1.1\r\nHost: n1\r\n\r\n", false, "HTTP/1.1 200 OK\r\n"},
      // Sent in two pieces, the second after the quiet wait.
      {"GET /health HTTP/1.0\r\n|\r\n", false, "HTTP/1.0 200 OK\r\n"},
      {"GET /health HTTP/1.1\r\n", false, "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /health HTTP/1.1\r\n", true, "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    testkit::Conn probe(listener.port());
    ASSERT_TRUE(probe.Ok());
    // The '|' marks where to split and is not sent itself.
    const std::size_t cut = c.Send.find('|');
    if (cut == std::string::npos) {
      probe.Send(c.Send);
    } else {
      // The pause that follows is 100 ms: past the quiet wait of 50 ms, but well inside the
      // request wait of 300 ms, so the late empty line still completes the header.
      probe.Send(c.Send.substr(0, cut));
      // No timing is asserted: the answer must be the same whether or not
      // the second piece comes after the quiet wait.
      std::this_thread::sleep_for(limits.QuietWait * 2);
      probe.Send(c.Send.substr(cut + 1));
    }
    if (c.HalfClose) probe.ShutdownWrite();
    std::string reply;
    ASSERT_TRUE(probe.ReadToClose(reply)) << c.Send;
    EXPECT_TRUE(reply.starts_with(c.Reply)) << c.Send << " got " << reply;
    // Among the rows only the /metrics request expects a 1.1 success, so the metrics body can be
    // checked here; the 1.0 row asks for /health.
    if (c.Reply.starts_with("HTTP/1.1 200")) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\nchess_rooms 1\n")) << reply;
    }
  }
}

using testing::ServerHarness;
using testing::TestClient;

// What the health port answers to `request` ("" for a plain probe), headers
// included.
std::string askHealthPort(ServerHarness& harness, std::string_view request) {
  // A connection carries one answer and is then closed, so each question needs a new one.
  TestClient probe(harness.server().HealthPort());
  if (!request.empty()) probe.send(request);
  return probe.readToClose();
}

// The samples of `names` in the server's /metrics, one per line.
std::string scrapeSamples(ServerHarness& harness, const std::vector<std::string>& names) {
  const std::string reply = askHealthPort(harness, "GET /metrics HTTP/1.1\r\nHost: n\r\n\r\n");
  std::string out;
  // The added space ends the name: "chess_rooms " does not match chess_rooms_started_total. Lines
  // come out in the order of `names`, and a sample missing from the reply adds nothing, so the
  // caller's comparison fails.
  for (const std::string& name : names) out += linesStarting(reply, name + " ");
  return out;
}

TEST(MetricsOverHttp, CountWhatALiveServerDid) {
  ServerHarness harness;
  harness.configure([](ServerOptions& o) {
    o.HealthAddress = "127.0.0.1:0";
    // Keeps the wait for the silent client short. It binds the players below too, which is why
    // each sends HELLO right after connecting.
    o.HelloTimeout = 300ms;
  });
  ASSERT_TRUE(harness.start());
  const std::string greeting = std::string(GreetingText) + "\n";

  // Two refusals: one says nothing until its deadline, one sends a line past
  // the cap.
  {
    TestClient silent(harness.port());
    EXPECT_EQ(silent.readToClose(), greeting);
    TestClient longLine(harness.port());
    // No newline is sent: the cap has to act on a line that is still growing.
    longLine.send(std::string(MaxLineBytes + 10, 'x'));
    EXPECT_EQ(longLine.readToClose(), greeting);
  }
  // One game of two moves, then White quits.
  TestClient black(harness.port());
  black.send("HELLO\n");
  // The 8 bytes are "WAITING\n". Reading them before the second client connects settles who came
  // first, and so who plays which colour.
  ASSERT_EQ(black.read(greeting.size() + 8), greeting + "WAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\n");
  ASSERT_TRUE(harness.waitFor("[=] Game: "));
  white.send("e2e4\n");
  black.send("e7e5\n");
  // White must not quit until the second move has been played, or the move total could fall short
  // of 2.
  ASSERT_TRUE(harness.waitFor("e7e5"));
  white.send("QUIT\n");
  ASSERT_TRUE(harness.waitFor("[=] Game ended: "));

  const std::vector<std::string> names = {"chess_connections_accepted_total",
                                          "chess_connections_open",
                                          "chess_rooms_started_total",
                                          "chess_rooms",
                                          "chess_players_waiting",
                                          "chess_refusals_total{reason=\"hello_deadline\"}",
                                          "chess_refusals_total{reason=\"line_cap\"}",
                                          "chess_pairing_wait_seconds_count",
                                          "chess_moves_total",
                                          "chess_games_ended_total{how=\"player_left\"}"};
  // The 4 accepted are the silent client, the long line and the two players; the health probes are
  // not among them, or the number would grow with each scrape. Both players' waits are observed,
  // hence 2 for one room. A QUIT counts as player_left.
  const std::string want =
      "chess_connections_accepted_total 4\n"
      "chess_connections_open 0\n"
      "chess_rooms_started_total 1\n"
      "chess_rooms 0\n"
      "chess_players_waiting 0\n"
      "chess_refusals_total{reason=\"hello_deadline\"} 1\n"
      "chess_refusals_total{reason=\"line_cap\"} 1\n"
      "chess_pairing_wait_seconds_count 2\n"
      "chess_moves_total 2\n"
      "chess_games_ended_total{how=\"player_left\"} 1\n";
  // The players' connections close just after the room's end line: ask again
  // until they have.
  std::string got = scrapeSamples(harness, names);
  // Up to 200 tries with 10 ms between them, about two seconds of pauses. If the values never
  // settle, the comparison after the loop shows the last scrape.
  for (int i = 0; i < 200 && got != want; ++i) {
    std::this_thread::sleep_for(10ms);
    got = scrapeSamples(harness, names);
  }
  EXPECT_EQ(got, want);

  const std::string reply = askHealthPort(harness, "GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4"))
      << reply;
  // promtool takes metrics only, so the HTTP header is cut off: the body starts 4 bytes after the
  // start of the empty line's "\r\n\r\n".
  const std::optional<testkit::RunResult> checked =
      promtoolCheck(reply.substr(reply.find("\r\n\r\n") + 4));
  // No skip here, unlike in the text test: the health checks below do not need promtool.
  if (checked) {
    EXPECT_EQ(checked->status, 0) << checked->out;
  }
  // Health over HTTP, and the plain line for a probe that sends nothing.
  EXPECT_EQ(askHealthPort(harness, "GET /health HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            "21\r\nConnection: close\r\n\r\nOK rooms=0 waiting=0\n");
  EXPECT_EQ(askHealthPort(harness, ""), "OK rooms=0 waiting=0\n");
}

TEST(MetricsOverHttp, EveryConnectionWithoutAProxyHeaderFailsTheHealthLine) {
  ServerHarness harness;
  harness.configure([](ServerOptions& o) {
    o.HealthAddress = "127.0.0.1:0";
    o.ProxyProtocol = true;
  });
  ASSERT_TRUE(harness.start());
  // With a PROXY window the count is printed even at 0. Probes of the health port need no PROXY
  // header and are not counted, so asking in between does not disturb the numbers.
  EXPECT_EQ(askHealthPort(harness, ""), "OK rooms=0 waiting=0 proxy_errors=0\n");
  // A balancer that sends no header: every player is closed before its
  // greeting. Two are not yet enough to take the node out.
  for (int i = 0; i < 3; ++i) {
    // Asked just before the third player connects, when 2 of 2 have failed: still below
    // FailingAtLeast.
    if (i == 2) {
      EXPECT_EQ(askHealthPort(harness, ""), "OK rooms=0 waiting=0 proxy_errors=2\n");
    }
    TestClient player(harness.port());
    player.send("HELLO\n");
    // Waiting for the close puts the failures one after another. An empty reply shows that not
    // even the greeting went out.
    EXPECT_EQ(player.readToClose(), "");
  }
  EXPECT_EQ(askHealthPort(harness, ""), "FAIL rooms=0 waiting=0 proxy_errors=3\n");
  const std::string http = askHealthPort(harness, "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(http.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << http;
  EXPECT_TRUE(http.ends_with("\r\n\r\nFAIL rooms=0 waiting=0 proxy_errors=3\n")) << http;
  // One connection with its header: the node serves someone again.
  TestClient player(harness.port());
  // The header comes first, and HELLO follows in the same send, so the bytes after the header must
  // reach the line protocol.
  player.send("PROXY TCP4 203.0.113.7 10.0.0.1 4242 8080\r\nHELLO\n");
  EXPECT_EQ(player.read(std::string(GreetingText).size() + 9),
            std::string(GreetingText) + "\nWAITING\n");
  // Now 3 of 4 connections failed, so the word is OK while the errors still show. This relies on
  // the failures being younger than the window's ten seconds; the refusal counter below has no
  // such limit.
  EXPECT_EQ(askHealthPort(harness, ""), "OK rooms=0 waiting=1 proxy_errors=3\n");
  EXPECT_NE(scrapeSamples(harness, {"chess_refusals_total{reason=\"proxy_header\"}"}).find(" 3\n"),
            std::string::npos);
}

TEST(GameEndingOf, TheGamesReasonWhenItHasAResultElseTheRooms) {
  struct Case {
    RoomEnd room;
    EndReason game;
    GameEnding want;
  };
  // Only GameOver rows carry a reason from the game; the others pass None, so the room's end
  // decides. There a line over the cap counts as the player leaving, and an aborted room as
  // abandonment.
  for (const Case& c : {
           Case{RoomEnd::GameOver, EndReason::Checkmate, GameEnding::Checkmate},
           Case{RoomEnd::GameOver, EndReason::Resignation, GameEnding::Resignation},
           Case{RoomEnd::GameOver, EndReason::Time, GameEnding::Time},
           Case{RoomEnd::GameOver, EndReason::Agreement, GameEnding::Agreement},
           Case{RoomEnd::GameOver, EndReason::Material, GameEnding::Material},
           Case{RoomEnd::PlayerLeft, EndReason::None, GameEnding::PlayerLeft},
           Case{RoomEnd::LineCap, EndReason::None, GameEnding::PlayerLeft},
           Case{RoomEnd::Aborted, EndReason::None, GameEnding::Abandonment},
           Case{RoomEnd::ServerStopped, EndReason::None, GameEnding::ServerStopped},
       }) {
    // Scoped enums do not turn into numbers by themselves; the casts let a failure name its row.
    EXPECT_EQ(GameEndingOf(c.room, c.game), c.want)
        << static_cast<int>(c.room) << " " << static_cast<int>(c.game);
  }
}

}  // namespace
}  // namespace chess
