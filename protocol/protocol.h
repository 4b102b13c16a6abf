// The line protocol between the server and a player's client: the keywords, the
// exact bytes of every server message, the line limits, and the white-space
// trimming both ends apply before comparing a line with a keyword. The one
// vocabulary of the wire, used by the server, the client and the tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// TrimSpace, the trimming both ends apply, lives with the program's one
// definition of white space.
#include "base/text.h"

namespace chess {

inline constexpr std::string_view GreetingText = "CHESS-SERVER v1.0";
inline constexpr std::string_view HelloWord = "HELLO";
inline constexpr std::string_view WaitingWord = "WAITING";
inline constexpr std::string_view MatchedWord = "MATCHED";
inline constexpr std::string_view BoardWord = "BOARD";
inline constexpr std::string_view ErrorWord = "ERROR";
inline constexpr std::string_view ResignWord = "RESIGN";
inline constexpr std::string_view QuitWord = "QUIT";
inline constexpr std::string_view RefusalText = "ERROR expected HELLO";

// The longest line the server takes in from a player before its line feed. A
// longer line counts as a failed read. Hello, moves and the commands are a few
// bytes; the cap is what bounds the memory one connection can hold with a
// partial line, so it is small. The client never sends a longer typed line.
inline constexpr std::size_t MaxLineBytes = 4 * 1024;

// The longest line the client takes in from the server before its line feed.
// The longest reply the server ever sends is the echo of a refused line of
// MaxLineBytes inside its error text, so every reply fits with room to spare,
// while an endless line from a broken server still cannot exhaust memory.
inline constexpr std::size_t MaxServerLineBytes = 64 * 1024;

// "MATCHED <roomID> <colour>\n".
std::string MatchedLine(std::string_view roomID, std::string_view colour);

// "BOARD\n<rendered>\n": the header, the rendered game text (which ends with its
// own line feed) and the closing empty line.
std::string BoardBlock(std::string_view rendered);
// The same block appended to `out`, for a caller that keeps one buffer.
void AppendBoardBlock(std::string& out, std::string_view rendered);

// "ERROR <message>\n".
std::string ErrorLine(std::string_view message);

}  // namespace chess
