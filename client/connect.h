// Opening the client's TCP connection from an address as the user typed it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/address.h"

namespace chess::client {

// Connects to `addr`, trying each address its host resolves to in turn, and
// returns the connected socket with TCP_NODELAY set; the caller owns it. On
// failure returns the platform's message for the last attempt (for example
// "Connection refused") or the reason the address was not understood.
Expected<int> DialTcp(std::string_view addr);

}  // namespace chess::client
