// The "host:port" texts both ends of a connection take from the command line:
// the server's listen address, the client's and the tools' server address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace chess {

// An address text taken apart: the host without brackets (empty for this
// machine, or for every local interface when listening) and the port.
struct HostPort {
  std::string Host;
  std::uint16_t Port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// What an empty port (":" or "[::1]:") means: a missing port for an address to
// connect to, any port (the system picks) for one to listen on.
enum class EmptyPort { Missing, Any };

// Splits "host:port", ":port" and "[v6-host]:port". The port is decimal, 0 to
// 65535 (leading zeros allowed). Fails with a one-line reason: "missing port in
// address", "missing ']' in address", "too many colons in address" (a v6 host
// without brackets), "unexpected bracket in address", or `invalid port "X"`.
// Hosts are not looked up here.
Expected<HostPort> SplitHostPort(std::string_view addr, EmptyPort empty = EmptyPort::Missing);

}  // namespace chess
