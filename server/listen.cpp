#include "server/listen.h"

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <cerrno>

namespace chess {

namespace {

Expected<ListenAddress> fail(std::string reason) {
  return {{}, Error{std::move(reason)}};
}

bool hasBracket(std::string_view s) {
  return s.find('[') != std::string_view::npos || s.find(']') != std::string_view::npos;
}

// The decimal port, 0 to 65535; the empty text is 0 (the system picks).
std::optional<std::uint16_t> parsePort(std::string_view text) {
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

Expected<ListenAddress> parseListenAddress(std::string_view addr) {
  if (addr.empty()) return {ListenAddress{}, std::nullopt};

  // 1. Split into host and port at the colon that ends the host.
  std::string_view host;
  std::string_view port;
  if (addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size() || addr[close + 1] != ':') {
      return fail("missing port in address");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hasBracket(host) || hasBracket(port)) return fail("unexpected bracket in address");

  // 2. The port: decimal only, so 99999 is an error rather than another port.
  const std::optional<std::uint16_t> number = parsePort(port);
  if (!number) return fail("invalid port \"" + std::string(port) + "\"");
  return {ListenAddress{std::string(host), *number}, std::nullopt};
}

std::optional<Error> openListener(asio::ip::tcp::acceptor& listener, const std::string& addr) {
  using asio::ip::tcp;
  Expected<ListenAddress> parsed = parseListenAddress(addr);
  if (!parsed.ok()) return parsed.Err;
  const ListenAddress& where = parsed.Value;

  // 1. The endpoint: every interface, an address literal, or a looked-up name.
  tcp::endpoint endpoint;
  asio::error_code ec;
  if (where.Host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), where.Port);
  } else {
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
    if (dualStack) listener.set_option(asio::ip::v6_only(false), error);
    if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(at, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      asio::error_code ignored;
      listener.close(ignored);
    }
    return error;
  };
  ec = bindTo(endpoint, where.Host.empty());
  if (ec && where.Host.empty() &&
      (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
       ec == asio::error::invalid_argument)) {
    ec = bindTo(tcp::endpoint(tcp::v4(), where.Port), false);
  }
  if (ec) return Error{ec.message()};
  return std::nullopt;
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
