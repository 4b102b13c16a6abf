// `chess server` as a user runs it: the real executable, its output and status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/test_support.h"

extern char** environ;

namespace chess {
namespace {

using testing::TestClient;

// A running `chess` process with pipes on its standard streams.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<char*> argv;
    std::string binary = CHESS_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
  }

  ~Process() {
    closeInput();
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);  // only our own child, by its pid
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    if (output_ >= 0) ::close(output_);
    if (errors_ >= 0) ::close(errors_);
  }

  void type(std::string_view text) {
    if (input_ >= 0) [[maybe_unused]]
      auto n = ::write(input_, text.data(), text.size());
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Reads standard output until it holds `text` (or the wait limit passes).
  bool waitForOutput(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + testing::WaitLimit;
    while (out_.find(text) == std::string::npos) {
      if (!readSome(output_, out_, deadline)) return false;
    }
    return true;
  }

  // Waits for the process to end (bounded), reading both streams to the end.
  // Returns the exit status, or -1 when it did not end normally in time.
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + testing::WaitLimit;
    while (readSome(output_, out_, deadline)) {
    }
    while (readSome(errors_, err_, deadline)) {
    }
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      ::usleep(10000);
    }
  }

  // Sends `signal` to this child, by its pid.
  void signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One read of `fd` into `into`; false at its end or after the deadline.
  static bool readSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string out_;
  std::string err_;
};

// A port that was free a moment ago.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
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
       "--proxy-protocol, --lobby HOST:PORT, --relay HOST:PORT, --offer-after MS)\n"},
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
