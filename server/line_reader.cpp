#include "server/line_reader.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <cstring>
#include <utility>

#include "protocol/protocol.h"
#include "server/async.h"

namespace chess {

namespace {

// Where every read of this thread lands before the bytes are appended to the
// reader's own buffer, so a reader grows only by what actually arrived.
thread_local std::array<char, 16 * 1024> scratch;

}  // namespace

LineReader::LineReader(Leave leave) : leaveTheRest_(leave == Leave::TheRestInTheConnection) {}

asio::awaitable<std::optional<std::string>> LineReader::readLine(asio::ip::tcp::socket& conn) {
  for (;;) {
    if (failed_) co_return std::nullopt;

    // 1. A whole line already buffered?
    const std::size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      if (lf - start_ > MaxLineBytes) {
        tooLong_ = true;
        break;
      }
      std::string line = buffer_.substr(start_, lf - start_);
      start_ = scanned_ = lf + 1;
      if (start_ == buffer_.size()) {
        // Drained: let go of the memory, so an idle reader costs nothing.
        std::string().swap(buffer_);
        start_ = scanned_ = 0;
      }
      co_return line;
    }
    scanned_ = buffer_.size();
    if (scanned_ - start_ > MaxLineBytes) {
      tooLong_ = true;
      break;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }

    // 2. Wait until bytes arrive, then take what is there.
    auto [waitError] = co_await conn.async_wait(asio::ip::tcp::socket::wait_read, asTuple);
    if (waitError) break;
    // Never more than the line cap allows to be pending: what a peer sends
    // beyond it stays in the kernel, so a partial line costs at most
    // MaxLineBytes of our memory however fast it is sent.
    std::size_t want = std::min(MaxLineBytes + 1 - (buffer_.size() - start_), scratch.size());
    asio::error_code readError;
    if (leaveTheRest_) {
      // Look first, then take no more than this line: what follows its line
      // feed stays in the connection for whoever reads next.
      const std::size_t seen = conn.receive(asio::buffer(scratch.data(), want),
                                            asio::socket_base::message_peek, readError);
      // (Only what was seen, when it holds no line feed: more may have come.)
      const void* lf = readError ? nullptr : std::memchr(scratch.data(), '\n', seen);
      want = lf == nullptr
                 ? seen
                 : static_cast<std::size_t>(static_cast<const char*>(lf) - scratch.data()) + 1;
    }
    // A peek that saw the end of the stream reads it again here, as 0.
    const std::size_t n =
        readError ? 0 : conn.read_some(asio::buffer(scratch.data(), want), readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again ||
        readError == asio::error::interrupted) {
      continue;  // woken without data after all
    }
    if (readError || n == 0) break;  // end of stream or a failed connection
    // Grown once to the cap if needed, never by doubling past it.
    if (buffer_.size() + n > buffer_.capacity()) {
      buffer_.reserve(
          std::max(buffer_.size() + n, std::min(2 * buffer_.capacity(), MaxLineBytes + 1)));
    }
    buffer_.append(scratch.data(), n);
  }
  failed_ = true;
  std::string().swap(buffer_);
  start_ = scanned_ = 0;
  co_return std::nullopt;
}

}  // namespace chess
