/*
 * Drops what each call took from the front of the text until none is left, so an empty text
 * succeeds without a system call.
 */
#include "base/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace chess {

bool WriteAll(int fd, std::string_view text, Sink sink) {
  while (!text.empty()) {
    ssize_t n = sink == Sink::File ? ::write(fd, text.data(), text.size())
                                   : ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // Kept for later passes too, so ENOTSOCK costs one failed send.
    if (n < 0 && errno == ENOTSOCK && sink == Sink::Either) {
      sink = Sink::File;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace chess
