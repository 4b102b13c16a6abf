// Reading protocol lines from a player's connection. Private to server/.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>

namespace chess {

// A line reader over one connection, for one task at a time. It keeps only the
// bytes read and not yet returned: an idle reader holds no buffer at all, which
// is what keeps a waiting connection small. It waits for the socket to become
// readable and only then reads what has arrived, so no buffer is set aside while
// a client is silent.
//
// The connection must be in non-blocking mode (the lobby sets it on accept).
class LineReader {
 public:
  // `unread`: bytes an earlier reader of the same connection took in but did not
  // return; they come first.
  explicit LineReader(std::string unread = {});

  // The next line, without its line feed and untrimmed. Fails (nullopt) when the
  // stream ends (a last line without its line feed is dropped), on a network
  // error, when the connection is closed under the wait, or when a line grows
  // beyond MaxLineBytes before its line feed. After a failure every later call
  // fails at once without touching the socket again.
  asio::awaitable<std::optional<std::string>> readLine(asio::ip::tcp::socket& conn);

  // Hands over the bytes read but not yet returned as lines, leaving none.
  std::string takeUnread();

 private:
  std::string buffer_;  // unreturned bytes start at start_
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // buffer_[start_, scanned_) holds no line feed
  bool failed_ = false;
};

}  // namespace chess
