// Opening the server's listener from an address text, and naming a peer.
// Private to server/.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.h"

namespace chess {

// An address text taken apart: the host (empty for every local interface, no
// brackets) and the port (0 lets the system pick).
struct ListenAddress {
  std::string Host;
  std::uint16_t Port = 0;

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// Parses "host:port", ":port", "[v6-host]:port" and the empty text (every
// interface, any port). Fails with a one-line reason for a missing port, a port
// that is not a decimal number from 0 to 65535, a v6 host without brackets or
// unbalanced brackets. Hosts are not looked up here.
Expected<ListenAddress> parseListenAddress(std::string_view addr);

// Opens, binds and listens `listener` on `addr`. An empty host listens on every
// local interface, IPv6 and IPv4 together when the system has IPv6, else IPv4
// alone; a name is looked up and the first address (IPv4 preferred) is used.
// Returns the reason (without the address) on failure, leaving `listener` closed.
std::optional<Error> openListener(asio::ip::tcp::acceptor& listener, const std::string& addr);

// The peer's address as text, "host:port", with an IPv6 host in brackets and an
// IPv4 peer of a dual-stack listener shown as plain IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& peer);

}  // namespace chess
