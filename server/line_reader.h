// Reading protocol lines from a player's connection. Private to server/.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace chess {

// A line reader over one connection, for one task at a time. It takes nothing
// past the line feed of the line it returns: it looks at what has arrived
// first, then reads no more than that line, so whatever a peer sent after it
// stays in the connection for whoever reads next (the lobby reads Hello and
// the room goes on from the player's first lines as they were sent).
//
// It keeps only the part of a line that has arrived: an idle reader holds no
// buffer at all, which is what keeps a waiting connection small. It waits for
// the socket to become readable and only then reads, so no buffer is set aside
// while a client is silent.
//
// The connection must be in non-blocking mode (the lobby sets it on accept).
class LineReader {
 public:
  // The next line, without its line feed and untrimmed. Fails (nullopt) when the
  // stream ends (a last line without its line feed is dropped), on a network
  // error, when the connection is closed or its wait cancelled, or when a line
  // grows beyond MaxLineBytes before its line feed. After a failure every later
  // call fails at once without touching the socket again.
  asio::awaitable<std::optional<std::string>> readLine(asio::ip::tcp::socket& conn);

  // Whether the failure was a line past MaxLineBytes.
  bool tooLong() const { return tooLong_; }

 private:
  std::string partial_;  // the line so far, never with a line feed
  bool failed_ = false;
  bool tooLong_ = false;
};

}  // namespace chess
