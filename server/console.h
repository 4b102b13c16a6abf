// The operator console: blocking line reads from its input, and the writer that
// puts every console line on its output. Private to server/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/lines.h"

namespace chess {

// The longest console line, line feed included; a longer one ends the console.
inline constexpr std::size_t MaxConsoleLineBytes = 64 * 1024;

// Reads the operator's lines from a file descriptor (standard input by
// default), blocking the calling thread: the program's blocking line reader
// with the console's rules on top. Not shared: one thread reads.
class ConsoleReader {
 public:
  // `stopFd`, when not -1, is watched beside the input: once it is readable,
  // readLine returns nullopt and stopRequested() is true (the server's signals
  // arrive that way). The reader owns neither descriptor.
  explicit ConsoleReader(int fd, int stopFd = -1) : reader_(fd, MaxConsoleLineBytes - 1, stopFd) {}

  // The next line without its line feed and without a carriage return just
  // before it. A last line without a line feed still counts. Returns nullopt at
  // the end of input, on a read error, when a line reaches MaxConsoleLineBytes
  // before its line feed (then for good: the rest of such input is never looked
  // at), and when the stop descriptor becomes readable.
  std::optional<std::string> readLine();

  bool stopRequested() const { return reader_.stopped(); }

 private:
  BlockingLineReader reader_;
  bool ended_ = false;
};

// The operator's words and what each does; all run on the console's thread.
// Drain is empty where the word is unknown (it is a fleet node's).
struct ConsoleCommands {
  std::function<void()> Quit;                   // quit, q, or a stop request
  std::function<void()> Status;                 // status
  std::function<void()> Drain;                  // drain
  std::function<void(std::string_view)> Print;  // the console's answer to an unknown word
};

// The operator console: reads `input`'s lines, trimmed, and runs each word's
// command until quit (or q) has run. A stop request (a termination signal)
// runs Quit too; the end of input, or a read that fails, returns without it,
// and the caller stops what still runs. Blank lines are skipped.
void RunConsole(ConsoleReader& input, const ConsoleCommands& commands);

// Puts console lines on the console's output from a thread of its own, so that
// an output nobody reads (a paused terminal, a full pipe) never stalls the task
// that printed: the rooms, the lobby and the accept loop only ever append to a
// bounded buffer. Lines are written whole and in the order they were posted,
// within a tick (15 ms) of their posting while the output takes them: while
// lines keep coming the writer wakes by the clock, not for each line.
// When the buffer is full, post drops the line and counts it; once the writer
// has caught up it reports the count in one line of its own.
//
// Thread rules: post, postWaiting and flush may be called from any thread.
class ConsoleWriter {
 public:
  // `sink` receives every line (and batches of whole lines when `batching`),
  // one call at a time, on the writer's thread. `capacityBytes` bounds the
  // text waiting to be written.
  ConsoleWriter(std::function<void(std::string_view)> sink, bool batching,
                std::size_t capacityBytes);
  // Writes what is queued, waiting at most one second for an output that does
  // not drain; then the writer is left to finish or block on its own.
  ~ConsoleWriter();

  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues whole lines (one, or a batch of them in one text) without ever
  // waiting; drops each line that does not fit.
  void post(std::string_view lines);
  // Queues one whole line, waiting for room as long as it takes: for the
  // operator's own lines (banner, status, shutdown), which must not be lost.
  void postWaiting(std::string_view line);
  // Waits until everything posted so far has been written, or `limit` passed.
  // True when it was all written.
  bool flush(std::chrono::milliseconds limit);

  // Lines dropped since the writer was made; from any thread.
  std::uint64_t droppedEver() const;

  // The line that reports `count` dropped lines.
  static std::string droppedLine(std::uint64_t count);

 private:
  struct Batch;
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// Writes all of `text` to `fd`, resuming after interruptions; gives up on
// another error. One call per line keeps lines whole.
void writeFully(int fd, std::string_view text);

}  // namespace chess
