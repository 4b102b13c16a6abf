#include "client/connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace chess::client {

namespace {

Expected<HostPort> fail(std::string message) {
  return {{}, Error{std::move(message)}};
}

// getaddrinfo would take " 80" or "99999" (which it wraps round to another
// port), so the port is checked here first.
bool validPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// connect(2) that survives a signal: an interrupted connect goes on in the
// background, so wait for it and collect its outcome. Returns 0 or an errno.
int connectSocket(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR) return errno;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return errno;
    return err;
  }
}

}  // namespace

Expected<HostPort> SplitHostPort(std::string_view addr) {
  HostPort hp;
  std::string_view rest;
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    hp.Host = std::string(addr.substr(1, close - 1));
    rest = addr.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest.front() != ':') return fail("unexpected text after ']' in address");
    rest.remove_prefix(1);
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    if (addr.substr(0, colon).find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
    hp.Host = std::string(addr.substr(0, colon));
    rest = addr.substr(colon + 1);
  }
  if (rest.empty()) return fail("missing port in address");
  if (!validPort(rest)) return fail("invalid port: " + std::string(rest));
  hp.Port = std::string(rest);
  return {std::move(hp), std::nullopt};
}

Expected<int> DialTcp(std::string_view addr) {
  const Expected<HostPort> hp = SplitHostPort(addr);
  if (!hp.ok()) return {-1, hp.Err};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A null host makes getaddrinfo return the loopback addresses, which is what
  // ":port" means for a client.
  const int rc = ::getaddrinfo(hp.Value.Host.empty() ? nullptr : hp.Value.Host.c_str(),
                               hp.Value.Port.c_str(), &hints, &found);
  if (rc != 0) {
    const char* message = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return {-1, Error{message}};
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  std::string lastError = "no address found";
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    if (const int err = connectSocket(fd, ai->ai_addr, ai->ai_addrlen); err != 0) {
      lastError = std::strerror(err);
      ::close(fd);
      continue;
    }
    // Moves are single short lines: send each at once instead of letting
    // Nagle's algorithm hold it back for an acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {fd, std::nullopt};
  }
  return {-1, Error{lastError}};
}

}  // namespace chess::client
