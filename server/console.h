// The operator console's input: blocking line reads. Private to server/.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace chess {

// The longest console line, line feed included; a longer one ends the console.
inline constexpr std::size_t MaxConsoleLineBytes = 64 * 1024;

// Reads lines from a file descriptor (standard input by default), blocking the
// calling thread. Not shared: one thread reads.
class ConsoleReader {
 public:
  explicit ConsoleReader(int fd) : fd_(fd) {}

  // The next line without its line feed and without a carriage return just
  // before it. A last line without a line feed still counts. Returns nullopt at
  // the end of input, on a read error, and when a line reaches
  // MaxConsoleLineBytes before its line feed (then for good: the rest of such
  // input is never looked at).
  std::optional<std::string> readLine();

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // buffer_[0, scanned_) holds no line feed
  bool ended_ = false;
};

}  // namespace chess
