// Opening the server's listener from an address text, and naming a peer.
// Private to server/.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/address.h"

namespace chess {

// Opens, binds and listens `listener` on `addr` ("host:port", ":port",
// "[v6-host]:port", or empty for every interface and any port; the address
// rules and messages are SplitHostPort's). An empty host listens on every
// local interface, IPv6 and IPv4 together when the system has IPv6, else IPv4
// alone; a name is looked up and the first address (IPv4 preferred) is used.
// Returns the reason (without the address) on failure, leaving `listener` closed.
std::optional<Error> openListener(asio::ip::tcp::acceptor& listener, const std::string& addr);

// `addr` as typed, with the port the listener took in place of a port that
// let the system choose (0, an empty port, or the empty address): ":0" with
// port 43125 bound is ":43125". Any other address comes back unchanged.
std::string withBoundPort(const std::string& addr, std::uint16_t bound);

// The peer's address as text, "host:port", with an IPv6 host in brackets and an
// IPv4 peer of a dual-stack listener shown as plain IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& peer);

}  // namespace chess
