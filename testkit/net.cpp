// The kit's descriptors, waits and loopback client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io.h"
#include "testkit/testkit.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace chess::testkit {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Moving onto itself would close the descriptor and then take -1 from itself.
  if (this != &o) {
    Reset();
    fd_ = o.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 in place a second Reset does nothing, instead of closing a number the process may have
  // reused.
  fd_ = -1;
}

// Interrupted polls resume against the one deadline, so signals cannot stretch the wait. True also
// comes for an error or a hang-up, whatever `events` asks for; the caller's own read or send then
// tells which.
bool PollFor(int fd, short events, int ms) {
  const auto deadline = Clock::now() + milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    // A deadline just passed gives 0, one last look; a negative timeout would make poll wait
    // forever.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (n == 1) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

void WriteAll(int fd, std::string_view text) {
  chess::WriteAll(fd, text, Sink::Either);
}

// Patience bounds the whole call, not each read. The result may run on past the needle, or lack it
// when the stream ended or time ran out.
std::string ReadUntil(int fd, std::string_view needle) {
  const auto deadline = Clock::now() + Patience;
  std::string got;
  char buf[4096];
  while (got.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !PollFor(fd, POLLIN, static_cast<int>(left))) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

Fd ConnectLoopback(int port, std::string_view host, int source, int waitMs) {
  // The host must be a numeric address, as inet_pton resolves no names; a colon marks IPv6.
  const bool v6 = host.find(':') != std::string_view::npos;
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return Fd();
  if (!v6 && source >= 2 && source <= 254) {
    // The port is chosen at connect, for the whole address pair.
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u + static_cast<std::uint32_t>(source));
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  const std::string name(host);
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, name.c_str(), &sa->sin6_addr) != 1) return Fd();
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, name.c_str(), &sa->sin_addr) != 1) return Fd();
    len = sizeof *sa;
  }
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // A connect in progress (or interrupted) goes on in the background; its
    // end shows as writability, and its outcome in SO_ERROR.
    if (errno != EINPROGRESS && errno != EINTR) return Fd();
    int err = 0;
    socklen_t errLen = sizeof err;
    if (!PollFor(fd.Get(), POLLOUT, waitMs) ||
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
      return Fd();
    }
  }
  // Blocking from here on: every wait of the kit polls first.
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

// A TCP socket bound to a port of 127.0.0.1 that was free, with `sa` its
// address; an empty Fd when none could be bound.
Fd boundLoopback(sockaddr_in& sa) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // Port 0 lets the kernel choose; getsockname then writes the choice back into `sa`. A failed
  // socket call ends here too, since bind refuses -1.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fd();
  }
  return fd;
}

}  // namespace

// Gives 0 when no port could be bound. The number is not reserved once the call returns, so it is
// best used soon.
int FreeLoopbackPort() {
  sockaddr_in sa{};
  const Fd fd = boundLoopback(sa);
  return fd.Get() < 0 ? 0 : ntohs(sa.sin_port);
}

std::pair<Fd, Fd> LoopbackPair() {
  sockaddr_in sa{};
  const Fd listener = boundLoopback(sa);
  if (listener.Get() < 0 || ::listen(listener.Get(), 1) != 0) return {};
  // One thread can play both ends: the kernel completes the connect against the listen queue,
  // before accept is called.
  Fd a = ConnectLoopback(ntohs(sa.sin_port));
  if (a.Get() < 0) return {};
  Fd b(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  const int one = 1;
  ::setsockopt(b.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::move(a), std::move(b)};
}

Conn::Conn(int port, int source, int connectWaitMs)
    : fd_(ConnectLoopback(port, "127.0.0.1", source, connectWaitMs)) {}

Conn::Conn(std::string_view host, int port) : fd_(ConnectLoopback(port, host)) {}

int Conn::LocalPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// The wait starts anew for each part the kernel takes, and false may come after some of the text
// has gone.
bool Conn::Send(std::string_view text, int waitMs) {
  if (fd_.Get() < 0) return false;  // poll would wait out the whole wait on it
  while (!text.empty()) {
    if (!PollFor(fd_.Get(), POLLOUT, waitMs)) return false;
    // The socket is blocking, so without MSG_DONTWAIT a text larger than the free buffer space
    // could block past waitMs; MSG_NOSIGNAL turns a vanished peer into an error.
    const ssize_t n = ::send(fd_.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Conn::Read(std::size_t n, int waitMs) {
  // Bytes beyond n stay buffered for the next read: with 8 held, Read(5) leaves 3. An n of npos
  // reads until the end or a timeout.
  while (buffered_.size() < n && fill(waitMs)) {
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, out.size());
  return out;
}

std::string Conn::ReadLine(int waitMs) {
  std::size_t at;
  while ((at = buffered_.find('\n')) == std::string::npos && fill(waitMs)) {
  }
  // A line cut off by a timeout stays buffered for a later call; only at the end of the stream is
  // an unfinished one handed out.
  if (at == std::string::npos && !ended_) return "";
  return Read(at == std::string::npos ? buffered_.size() : at + 1, waitMs);
}

bool Conn::ReadToClose(std::string& out, int waitMs) {
  while (fill(waitMs)) {
  }
  out += buffered_;
  buffered_.clear();
  return ended_;
}

void Conn::Drain(int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!ended_ && Clock::now() < until) {
    // Short waits keep the loop near its deadline; on a quiet stream they also set timedOut_.
    fill(10);
    buffered_.clear();
  }
}

std::string Conn::Describe() const {
  return std::string(timedOut_ ? " (timed out)" : "") + (ended_ ? " (ended)" : "") +
         " buffered: " + buffered_.substr(0, 300);
}

void Conn::ShrinkReceiveBuffer() {
  int bytes = 1;
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void Conn::ShutdownWrite() {
  ::shutdown(fd_.Get(), SHUT_WR);
}

void Conn::Shutdown() {
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

void Conn::Reset() {
  if (fd_.Get() < 0) return;
  // Linger on with zero seconds makes the close drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

void Conn::Close() {
  fd_.Reset();
}

// True means try again, not that bytes came. Once ended_ is set no later call reads, while
// timedOut_ does not stop later calls and stays set even when one of them succeeds.
bool Conn::fill(int waitMs) {
  if (ended_ || fd_.Get() < 0) return false;
  if (!PollFor(fd_.Get(), POLLIN, waitMs)) {
    timedOut_ = true;
    return false;
  }
  char buf[8192];
  const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;  // poll again
  if (n <= 0) {
    ended_ = true;  // the end of the stream, or a reset
    return false;
  }
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace chess::testkit
