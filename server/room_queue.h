// The room's bounded line queues and its one-shot end signal. Private to
// server/.
//
// Thread rules: everything here belongs to one room and must be used only from
// coroutines running on that room's strand (the executor given at construction).
// That is what makes the plain fields safe without a lock, and what makes the
// wake-up below free of lost notifications: a waiter checks the state and starts
// its wait within one handler, so no change can slip in between.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace chess {

// Wakes every task of a room that is waiting for a change in the room's queues
// or end signal, like a condition variable notified to all. It is a timer set to
// never expire: waiting is an async_wait, notifying cancels every pending wait.
// Waiters re-check their condition after every wake-up, so spurious wake-ups are
// harmless.
class RoomWakeup {
 public:
  explicit RoomWakeup(const asio::any_io_executor& strand);

  void notifyAll();
  // Returns after the next notifyAll (or at once if the wait cannot be set up).
  asio::awaitable<void> wait();

 private:
  asio::steady_timer timer_;
};

// One-shot signal: raised at most once; once raised it stays raised. Raising
// wakes every waiter of the room and runs the action set with onRaise.
class DoneSignal {
 public:
  explicit DoneSignal(RoomWakeup& wakeup) : wakeup_(wakeup) {}

  // Raises the signal; does nothing when it is raised already.
  void raise();
  bool raised() const { return raised_; }
  // Returns once the signal is raised.
  asio::awaitable<void> wait();
  // What else must happen the moment the room ends (the room cancels the
  // pending operations on its connections). Runs on the strand, once.
  void onRaise(std::function<void()> action) { onRaise_ = std::move(action); }

 private:
  RoomWakeup& wakeup_;
  bool raised_ = false;
  std::function<void()> onRaise_;
};

// What one wait on "a queue or the end signal" gave.
struct Receipt {
  enum Kind { Line, Closed, Done };
  Kind What = Done;
  std::string Text;  // the line, when What is Line

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// A queue of text lines with room for Capacity lines, one sender and one
// receiver. Only the sender closes it, after its last line; the receiver still
// gets every line left in a closed queue before it sees the close.
class LineQueue {
 public:
  static constexpr std::size_t Capacity = 4;

  explicit LineQueue(RoomWakeup& wakeup) : wakeup_(wakeup) {}

  // Hands `line` over, waiting while the queue is full. Returns true once the
  // line is queued; returns false, dropping the line, if `done` is raised before
  // or during the wait. The queue must not be closed.
  asio::awaitable<bool> send(std::string line, const DoneSignal& done);

  // Marks the end of the sender's lines and wakes the receiver. Once only.
  void close();

  // Waits, as one wait, for the first of: `done` raised (Done), a line in the
  // queue (Line), or the queue closed and empty (Closed). When `done` is raised,
  // Done wins even over queued lines: a room that must end plays nothing more.
  asio::awaitable<Receipt> receiveOrDone(const DoneSignal& done);

  // Takes the oldest line without waiting, if there is one.
  std::optional<std::string> tryReceive();

  bool closed() const { return closed_; }
  std::size_t size() const { return size_; }

 private:
  RoomWakeup& wakeup_;
  std::array<std::string, Capacity> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
};

// The three channels of one room, as the game loop and the two line forwarders
// share them. Construct on the room's strand and keep alive (shared) until all
// three tasks have ended.
struct RoomChannels {
  explicit RoomChannels(const asio::any_io_executor& strand)
      : wakeup(strand), whiteCh(wakeup), blackCh(wakeup), doneCh(wakeup), writeTimer(strand) {}

  RoomWakeup wakeup;
  LineQueue whiteCh;
  LineQueue blackCh;
  DoneSignal doneCh;

  // The game loop's watch over a write that waits for a player to read: the
  // deadline of the current wait, and a count of waits so that the timer of
  // an earlier wait that fires late is recognised and ignored.
  asio::steady_timer writeTimer;
  std::uint64_t writeWaits = 0;
};

}  // namespace chess
