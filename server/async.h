// Small helpers shared by the server's coroutines. Private to server/.
#pragma once

#include <poll.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// g++ 12 under the sanitizers warns that a coroutine's frame is freed by a
// mismatched operator delete (seen on relayTo under the address sanitizer and on
// the lobby's coroutine under the thread sanitizer): Asio's frame allocator
// defines both halves, and the warning is known to be false for coroutine
// frames. Every file of the server that writes coroutines includes this header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace chess {

// Completion token for every awaited operation of the server: the error comes
// back as the first element of a tuple, never as an exception, so a disconnect
// is ordinary control flow inside a coroutine.
inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Completion handler for co_spawn. The server's coroutines report every network
// failure as a value, so an exception reaching here is a broken invariant (or
// memory exhaustion): let it end the process instead of leaving a room half
// dead, which is what asio::detached would do.
inline void failLoudly(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// The lobby's writes are the first few hundred bytes ever written to a
// connection (greeting, refusal or WAITING, one MATCHED line, the opening
// board), far less than the smallest kernel send buffer, so on a non-blocking
// socket this write completes at once. That is what lets the lobby write while
// holding RoomMutex, which orders WAITING before a later MATCHED on the wire.
// Failures are not looked at: a peer that has gone is noticed by its reader.
inline void writeNow(asio::ip::tcp::socket& conn, std::string_view text) {
  asio::error_code ignored;
  asio::write(conn, asio::buffer(text), ignored);
}

inline void closeQuietly(asio::ip::tcp::socket& conn) {
  asio::error_code ignored;
  conn.close(ignored);
}

// Whether the peer of a connection that nobody reads has gone: its end of
// stream (even behind lines it sent first), a reset or an error, seen without
// waiting and without taking a byte from the stream.
inline bool hasEnded(asio::ip::tcp::socket& conn) {
  pollfd p{conn.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A time limit over the awaited operations of one socket: when it passes while
// the socket is watched, the socket's pending operations are cancelled and
// fail with operation_aborted, as a read fails when its peer has gone. The
// limit counts from construction and is not moved by watching again, so one
// Deadline can cover several steps (a PROXY header, then the Hello line).
//
// Use it on the strand of the coroutine that awaits the socket's operations,
// and settle() as soon as the operation watched has completed: the timer's
// handler may already be queued when the operation wins the race, and the flag
// tells it to leave the socket alone. Settling (or destroying the Deadline)
// guarantees that the socket is never touched afterwards, so the socket may
// then be moved or closed.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit)
      : timer_(executor, limit) {}
  ~Deadline() { settle(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Watches `conn` until settle(); `conn` must outlive the watch.
  template <class Socket>
  void watch(Socket& conn) {
    settle();
    settled_ = std::make_shared<bool>(false);
    timer_.async_wait([&conn, settled = settled_](const asio::error_code& ec) {
      if (ec || *settled) return;
      asio::error_code ignored;
      conn.cancel(ignored);
    });
  }
  void settle() {
    if (!settled_) return;
    *settled_ = true;
    settled_.reset();
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> settled_;
};

// Work that must wait until a lock has been let go: starting a room or a relay
// takes locks of its own, and a room that ends at once takes the lobby's lock
// on its own thread.
using After = std::vector<std::function<void()>>;

// Runs `decide(after)` with `mutex` held, then, once it is let go, every job
// that `decide` left in `after`, in order.
template <class Mutex, class Decide>
void lockThenRunAfter(Mutex& mutex, Decide&& decide) {
  After after;
  {
    std::lock_guard lock(mutex);
    decide(after);
  }
  for (auto& job : after) job();
}

}  // namespace chess
