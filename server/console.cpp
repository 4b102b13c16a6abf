#include "server/console.h"

#include <unistd.h>

#include <cerrno>

namespace chess {

std::optional<std::string> ConsoleReader::readLine() {
  for (;;) {
    const std::size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      if (lf + 1 > MaxConsoleLineBytes) {
        ended_ = true;
        buffer_.clear();
        scanned_ = 0;
        return std::nullopt;
      }
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = buffer_.size();
    // The line and its line feed must fit in MaxConsoleLineBytes.
    if (buffer_.size() >= MaxConsoleLineBytes) ended_ = true;
    if (ended_) {
      std::string last = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      if (last.empty() || last.size() >= MaxConsoleLineBytes) return std::nullopt;
      if (last.back() == '\r') last.pop_back();
      return last;
    }

    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of input, or an error: a pending last line still counts, but only
      // at the end of input proper.
      ended_ = true;
      if (n < 0) buffer_.clear();
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace chess
