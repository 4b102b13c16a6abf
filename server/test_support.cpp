/*
 * Runs the real server inside the test process and drives it through a scripted console and
 * loopback clients. A pipe feeds the harness's console while a thread of its own sits in Run;
 * printed lines are appended to one string under the mutex, and one condition variable wakes
 * whoever waits for text or for the end of Run. Ending the console input is what lets Run return,
 * so the pipe is closed before the thread is joined. Other helpers build expected Board blocks or
 * ask the kernel about a connection's queues.
 */
#include "server/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace chess::testing {

namespace {

constexpr std::string_view BannerEnd = "'quit' to exit.\n\n";

// Counts matches that do not overlap: "aaa" holds "aa" once, since the search resumes at 2. The
// needle must not be empty, or the position would never advance.
int countOf(std::string_view haystack, std::string_view needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

ServerHarness::~ServerHarness() {
  stop();
}

bool ServerHarness::start(const std::string& addr, int threads) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // The harness keeps only the write end; the server's thread closes the read end, and only after
  // Run has returned.
  inputWrite_ = fds[1];
  ServerOptions options;
  options.Address = addr;
  options.Threads = threads;
  if (configure_) configure_(options);
  ServerTestHooks hooks;
  hooks.ConsoleInput = fds[0];
  hooks.ConsoleOutput = [this](std::string_view line) {
    // The waits test their condition under this same mutex, so a line cannot arrive between a test
    // and the sleep that follows it.
    std::lock_guard lock(mutex_);
    output_.append(line);
    changed_.notify_all();
  };
  // After the harness's own sink, so that a test's hook can wrap it.
  if (hook_) hook_(hooks);
  server_ = std::make_unique<Server>(options, std::move(hooks));
  thread_ = std::thread([this, inputRead = fds[0]] {
    // Run goes without the mutex, which the console sink needs for each line; only its result is
    // stored under it.
    std::optional<Error> err = server_->Run();
    ::close(inputRead);
    std::lock_guard lock(mutex_);
    startError_ = std::move(err);
    finished_ = true;
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, WaitLimit,
                    [&] { return finished_ || output_.find(BannerEnd) != std::string::npos; });
  // A server that printed its banner but has already ended also counts as failed. The thread may
  // still be running on a false return; stop joins it.
  if (finished_ || output_.find(BannerEnd) == std::string::npos) return false;
  port_ = server_->BoundPort();
  return true;
}

void ServerHarness::type(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(inputWrite_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ServerHarness::stop() {
  if (inputWrite_ >= 0) {
    ::close(inputWrite_);
    // Marks the end as closed, so that the destructor after an explicit stop does not close it
    // twice.
    inputWrite_ = -1;
  }
  if (thread_.joinable()) thread_.join();
}

bool ServerHarness::waitFor(std::string_view text, int count) {
  std::unique_lock lock(mutex_);
  // The count covers the output since the start, so a line printed before the call satisfies it:
  // to wait for a second one, pass 2.
  return changed_.wait_for(lock, WaitLimit, [&] { return countOf(output_, text) >= count; });
}

void ServerHarness::flushConsole() {
  // Console lines are written by a thread of their own: what the server
  // printed before the moment of the call is all there once this returns.
  if (server_ != nullptr) server_->FlushConsole(WaitLimit);
}

std::string ServerHarness::output() {
  // Flushed before the lock is taken: the sink needs the mutex to deliver each line, so a flush
  // under it would stall.
  flushConsole();
  std::lock_guard lock(mutex_);
  return output_;
}

std::string ServerHarness::afterBanner() {
  flushConsole();
  std::lock_guard lock(mutex_);
  const std::size_t end = output_.find(BannerEnd);
  if (end == std::string::npos) return output_;
  return output_.substr(end + BannerEnd.size());
}

std::string runConsoleScript(std::string_view script) {
  std::FILE* input = std::tmpfile();
  if (input == nullptr) return "<no tmpfile>";
  std::fwrite(script.data(), 1, script.size(), input);
  // The server reads the descriptor, not the stdio stream, so the text must leave the buffer and
  // the shared offset go back to 0.
  std::fflush(input);
  std::rewind(input);
  std::string output;
  {
    ServerOptions options;
    options.Address = "127.0.0.1:0";
    Server server(options, {fileno(input), [&](std::string_view line) { output.append(line); }});
    if (std::optional<Error> err = server.Run()) output = "<" + err->Message + ">";
  }
  std::fclose(input);
  return output;
}

TestClient::TestClient(std::uint16_t port, const std::string& host) : conn_(host, port) {}

std::uint16_t TestClient::localPort() const {
  return static_cast<std::uint16_t>(conn_.LocalPort());
}

int TestClient::unacknowledged() const {
  int bytes = -1;
  return ::ioctl(conn_.Fd(), SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

std::string TestClient::peerText() const {
  return "127.0.0.1:" + std::to_string(localPort());
}

void TestClient::shrinkReceiveBuffer() {
  conn_.ShrinkReceiveBuffer();
}

void TestClient::send(std::string_view text) {
  conn_.Send(text);
}

std::string TestClient::read(std::size_t n) {
  return conn_.Read(n);
}

std::string TestClient::readLine() {
  std::string line = conn_.ReadLine();
  // Out of time: the partial line, as it came.
  if (line.empty() && conn_.TimedOut()) line = conn_.Read(std::string::npos, 0);
  return line;
}

std::string TestClient::readToClose() {
  std::string got;
  if (!conn_.ReadToClose(got)) got += "<no close>";
  return got;
}

void TestClient::shutdownWrite() {
  conn_.ShutdownWrite();
}

void TestClient::sendThenEnd(std::string_view text, bool closeToo) {
  // Corked, the text waits until the end of stream goes out, which the kernel
  // then puts in the same segment: the server never sees one without the other.
  const int on = 1;
  ::setsockopt(conn_.Fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  conn_.Send(text);
  if (closeToo) {
    conn_.Close();
  } else {
    conn_.ShutdownWrite();
  }
}

void TestClient::shutdownBoth() {
  conn_.Shutdown();
}

void TestClient::resetClose() {
  conn_.Reset();
}

void TestClient::close() {
  conn_.Close();
}

std::string blockAfter(const std::vector<std::string>& moves) {
  Game game = NewGame();
  for (const std::string& m : moves) {
    // The marker is no Board block, so a bad move list fails the comparison and names the move.
    if (!game.MakeMove(m).ok()) return "<illegal " + m + ">";
  }
  return BoardBlock(game.Render());
}

std::string resignedBlockAfter(const std::vector<std::string>& moves, std::int64_t resigner) {
  Game game = NewGame();
  for (const std::string& m : moves) {
    if (!game.MakeMove(m).ok()) return "<illegal " + m + ">";
  }
  game.Resign(resigner);
  return BoardBlock(game.Render());
}

ServerEnd serverEndOf(std::uint16_t clientPort) {
  ServerEnd end;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return end;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Matching the peer's port picks the server's end: if a client on port 40000 talks to port
    // 5000, the server's socket has peer 40000 and the client's own has peer 5000. Descriptors
    // that are not connected sockets fail getpeername, and the entries . and .. convert to 0.
    if (fd <= 0 || fd == ::dirfd(dir) ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != clientPort) {
      continue;
    }
    end.Found = ::ioctl(fd, FIONREAD, &end.Unread) == 0 && ::ioctl(fd, SIOCOUTQ, &end.Unsent) == 0;
    break;
  }
  ::closedir(dir);
  return end;
}

bool waitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + WaitLimit;
  while (!done()) {
    // The deadline is checked after the question, so `done` is asked at least once and a late yes
    // still counts.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string initialBlock() {
  return "BOARD\n"
         "  a  b  c  d  e  f  g  h\n"
         "8  r  n  b  q  k  b  n  r  8\n"
         "7  p  p  p  p  p  p  p  p  7\n"
         "6  .  .  .  .  .  .  .  .  6\n"
         "5  .  .  .  .  .  .  .  .  5\n"
         "4  .  .  .  .  .  .  .  .  4\n"
         "3  .  .  .  .  .  .  .  .  3\n"
         "2  P  P  P  P  P  P  P  P  2\n"
         "1  R  N  B  Q  K  B  N  R  1\n"
         "  a  b  c  d  e  f  g  h\n"
         "\n"
         "  Move 1 | WHITE to move\n"
         "\n";
}

}  // namespace chess::testing
