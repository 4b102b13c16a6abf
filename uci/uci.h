// The engine on the Universal Chess Interface: a front end that reads UCI
// commands, keeps the position and the options, and runs the levels' Engine
// on a thread of its own so that `isready` and `stop` are answered while it
// searches. Nothing here knows the rules beyond what board/ and ai/ export.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace chess {

// Speaks UCI until `quit` or the end of input, then returns the exit status
// (0). `readLine` returns the next line without its line feed, or nothing at
// the end of input (a line that starts with a NUL byte stands for one too
// long to read, and is answered as such); `writeLine` prints one line (without its line feed) and
// may be called from the search thread as well as the caller's, never at the
// same time. A malformed command is answered with `info string <problem>`.
// At the end of input a search in progress finishes (an infinite one is
// stopped) and prints its bestmove before the function returns.
int RunUci(const std::function<std::optional<std::string>()>& readLine,
           const std::function<void(std::string_view)>& writeLine);

// RunUci on standard input and output.
int RunUciOnConsole();

}  // namespace chess
