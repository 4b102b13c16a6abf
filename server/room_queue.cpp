/*
 * Passes text lines from a sender to a receiver through a fixed ring. Sends, receives, closing and
 * the end signal share one timer: a change cancels its pending waits, and woken coroutines loop to
 * test their own condition again. State must therefore change before notifyAll is called.
 */
#include "server/room_queue.h"

#include <cassert>
#include <utility>

#include "server/async.h"

namespace chess {

RoomWakeup::RoomWakeup(const asio::any_io_executor& strand)
    : timer_(strand, asio::steady_timer::time_point::max()) {}

void RoomWakeup::notifyAll() {
  timer_.cancel();
}

asio::awaitable<void> RoomWakeup::wait() {
  // The wait only ever ends by cancellation; the error code says nothing more.
  auto [ec] = co_await timer_.async_wait(asTuple);
  (void)ec;
}

void DoneSignal::raise() {
  if (raised_) return;
  raised_ = true;
  wakeup_.notifyAll();
  // The member is emptied and raised_ set before the action runs, so an action that calls raise
  // again returns at the top.
  if (onRaise_) std::exchange(onRaise_, nullptr)();
}

asio::awaitable<void> DoneSignal::wait() {
  while (!raised_) co_await wakeup_.wait();
}

asio::awaitable<bool> LineQueue::send(std::string line, const DoneSignal& done) {
  assert(!closed_);
  for (;;) {
    if (done.raised()) co_return false;
    if (size_ < Capacity) {
      // With head_ 3 and size_ 2, slots 3 and 0 are taken and the line goes to (3 + 2) % 4 = 1.
      ring_[(head_ + size_) % Capacity] = std::move(line);
      ++size_;
      wakeup_.notifyAll();
      co_return true;
    }
    co_await wakeup_.wait();
  }
}

void LineQueue::close() {
  assert(!closed_);
  closed_ = true;
  wakeup_.notifyAll();
}

std::optional<std::string> LineQueue::tryReceive() {
  if (size_ == 0) return std::nullopt;
  std::string line = std::move(ring_[head_]);
  ring_[head_] = std::string();  // give back a long line's memory now
  head_ = (head_ + 1) % Capacity;
  --size_;
  wakeup_.notifyAll();  // a sender may be waiting for room
  return line;
}

asio::awaitable<Receipt> LineQueue::receiveOrDone(const DoneSignal& done) {
  for (;;) {
    if (done.raised()) co_return Receipt{Receipt::Done, {}};
    if (auto line = tryReceive()) co_return Receipt{Receipt::Line, std::move(*line)};
    // Reached only with the queue empty; closed_ is never reset, so later calls need no wait
    // either.
    if (closed_) co_return Receipt{Receipt::Closed, {}};
    co_await wakeup_.wait();
  }
}

}  // namespace chess
