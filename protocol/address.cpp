#include "protocol/address.h"

namespace chess {

namespace {

Expected<HostPort> fail(std::string reason) {
  return {{}, Error{std::move(reason)}};
}

bool hasBracket(std::string_view s) {
  return s.find('[') != std::string_view::npos || s.find(']') != std::string_view::npos;
}

}  // namespace

Expected<HostPort> SplitHostPort(std::string_view addr, EmptyPort empty) {
  // 1. Host and port, at the colon that ends the host.
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size() || addr[close + 1] != ':') return fail("missing port in address");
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
  if (port.empty() && empty == EmptyPort::Missing) return fail("missing port in address");

  // 2. The port: decimal only, so that 99999 is an error rather than another
  // port after wrapping, and " 80" or "http" are not taken either.
  const auto invalid = [&] { return fail("invalid port \"" + std::string(port) + "\""); };
  std::uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid();
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    if (number > 65535) return invalid();
  }
  return {HostPort{std::string(host), static_cast<std::uint16_t>(number)}, std::nullopt};
}

}  // namespace chess
