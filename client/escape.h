// What the client shows of the server's text. Private to the client.
#pragma once

#include <string>
#include <string_view>

namespace chess::client {

// `text` with every byte that could drive the terminal written as a visible
// "\xNN" (upper-case hex, as the FEN errors show a bad byte): the C0 control
// characters other than tab, carriage return and line feed, DEL, and the C1
// controls, both as UTF-8 (C2 80 to C2 9F) and as lone bytes 80 to 9F outside a
// UTF-8 sequence, which an 8-bit terminal takes as controls (9B is CSI). A
// server can then neither clear the screen, move the cursor, retitle the
// window nor answer-back through the user's terminal. Tab and carriage return
// stay: servers that end lines with CRLF are common, and line feeds only ever
// end the lines we print. Everything else, valid or invalid UTF-8, passes
// unchanged, so a well-behaved server's text is shown byte for byte.
std::string EscapeControls(std::string_view text);

}  // namespace chess::client
