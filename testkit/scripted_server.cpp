// A server on loopback that plays one scripted connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testkit/testkit.h"

namespace chess::testkit {

namespace {

// Waits until `fd` is readable or `deadline` passes; false on time-out.
bool waitReadable(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 && PollFor(fd, POLLIN, static_cast<int>(left));
}

}  // namespace

ScriptedServer::ScriptedServer(Script script, const std::string& host)
    : script_(std::move(script)), host_(host) {
  sockaddr_storage ss{};
  socklen_t len;
  const bool v6 = host_.find(':') != std::string::npos;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host_.c_str(), &sa->sin6_addr) != 1) return;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    if (::inet_pton(AF_INET, host_.c_str(), &sa->sin_addr) != 1) return;
    len = sizeof *sa;
  }
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0 || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(fd.Get(), 4) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return;
  }
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listener_ = std::move(fd);
  listening_ = true;
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedServer::Address() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string ScriptedServer::Received() {
  if (thread_.joinable()) thread_.join();
  return received_;
}

void ScriptedServer::run() {
  auto deadline = Clock::now() + Patience;
  if (!waitReadable(listener_.Get(), deadline)) {
    timedOut_ = true;
    return;
  }
  Fd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  listener_.Reset();
  if (conn.Get() < 0) return;

  char buf[4096];
  // Reads what the client sends into received_; false at its end or time-out.
  auto readSome = [&] {
    if (!waitReadable(conn.Get(), deadline)) {
      timedOut_ = true;
      return false;
    }
    const ssize_t n = ::read(conn.Get(), buf, sizeof buf);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  };

  if (script_.ReadLineFirst) {
    while (received_.find('\n') == std::string::npos && readSome()) {
    }
  }
  WriteAll(conn.Get(), script_.Send);
  if (script_.Close && !script_.CloseAfter.empty()) {
    while (received_.find(script_.CloseAfter) == std::string::npos && readSome()) {
    }
  }
  if (script_.Close) {
    if (script_.Abort) return;  // conn closes here
    // Half-close: the client sees the end of the stream, and we can still
    // record what it sends afterwards. A full close with unread data would
    // reset the connection and could discard what we sent.
    ::shutdown(conn.Get(), SHUT_WR);
  }
  deadline = Clock::now() + Patience;
  while (readSome()) {
  }
}

}  // namespace chess::testkit
