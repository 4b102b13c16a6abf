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
// The lobby reads the Hello line leaving the rest in the connection, so that a
// player's early lines reach the room's reader as they were sent.
//
// The connection must be in non-blocking mode (the lobby sets it on accept).
class LineReader {
 public:
  // What a read takes from the connection beyond the line it returns.
  enum class Leave {
    Nothing,                 // whatever has arrived, kept for the next lines
    TheRestInTheConnection,  // nothing past the line's line feed (a peek first)
  };

  explicit LineReader(Leave leave = Leave::Nothing);

  // The next line, without its line feed and untrimmed. Fails (nullopt) when the
  // stream ends (a last line without its line feed is dropped), on a network
  // error, when the connection is closed or its wait cancelled, or when a line
  // grows beyond MaxLineBytes before its line feed. After a failure every later
  // call fails at once without touching the socket again.
  asio::awaitable<std::optional<std::string>> readLine(asio::ip::tcp::socket& conn);

  // Whether the failure was a line past MaxLineBytes.
  bool tooLong() const { return tooLong_; }

 private:
  std::string buffer_;  // unreturned bytes start at start_
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // buffer_[start_, scanned_) holds no line feed
  bool failed_ = false;
  bool leaveTheRest_ = false;
  bool tooLong_ = false;
};

}  // namespace chess
