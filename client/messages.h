// What both clients share in reading the server's messages and in writing to
// the server and the console. Private to the client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chess::client {

// A Board block from our server has 15 lines after its header; a misbehaving
// server that never sends the end of one must not make a client collect
// forever.
inline constexpr std::size_t MaxBlockLines = 64;

// Writes all of `text` to `fd` (with send and no SIGPIPE when `socket`), one
// system call per chunk the kernel takes. Failures are not reported: a console
// or server that has gone is noticed by the side that reads, not the writer.
void WriteAll(int fd, std::string_view text, bool socket);

// The last text line of a rendered game: the status line ("  Move 3 | BLACK to
// move") or an end-of-game banner ("  === STALEMATE! DRAW ==="). The empty
// line after it closes the Board block; earlier empty lines belong to the text.
bool EndsRenderedText(std::string_view line);

// The colour field of a trimmed MATCHED line: the third field when the line is
// split at every single blank, so "MATCHED game-1  WHITE" has an empty one,
// and a line with fewer fields gives an empty colour.
std::string_view MatchedColour(std::string_view matched);

// "  line too long (at most 4096 bytes)\n": a typed line the client does not
// send, since the server would drop a player who sent it.
std::string LineTooLong();

}  // namespace chess::client
