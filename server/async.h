// Small helpers shared by the server's coroutines. Private to server/.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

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

}  // namespace chess
