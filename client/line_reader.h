// A buffered reader of newline-terminated lines from a file descriptor, used by
// the client for both the server connection and the console. Private to the
// client, hence its own namespace: the server has a line reader of its own.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace chess::client {

// How a ReadLine call ended.
enum class ReadStatus {
  Line,     // a whole line, its line feed included
  End,      // end of input or a read error; Text holds the partial line, if any
  TooLong,  // the line outgrew the limit before its line feed; Text is empty
};

struct ReadResult {
  ReadStatus Status = ReadStatus::End;
  std::string Text;
};

// Reads lines from `fd` through a 4096-byte buffer. The reader does not own the
// descriptor. A line is kept in memory only up to `maxLine` bytes (line feed
// excluded): a longer one stops the read with TooLong and leaves the rest of the
// line unread, so that no peer can make the reader grow without bound. Once End
// has been returned every later call returns End with an empty text.
// One thread at a time.
class LineReader {
 public:
  LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {}

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Blocks until a line feed, the end of input, or the limit is reached.
  ReadResult ReadLine();

  // Skips what is left of a line that ReadLine reported as TooLong, through its
  // line feed. Returns false when the input ended first.
  bool DiscardRestOfLine();

 private:
  // Refills the buffer once it has been consumed; false at the end of input.
  bool fill();

  int fd_;
  std::size_t maxLine_;
  std::array<char, 4096> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace chess::client
