#include "server/console.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace chess {

std::optional<std::string> ConsoleReader::readLine() {
  if (ended_) return std::nullopt;
  ReadResult r = reader_.ReadLine();
  if (r.Status == ReadStatus::Line) {
    r.Text.pop_back();  // the line feed
  } else {
    // The end (or an over-long line, which ends the console for good); a last
    // line without its line feed still counts, unless a signal cut it short.
    ended_ = true;
    if (r.Status == ReadStatus::TooLong || reader_.stopped() || r.Text.empty()) {
      return std::nullopt;
    }
  }
  if (!r.Text.empty() && r.Text.back() == '\r') r.Text.pop_back();
  return std::move(r.Text);
}

void writeFully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// How long the writer lets lines gather after the first one wakes it, so that a
// busy server writes its per-move lines a batch at a time rather than one
// system call (and one wake-up) each; short enough to be "at once" to a person.
constexpr auto GatherTime = std::chrono::milliseconds(2);

// The most a written batch's buffer keeps for the next one.
constexpr std::size_t KeptBatchBytes = 16 * 1024;

}  // namespace

// Lines waiting to be written, kept in one text with the end of each line, so
// that posting a line allocates nothing once the buffers have grown.
struct ConsoleWriter::Batch {
  std::string text;
  std::vector<std::size_t> ends;

  bool empty() const { return ends.empty(); }
  void clear() {
    text.clear();
    ends.clear();
  }
};

struct ConsoleWriter::State {
  std::function<void(std::string_view)> sink;
  bool batching = false;
  std::size_t capacity = 0;

  std::mutex mutex;
  std::condition_variable work;  // the writer waits here for lines
  std::condition_variable room;  // posters and flush wait here for progress
  Batch queued;
  std::size_t inFlight = 0;   // bytes the writer is writing now
  std::uint64_t dropped = 0;  // since the last report
  std::uint64_t posted = 0;   // lines accepted, ever
  std::uint64_t written = 0;  // lines written, ever
  bool idle = false;          // the writer waits for work and must be woken
  bool stopping = false;
  bool finished = false;
  std::thread thread;

  bool fits(std::size_t bytes) const { return queued.text.size() + inFlight + bytes <= capacity; }
  void push(std::string_view line) {
    queued.text += line;
    queued.ends.push_back(queued.text.size());
    ++posted;
    if (idle) {
      idle = false;
      work.notify_one();
    }
  }
};

ConsoleWriter::ConsoleWriter(std::function<void(std::string_view)> sink, bool batching,
                             std::size_t capacityBytes)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->batching = batching;
  state_->capacity = capacityBytes;
  state_->thread = std::thread(run, state_);
}

ConsoleWriter::~ConsoleWriter() {
  flush(std::chrono::seconds(1));
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  // A writer stuck on an output nobody reads must not hold the process: it is
  // left alone with its own reference to the state.
  const bool done =
      state_->room.wait_for(lock, std::chrono::milliseconds(100), [&] { return state_->finished; });
  lock.unlock();
  if (done) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

std::string ConsoleWriter::droppedLine(std::uint64_t count) {
  return "[!] " + std::to_string(count) + " console lines dropped: the output was not being read\n";
}

void ConsoleWriter::post(std::string_view lines) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');
    const std::size_t end = lf == std::string_view::npos ? lines.size() : lf + 1;
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end);
    if (!s.fits(line.size())) {
      ++s.dropped;
      continue;
    }
    s.push(line);
  }
}

void ConsoleWriter::postWaiting(std::string_view line) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // A line longer than the whole buffer waits for an empty one.
  s.room.wait(lock, [&] { return s.fits(line.size()) || (s.queued.empty() && s.inFlight == 0); });
  s.push(line);
}

bool ConsoleWriter::flush(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.posted;
  if (s.idle && !s.queued.empty()) {
    s.idle = false;
    s.work.notify_one();
  }
  return s.room.wait_for(lock, limit, [&] { return s.written >= target; });
}

void ConsoleWriter::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  Batch mine;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.idle = true;
    s.work.wait(lock, [&] { return !s.queued.empty() || s.dropped > 0 || s.stopping; });
    s.idle = false;
    if (s.queued.empty() && s.dropped == 0) break;
    if (!s.stopping) s.work.wait_for(lock, GatherTime, [&] { return s.stopping; });
    // Every line queued now came before any line dropped since the last batch,
    // so the count is reported right after them.
    std::swap(mine, s.queued);
    const std::uint64_t dropped = std::exchange(s.dropped, 0);
    s.inFlight = mine.text.size();
    lock.unlock();

    if (s.batching) {
      if (!mine.empty()) s.sink(mine.text);
    } else {
      std::size_t begin = 0;
      for (std::size_t end : mine.ends) {
        s.sink(std::string_view(mine.text).substr(begin, end - begin));
        begin = end;
      }
    }
    if (dropped > 0) s.sink(droppedLine(dropped));

    lock.lock();
    s.inFlight = 0;
    s.written += mine.ends.size();
    // A burst's buffers go back once written; ordinary batches keep theirs.
    if (mine.text.capacity() > KeptBatchBytes) {
      mine = Batch{};
    } else {
      mine.clear();
    }
    s.room.notify_all();
  }
  s.finished = true;
  s.room.notify_all();
}

}  // namespace chess
