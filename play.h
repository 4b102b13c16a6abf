// Local play against the computer at the console.
#pragma once

#include <cstdio>
#include <string_view>

namespace chess {

struct Game;

// The console dialogue of a game against the computer from `game` on: the
// person plays White from `in`, the computer Black; everything goes to `out`,
// flushed at once. Returns when the game is over, the person quits, or input
// ends.
void PlayVsComputer(Game game, std::FILE* in, std::FILE* out);

// A new game on standard input and output.
void PlayVsComputer();

}  // namespace chess
