// Local play against the computer at the console.
#pragma once

#include <cstdio>
#include <string_view>

namespace chess {

// The console dialogue of a game against the computer: the person plays White
// from `in`, the computer Black; everything goes to `out`, flushed at once.
// Returns when the game is over, the person quits, or input ends.
void PlayVsComputer(std::FILE* in, std::FILE* out);

// The same on standard input and output.
inline void PlayVsComputer() { PlayVsComputer(stdin, stdout); }

}  // namespace chess
