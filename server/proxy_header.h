// The PROXY protocol header (versions 1 and 2) that a load balancer such as
// HAProxy sends first on every connection it opens to a node, naming the
// client it stands for. Private to server/.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace chess {

// The most a header may take: a version 1 line is at most 107 bytes; a version
// 2 header is 16 bytes and its addresses (36 for IPv6) plus any extensions the
// balancer adds, which are skipped. Anything longer is refused, so a peer
// cannot make the server buffer without bound before its first line.
inline constexpr std::size_t MaxProxyHeaderBytes = 512;

// What the first bytes of a connection say.
struct ProxyHeader {
  enum class State { Incomplete, Complete, Invalid };
  State What = State::Incomplete;
  std::size_t Length = 0;  // the header's bytes, when Complete
  // The client's address when the header names a TCP client; none for a
  // balancer's own connection (version 2 LOCAL, version 1 UNKNOWN) and for
  // other families, where the connection's own peer stands.
  std::optional<asio::ip::tcp::endpoint> Source;
  // Set by readProxyHeader: the peer closed or was cut off before sending a
  // single byte (a probe of the port, not a misconfigured balancer).
  bool NothingSent = false;
};

// Reads `data`, the first bytes of a connection: Complete with the header's
// length when it starts with a whole valid header (bytes after it are the
// client's own), Incomplete when it is a valid beginning of one (every byte of
// it then belongs to the header), Invalid otherwise.
ProxyHeader parseProxyHeader(std::string_view data);

// Takes the header off `conn` (non-blocking), never a byte beyond it, so the
// client's first line stays in the connection. Invalid when the peer sends
// something else, closes, or the wait is cancelled (the Hello deadline).
asio::awaitable<ProxyHeader> readProxyHeader(asio::ip::tcp::socket& conn);

}  // namespace chess
