// Local play against the computer at the console.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "board/board.h"

namespace chess {

struct Game;

// The console dialogue of a game against the computer from `game` on: the
// person plays White from `in`, the computer Black; everything goes to `out`,
// flushed at once. Returns when the game is over, the person quits, or input
// ends.
void PlayVsComputer(Game game, std::FILE* in, std::FILE* out);

// A new game on standard input and output.
void PlayVsComputer();

// The player's dialogue, taken when `chess play` is given an option: either
// colour, any position, a level, SAN, commands, the draw rules and a PGN
// record. In dialogue.cpp.

// The options of `chess play`, as read from the command line.
struct PlayOptions {
  std::optional<int> Level;    // LevelMove at this level; none: GetBestMove
  std::uint64_t Seed = 0;      // for LevelMove
  std::int64_t Color = White;  // the person's side
  FenPosition Start;           // the initial position unless --fen
  std::string PgnPath;         // empty: no record written
  bool Help = false;           // --help: print PlayHelp and stop
};

// True when the arguments after `play` hold an option (a word beginning with
// "--"): then the player's dialogue is wanted. Other words alone are ignored,
// as they always were, and the classic dialogue runs.
bool HasPlayOptions(const std::vector<std::string_view>& args);

// Reads the arguments after `play`: --level N, --seed N, --color white|black,
// --fen FEN, --pgn FILE, --help, each also as --name=value. Fails with a
// one-line message naming the option and what it takes. Without --seed the
// seed comes from the system's random source.
Expected<PlayOptions> ParsePlayArgs(const std::vector<std::string_view>& args);

// The text `chess play --help` prints.
extern const std::string_view PlayHelp;

// The player's dialogue: the person plays options.Color from `in`, the
// computer the other side; everything goes to `out`, one write per line,
// flushed at once. With `in` and `out` on a terminal (standard input and
// output), lines are read through the line editor. Writes the PGN record to
// options.PgnPath (when given) as the game ends, the person resigns or quits,
// or input ends. Fails only when the record cannot be written.
std::optional<Error> PlayWithOptions(const PlayOptions& options, std::FILE* in, std::FILE* out);

}  // namespace chess
