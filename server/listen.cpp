/*
 * Turns an address text into a listening socket, and addresses back into text for display. Opening
 * runs from parsing, through the choice of a single endpoint, to one open-and-bind sequence,
 * repeated over IPv4 when the every-interface IPv6 attempt fails with one of a few chosen errors.
 * The text functions touch no socket; the one that fills in the bound port parses by the same
 * rules as the opener, so both agree on which addresses leave the port open.
 */
#include "server/listen.h"

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <cerrno>

namespace chess {

std::optional<Error> openListener(asio::ip::tcp::acceptor& listener, const std::string& addr) {
  using asio::ip::tcp;
  // The empty address listens on every interface, on a port the system picks.
  Expected<HostPort> parsed =
      addr.empty() ? Expected<HostPort>{} : SplitHostPort(addr, EmptyPort::Any);
  if (!parsed.ok()) return parsed.Err;
  const HostPort& where = parsed.Value;

  // 1. The endpoint: every interface, an address literal, or a looked-up name.
  tcp::endpoint endpoint;
  asio::error_code ec;
  if (where.Host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), where.Port);
  } else {
    // A parse failure here is no error yet: it means the host is a name, and the lookup below
    // overwrites ec.
    const asio::ip::address literal = asio::ip::make_address(where.Host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(literal, where.Port);
    } else {
      tcp::resolver resolver(listener.get_executor());
      const auto results =
          resolver.resolve(where.Host, std::to_string(where.Port),
                           tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec) return Error{ec.message()};
      if (results.empty()) return Error{"no address for " + where.Host};
      endpoint = results.begin()->endpoint();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          endpoint = entry.endpoint();
          break;
        }
      }
    }
  }

  // 2. Open and bind. Every interface means one dual-stack IPv6 socket that also
  // takes IPv4, or plain IPv4 where the system has no IPv6.
  auto bindTo = [&](const tcp::endpoint& at, bool dualStack) -> asio::error_code {
    asio::error_code error;
    listener.open(at.protocol(), error);
    if (error) return error;
    // Both options have to be set before the bind, and each step runs only while the ones before
    // it succeeded.
    if (dualStack) listener.set_option(asio::ip::v6_only(false), error);
    if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(at, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      asio::error_code ignored;
      // A separate code keeps the reason for the failure, and the close lets the IPv4 attempt open
      // the same acceptor again.
      listener.close(ignored);
    }
    return error;
  };
  ec = bindTo(endpoint, where.Host.empty());
  // A port in use is not among these errors, so it is reported rather than retried.
  if (ec && where.Host.empty() &&
      (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
       ec == asio::error::invalid_argument)) {
    ec = bindTo(tcp::endpoint(tcp::v4(), where.Port), false);
  }
  if (ec) return Error{ec.message()};
  return std::nullopt;
}

std::string withBoundPort(const std::string& addr, std::uint16_t bound) {
  if (!addr.empty()) {
    const Expected<HostPort> parsed = SplitHostPort(addr, EmptyPort::Any);
    if (!parsed.ok() || parsed.Value.Port != 0) return addr;
  }
  // Everything up to the port's colon (the empty address has none).
  std::string shown = addr.empty() ? std::string(1, ':') : addr.substr(0, addr.rfind(':') + 1);
  // The cut is at the last colon because an IPv6 host has its own: "[::1]:" with 7 bound gives
  // "[::1]:7".
  shown.append(std::to_string(bound));
  return shown;
}

std::string endpointText(const asio::ip::tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text;
  if (address.is_v6()) {
    text.append("[").append(address.to_string()).append("]");
  } else {
    text.append(address.to_string());
  }
  text.append(":").append(std::to_string(peer.port()));
  return text;
}

}  // namespace chess
