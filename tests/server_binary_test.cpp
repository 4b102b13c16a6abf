// `chess server` as a user runs it: the real executable, its output and status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/test_support.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

using testing::TestClient;
using testing::WaitLimit;

// A running `chess` with its standard error apart from its standard output.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) : child_(argvOf(args), separate()) {}

  void type(std::string_view text) { child_.Write(text); }
  void closeInput() { child_.CloseInput(); }
  // Reads standard output until it holds `text` (or the wait limit passes).
  bool waitForOutput(std::string_view text) { return child_.WaitForOutput(text, WaitLimit); }
  // Waits for the process to end (bounded), reading both streams to the end.
  // Returns the exit status, or -1 when it did not end normally in time.
  int finish() { return child_.Wait(WaitLimit); }
  // Sends `signal` to this child, by its pid.
  void signal(int signal) { child_.Signal(signal); }

  const std::string& out() const { return child_.Output(); }
  const std::string& err() const { return child_.Errors(); }

 private:
  static std::vector<std::string> argvOf(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CHESS_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static testkit::ChildOptions separate() {
    testkit::ChildOptions options;
    options.SeparateErrors = true;
    return options;
  }

  testkit::Child child_;
};

// A port that was free a moment ago.
std::uint16_t freePort() {
  return static_cast<std::uint16_t>(testkit::FreeLoopbackPort());
}

std::string banner(const std::string& addr) {
  return "=== CHESS SERVER ===\nListening on " + addr +
         "\nType 'status' to show active games, 'quit' to exit.\n\n";
}

TEST(ChessServerBinary, EndOfInputAtOnceEndsWithStatusZeroAfterTheBanner) {
  Process chess({"server", "127.0.0.1:0", "ignored", "words"});
  chess.closeInput();
  EXPECT_EQ(chess.finish(), 0);
  EXPECT_EQ(chess.out(), banner("127.0.0.1:0"));
  EXPECT_EQ(chess.err(), "");
}

TEST(ChessServerBinary, AddressesItCannotListenOn) {
  const std::uint16_t port = freePort();
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  // Hold the port with a listener of our own.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  struct Case {
    std::string addr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {taken, "Error: failed to listen on " + taken + ": Address already in use\n"},
      {":99999", "Error: failed to listen on :99999: invalid port \"99999\"\n"},
      {"localhost", "Error: failed to listen on localhost: missing port in address\n"},
  };
  for (const Case& c : cases) {
    Process chess({"server", c.addr});
    EXPECT_EQ(chess.finish(), 1) << c.addr;
    EXPECT_EQ(chess.out(), c.want) << c.addr;  // no banner
    EXPECT_EQ(chess.err(), "") << c.addr;
  }
  ::close(holder);
}

TEST(ChessServerBinary, FleetOptionsThatAreWrongEndWithStatusOneAndNoBanner) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"server", "127.0.0.1:0", "--bogus"},
       "Error: unknown option --bogus for chess server (known: --node NAME, --health ADDR, "
       "--proxy-protocol, --lobby HOST:PORT, --relay HOST:PORT, --offer-after MS, "
       "--max-per-source N, --abandon-after SECONDS, --show-port, --clock MINUTES+INCREMENT, "
       "--draw-rules, --record DIR)\n"},
      // An address of no interface here (a documentation address): nothing is
      // sent anywhere, the bind alone fails.
      {{"server", "127.0.0.1:0", "--node", "n1", "--lobby", "127.0.0.1:1", "--relay",
        "192.0.2.1:9100"},
       "Error: failed to listen on 192.0.2.1:9100: Cannot assign requested address\n"},
      {{"server", "127.0.0.1:0", "--node"}, "Error: --node needs a value\n"},
      {{"server", "127.0.0.1:0", "--node", "a b"},
       "Error: invalid node name \"a b\": use 1 to 32 letters, digits, '.', '_' or '-'\n"},
      {{"server", "127.0.0.1:0", "--health", "localhost"},
       "Error: failed to listen on localhost: missing port in address\n"},
  };
  for (const Case& c : cases) {
    Process chess(c.args);
    EXPECT_EQ(chess.finish(), 1) << c.want;
    EXPECT_EQ(chess.out(), c.want);
    EXPECT_EQ(chess.err(), "") << c.want;
  }
}

TEST(ChessServerBinary, FleetOptionsAddTheirBannerLines) {
  Process chess(
      {"server", "127.0.0.1:0", "--node", "n1", "--health", "127.0.0.1:0", "--proxy-protocol"});
  chess.closeInput();
  EXPECT_EQ(chess.finish(), 0);
  EXPECT_EQ(chess.out(),
            "=== CHESS SERVER ===\nListening on 127.0.0.1:0\nNode n1\nHealth on 127.0.0.1:0\n"
            "Expecting a PROXY protocol header on every connection\n"
            "Type 'status' to show active games, 'quit' to exit.\n\n");
}

TEST(ChessServerBinary, LimitOptionsAddTheirBannerLinesAndBadValuesEndWithStatusOne) {
  Process chess({"server", "127.0.0.1:0", "--max-per-source", "64", "--abandon-after", "60"});
  chess.closeInput();
  EXPECT_EQ(chess.finish(), 0);
  EXPECT_EQ(chess.out(),
            "=== CHESS SERVER ===\nListening on 127.0.0.1:0\n"
            "At most 64 connections at once from one address\n"
            "The side to move abandons the game after 60 s without a line\n"
            "Type 'status' to show active games, 'quit' to exit.\n\n");
  Process bad({"server", "127.0.0.1:0", "--abandon-after", "0"});
  EXPECT_EQ(bad.finish(), 1);
  EXPECT_EQ(bad.out(), "Error: invalid --abandon-after \"0\": use seconds from 1 to 86400\n");
}

// With --show-port the banner names the ports the system chose for port 0,
// and they are the ones that answer.
TEST(ChessServerBinary, ShowPortPrintsThePortsBoundForPortZero) {
  Process chess({"server", "127.0.0.1:0", "--health", "127.0.0.1:0", "--show-port"});
  ASSERT_TRUE(chess.waitForOutput("'quit' to exit.\n\n"));
  const std::string out = chess.out();
  const std::string listening = "Listening on 127.0.0.1:";
  const std::string health = "\nHealth on 127.0.0.1:";
  const std::size_t at = out.find(listening);
  const std::size_t healthAt = out.find(health);
  ASSERT_EQ(at, std::string("=== CHESS SERVER ===\n").size()) << out;
  ASSERT_NE(healthAt, std::string::npos) << out;
  const int port = std::stoi(out.substr(at + listening.size()));
  const int healthPort = std::stoi(out.substr(healthAt + health.size()));
  ASSERT_GT(port, 0) << out;
  ASSERT_GT(healthPort, 0) << out;
  EXPECT_EQ(out, "=== CHESS SERVER ===\nListening on 127.0.0.1:" + std::to_string(port) +
                     "\nHealth on 127.0.0.1:" + std::to_string(healthPort) +
                     "\nType 'status' to show active games, 'quit' to exit.\n\n");
  TestClient player(static_cast<std::uint16_t>(port));
  EXPECT_EQ(player.readLine(), "CHESS-SERVER v1.0\n");
  TestClient probe(static_cast<std::uint16_t>(healthPort));
  EXPECT_EQ(probe.readToClose(), "OK rooms=0 waiting=0\n");
  chess.closeInput();
  EXPECT_EQ(chess.finish(), 0);
}

// `chess server` on a loopback port that was free a moment ago (another test
// may take it meanwhile, hence the attempts), once its banner is out.
std::unique_ptr<Process> startServer(std::uint16_t& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto process = std::make_unique<Process>(std::vector<std::string>{"server", addr});
    if (process->waitForOutput(banner(addr))) return process;
  }
  return nullptr;
}

// The termination signals end the server as quit does, whatever is open.
TEST(ChessServerBinary, TerminationSignalsShutDownInOrderWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    std::uint16_t port = 0;
    std::unique_ptr<Process> chess = startServer(port);
    ASSERT_TRUE(chess) << signal;
    TestClient waiting(port);
    waiting.send("HELLO\n");
    ASSERT_EQ(waiting.read(26), "CHESS-SERVER v1.0\nWAITING\n") << signal;
    ASSERT_TRUE(chess->waitForOutput("  Player-1 waiting for opponent...\n")) << signal;
    chess->signal(signal);
    EXPECT_EQ(chess->finish(), 0) << signal;
    EXPECT_TRUE(chess->out().ends_with("waiting for opponent...\nServer shutting down.\n"))
        << signal << ": " << chess->out();
    EXPECT_EQ(chess->err(), "") << signal;
    EXPECT_EQ(waiting.readToClose(), "") << signal;
  }
}

TEST(ChessServerBinary, QuitWhileRoomsPlayEndsCleanlyWithStatusZero) {
  // The process ends after Start returns while rooms, a waiting player and a
  // lobby connection are still open: no crash, nothing on standard error.
  std::uint16_t port = 0;
  std::unique_ptr<Process> process = startServer(port);
  ASSERT_TRUE(process);
  Process& chess = *process;
  TestClient black(port);
  black.send("HELLO\n");
  ASSERT_EQ(black.read(26), "CHESS-SERVER v1.0\nWAITING\n");
  TestClient white(port);
  white.send("HELLO\ne2e4\n");
  ASSERT_TRUE(chess.waitForOutput("  e2e4: BLACK to move\n"));
  TestClient waiting(port);
  waiting.send("HELLO\n");
  ASSERT_EQ(waiting.read(26), "CHESS-SERVER v1.0\nWAITING\n");
  ASSERT_TRUE(chess.waitForOutput("  Player-2 waiting for opponent...\n"));
  TestClient lobby(port);
  ASSERT_EQ(lobby.readLine(), "CHESS-SERVER v1.0\n");

  chess.type("status\nbogus\nquit\n");
  EXPECT_EQ(chess.finish(), 0);
  EXPECT_EQ(chess.err(), "");
  const std::string out = chess.out();
  const std::size_t tail = out.find("Active games:");
  ASSERT_NE(tail, std::string::npos) << out;
  EXPECT_EQ(out.substr(tail),
            "Active games: 1 | Waiting: 1\n"
            "  Player-1 vs Player-1 (move 2)\n"
            "Unknown: bogus (try 'status' or 'quit')\n"
            "Server shutting down.\n");
  // Every connection drops without a further message.
  const std::string board =
      "MATCHED game-1 BLACK\n" + testing::initialBlock() + testing::blockAfter({"e2e4"});
  EXPECT_EQ(black.readToClose(), board);
  EXPECT_EQ(waiting.readToClose(), "");
  EXPECT_EQ(lobby.readToClose(), "");
}

}  // namespace
}  // namespace chess
