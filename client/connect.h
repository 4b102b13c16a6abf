// Opening the client's TCP connection from an address as the user typed it.
#pragma once

#include <string>
#include <string_view>

#include "board/board.h"

namespace chess::client {

// An address split into its host and port texts. An empty host stands for the
// local machine.
struct HostPort {
  std::string Host;
  std::string Port;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits "host:port", ":port" or "[v6-address]:port". The port must be a
// decimal number from 0 to 65535. On failure returns a one-line message such
// as "missing port in address".
Expected<HostPort> SplitHostPort(std::string_view addr);

// Connects to `addr`, trying each address its host resolves to in turn, and
// returns the connected socket with TCP_NODELAY set; the caller owns it. On
// failure returns the platform's message for the last attempt (for example
// "Connection refused") or the reason the address was not understood.
Expected<int> DialTcp(std::string_view addr);

}  // namespace chess::client
