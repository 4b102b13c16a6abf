#include "server/line_reader.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <cstring>

#include "protocol/protocol.h"
#include "server/async.h"

namespace chess {

namespace {

// Where every read of this thread lands before the bytes are appended to the
// reader's own buffer, so a reader grows only by what actually arrived.
thread_local std::array<char, 16 * 1024> scratch;

}  // namespace

asio::awaitable<std::optional<std::string>> LineReader::readLine(asio::ip::tcp::socket& conn) {
  if (failed_) co_return std::nullopt;
  for (;;) {
    // 1. Wait until bytes arrive.
    auto [waitError] = co_await conn.async_wait(asio::ip::tcp::socket::wait_read, asTuple);
    if (waitError) break;

    // 2. Look at what is there, then take no more than this line. Never more
    // than the line cap allows to be pending: what a peer sends beyond it stays
    // in the kernel, so a partial line costs at most MaxLineBytes of our memory
    // however fast it is sent.
    const std::size_t room = std::min(MaxLineBytes + 1 - partial_.size(), scratch.size());
    asio::error_code readError;
    const std::size_t seen = conn.receive(asio::buffer(scratch.data(), room),
                                          asio::socket_base::message_peek, readError);
    // (Only what was seen, when it holds no line feed: more may have come.)
    const void* lf = readError ? nullptr : std::memchr(scratch.data(), '\n', seen);
    const std::size_t want =
        lf == nullptr ? seen
                      : static_cast<std::size_t>(static_cast<const char*>(lf) - scratch.data()) + 1;
    // A peek that saw the end of the stream reads it again here, as 0.
    const std::size_t n =
        readError ? 0 : conn.read_some(asio::buffer(scratch.data(), want), readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again ||
        readError == asio::error::interrupted) {
      continue;  // woken without data after all
    }
    if (readError || n == 0) break;  // end of stream or a failed connection

    // Grown once to the cap if needed, never by doubling past it.
    if (partial_.size() + n > partial_.capacity()) {
      partial_.reserve(
          std::max(partial_.size() + n, std::min(2 * partial_.capacity(), MaxLineBytes + 1)));
    }
    partial_.append(scratch.data(), n);
    // What was read holds a line feed only as its last byte.
    if (partial_.back() == '\n') {
      partial_.pop_back();
      // The line takes the memory along, so an idle reader costs nothing.
      std::string line;
      line.swap(partial_);
      co_return line;
    }
    if (partial_.size() > MaxLineBytes) {
      tooLong_ = true;
      break;
    }
  }
  failed_ = true;
  std::string().swap(partial_);
  co_return std::nullopt;
}

}  // namespace chess
