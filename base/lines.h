// Reading newline-terminated lines from a file descriptor: the blocking reader
// the client uses for the server connection and the console and the server for
// its operator console, and the splitter for a reader that polls several
// descriptors at once.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace chess {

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
// `stopFd`, when not -1, is watched beside `fd`: once it is readable the input
// counts as ended (End, with stopped() true), however much `fd` still holds;
// the server's console learns of termination signals that way.
// One thread at a time.
class BlockingLineReader {
 public:
  BlockingLineReader(int fd, std::size_t maxLine, int stopFd = -1)
      : fd_(fd), stopFd_(stopFd), maxLine_(maxLine) {}

  BlockingLineReader(const BlockingLineReader&) = delete;
  BlockingLineReader& operator=(const BlockingLineReader&) = delete;

  // Blocks until a line feed, the end of input, or the limit is reached.
  ReadResult ReadLine();

  // Skips what is left of a line that ReadLine reported as TooLong, through its
  // line feed. Returns false when the input ended first.
  bool DiscardRestOfLine();

  bool stopped() const { return stopped_; }

 private:
  // Refills the buffer once it has been consumed; false at the end of input.
  bool fill();

  // Waits until `fd` or the stop descriptor is readable; false on stop.
  bool waitForInput();

  int fd_;
  int stopFd_;
  std::size_t maxLine_;
  std::array<char, 4096> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

// Cuts bytes that arrive in pieces into lines, for a reader that waits on
// several descriptors at once and so must never block on one: the caller reads
// what poll says is there and appends it. The same limit as BlockingLineReader: a line
// longer than `maxLine` bytes (line feed excluded) is reported once as TooLong
// and the rest of it, through its line feed, is skipped; so the splitter never
// holds more than `maxLine` bytes plus the last piece appended. One thread at a
// time.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine) : maxLine_(maxLine) {}

  void Append(std::string_view bytes) { buf_.append(bytes); }

  // The next whole line (Line, with its line feed) or TooLong; nothing while
  // no whole line is buffered. End is never returned: the caller knows when
  // its descriptor ended, and then takes Rest().
  std::optional<ReadResult> Next();

  // The unfinished line buffered so far, which is then forgotten: what the
  // end of the input leaves. Empty while a too-long line is being skipped.
  std::string Rest();

 private:
  std::size_t maxLine_;
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace chess
