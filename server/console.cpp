#include "server/console.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/text.h"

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

void RunConsole(ConsoleReader& input, const ConsoleCommands& commands) {
  while (std::optional<std::string> line = input.readLine()) {
    const std::string_view command = TrimSpace(*line);
    if (command.empty()) continue;
    if (command == "q" || command == "quit") {
      commands.Quit();
      return;
    }
    if (command == "status") {
      commands.Status();
    } else if (command == "drain" && commands.Drain) {
      commands.Drain();
    } else {
      commands.Print("Unknown: " + std::string(command) + " (try 'status' or 'quit')\n");
    }
  }
  if (input.stopRequested()) commands.Quit();
}

void writeFully(int fd, std::string_view text) { WriteAll(fd, text); }

namespace {

// While lines keep coming the writer is not woken for each: it wakes by itself
// this often and writes what has gathered, so that a room's move costs no
// wake-up of another thread (two system calls and a context switch each) and a
// busy server writes its per-move lines a batch at a time. A tick that finds
// nothing puts it to sleep until the next line wakes it. Short enough to be "at
// once" to a person reading the console, and the most any line waits.
constexpr auto Tick = std::chrono::milliseconds(15);

// Queued text that wakes the writer before its tick, so that a burst is
// written well before it could fill the buffer.
constexpr std::size_t UrgentBytes = 16 * 1024;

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
  std::condition_variable room;  // posters and flush wait here for progress
  // What the writer sleeps on, outside the lock; ringing it wakes the writer.
  // A bare futex rather than a condition variable: a condition variable's wait
  // takes the mutex back as contended, so each of the writer's ticks would cost
  // a second system call (the wake-up at its next unlock) for nobody.
  std::atomic<std::uint32_t> bell{0};
  Batch queued;
  std::size_t inFlight = 0;   // bytes the writer is writing now
  std::uint64_t dropped = 0;  // since the last report
  std::atomic<std::uint64_t> droppedEver{0};  // read without the lock
  std::uint64_t posted = 0;   // lines accepted, ever
  std::uint64_t written = 0;  // lines written, ever
  bool idle = false;          // the writer sleeps until a line wakes it
  bool urgent = false;        // write before the tick: a burst, an operator's line, a flush
  bool stopping = false;
  bool finished = false;
  std::thread thread;

  bool fits(std::size_t bytes) const { return queued.text.size() + inFlight + bytes <= capacity; }
  void push(std::string_view line) {
    // Lines dropped since the last report are counted before this later line,
    // not after it: room can come back (a batch written) between a drop and
    // the writer's next look. The count may take the queue past its capacity
    // by its own length, once for each run of drops.
    if (dropped > 0) append(droppedLine(std::exchange(dropped, 0)));
    append(line);
  }
  void append(std::string_view line) {
    queued.text += line;
    queued.ends.push_back(queued.text.size());
    ++posted;
  }
  // Whether the writer must be woken now for what was just pushed: it sleeps,
  // or a burst cannot wait for its tick (`now`: nor may this line). Called
  // under the lock; the caller rings, best once it has let the lock go, so
  // that the writer does not wake only to wait for it.
  bool mustWake(bool now) {
    if (!idle && (urgent || !(now || queued.text.size() >= UrgentBytes))) return false;
    idle = false;
    urgent = urgent || now || queued.text.size() >= UrgentBytes;
    return true;
  }
  void ring() {
    bell.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, &bell, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Sleeps until a ring after `seen` was read from the bell (read under the
  // lock, so that no ring between is missed), or `limit` if it is not zero.
  // Returns early at times (a signal); callers look again.
  void sleep(std::uint32_t seen, std::chrono::milliseconds limit) {
    timespec wait{};
    wait.tv_sec = static_cast<std::time_t>(limit.count() / 1000);
    wait.tv_nsec = static_cast<long>(limit.count() % 1000) * 1'000'000;
    ::syscall(SYS_futex, &bell, FUTEX_WAIT_PRIVATE, seen, limit.count() > 0 ? &wait : nullptr,
              nullptr, 0);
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
  state_->ring();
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

std::uint64_t ConsoleWriter::droppedEver() const {
  return state_->droppedEver.load(std::memory_order_relaxed);
}

std::string ConsoleWriter::droppedLine(std::uint64_t count) {
  return "[!] " + std::to_string(count) + " console lines dropped: the output was not being read\n";
}

void ConsoleWriter::post(std::string_view lines) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');
    const std::size_t end = lf == std::string_view::npos ? lines.size() : lf + 1;
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end);
    if (!s.fits(line.size())) {
      ++s.dropped;
      s.droppedEver.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    s.push(line);
  }
  const bool wake = !s.queued.empty() && s.mustWake(false);
  lock.unlock();
  if (wake) s.ring();
}

void ConsoleWriter::postWaiting(std::string_view line) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // Room comes when the writer writes: it must not wait for its tick.
  if (!s.fits(line.size()) && s.mustWake(true)) s.ring();
  // A line longer than the whole buffer waits for an empty one.
  s.room.wait(lock, [&] { return s.fits(line.size()) || (s.queued.empty() && s.inFlight == 0); });
  s.push(line);
  // The operator's own lines (banner, status, shutdown) go out at once.
  const bool wake = s.mustWake(true);
  lock.unlock();
  if (wake) s.ring();
}

bool ConsoleWriter::flush(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.posted;
  if (s.written < target && s.mustWake(true)) s.ring();
  return s.room.wait_for(lock, limit, [&] { return s.written >= target; });
}

void ConsoleWriter::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  Batch mine;
  std::unique_lock lock(s.mutex);
  bool ticking = false;  // lines came lately: wake by the clock, not by a post
  for (;;) {
    // Asleep until a line comes, or until the tick while lines keep coming.
    const bool nothing = s.queued.empty() && s.dropped == 0;
    if (!s.stopping && !s.urgent && (ticking || nothing)) {
      s.idle = !ticking;
      const std::uint32_t seen = s.bell.load(std::memory_order_acquire);
      lock.unlock();
      s.sleep(seen, ticking ? Tick : std::chrono::milliseconds(0));
      lock.lock();
      s.idle = false;
    }
    s.urgent = false;
    if (s.queued.empty() && s.dropped == 0) {
      if (s.stopping) break;
      ticking = false;  // a quiet tick: sleep until a line comes
      continue;
    }
    ticking = true;
    // Every line queued now came before any line dropped since then (a later
    // line takes the count into the queue ahead of itself), so the count is
    // reported right after them.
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
