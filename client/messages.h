// What both clients share in reading the server's messages and in writing to
// the server and the console. Private to the client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chess::client {

// The colour field of a trimmed MATCHED line: the third field when the line is
// split at every single blank, so "MATCHED game-1  WHITE" has an empty one,
// and a line with fewer fields gives an empty colour.
std::string_view MatchedColour(std::string_view matched);

// "  line too long (at most 4096 bytes)\n": a typed line the client does not
// send, since the server would drop a player who sent it.
std::string LineTooLong();

}  // namespace chess::client
