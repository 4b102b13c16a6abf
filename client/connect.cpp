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
                               std::to_string(hp.Value.Port).c_str(), &hints, &found);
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
