// Loopback socket waits for the network fuzz targets. libFuzzer watches for
// slow inputs with a SIGALRM every few seconds, installed without SA_RESTART,
// so any blocking call of the target's own thread may return EINTR: every wait
// here goes on after an interruption with the time that is left.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace chess::fuzz {

// Waits up to `ms` milliseconds for `events` on `fd`; true when they came.
inline bool pollFor(int fd, short events, int ms) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(ms);
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (n == 1) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Connects `fd` to 127.0.0.1:`port`, waiting at most `ms` milliseconds; 0 or
// the errno of the failure.
inline int connectLoopback(int fd, std::uint16_t port, int ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINTR) return errno;
  // An interrupted connect goes on in the background; its end shows as
  // writability, and its outcome in SO_ERROR.
  if (!pollFor(fd, POLLOUT, ms)) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace chess::fuzz
