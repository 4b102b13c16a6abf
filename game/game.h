// One game in progress: the referee shared by local play and every server room.
// No input or output: operations work on memory and return text or errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "board/board.h"

namespace chess {

// The outcome of a game. Plain integers: Render shows nothing for other values.
using GameResult = std::int64_t;
inline constexpr GameResult GameOngoing = 0;
inline constexpr GameResult WhiteWins = 1;
inline constexpr GameResult BlackWins = 2;
inline constexpr GameResult Draw = 3;

// A game: its board, the side to move, whether and how it has ended, and the
// move counter of the status line (1 at the start, raised when White moves).
// While Over is false, Result is GameOngoing. A Game has no lock of its own: one
// task at a time.
struct Game {
  chess::Board Board;
  std::int64_t Turn = White;
  bool Over = false;
  GameResult Result = GameOngoing;
  std::int64_t MoveNum = 1;

  // Plays move text for the side to move. On success returns the input
  // unchanged, having appended it to MoveHistory, passed the turn and detected
  // checkmate or stalemate. On failure returns an empty text and the error
  // ("game is over", a ParseMove message, "no %s piece on %s", "illegal move: %s")
  // and leaves the game exactly as it was.
  Expected<std::string> MakeMove(std::string_view input);

  // The board diagram (with the check notice for the side to move), then the
  // status line "\n  Move N | COLOUR to move\n" or, once over, the result banner.
  std::string Render() const;
};

// A game in the initial position, White to move, move 1.
Game NewGame();

}  // namespace chess
