// The computer opponent: static evaluation by material and piece-square tables,
// and a fixed-depth alpha-beta search. Scores are from White's point of view, a
// pawn worth 100. No state between calls; any number of searches may run at once
// on different boards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "board/board.h"

namespace chess {

// Material value by piece code (Empty..King).
extern const std::array<std::int64_t, 7> pieceValues;

// Piece-square tables, [row][column] in board coordinates, written from White's
// side; Black's pieces read them mirrored top to bottom.
using PieceSquareTable = std::array<std::array<std::int64_t, 8>, 8>;
extern const PieceSquareTable pawnTable;
extern const PieceSquareTable knightTable;
extern const PieceSquareTable bishopTable;
extern const PieceSquareTable rookTable;
extern const PieceSquareTable queenTable;
extern const PieceSquareTable kingTable;

// Total plies searched by GetBestMove.
inline constexpr std::int64_t aiDepth = 3;

// The static score of the board's grid (nothing else is read).
std::int64_t evaluate(const Board& b);

// The alpha-beta score of `b` with `color` to move and `depth` plies to go.
// Mates score 100000 + depth (Black mated) or -100000 - depth (White mated),
// stalemate 0. Fail-soft. `b` is never changed.
std::int64_t minimax(const Board& b, std::int64_t depth, std::int64_t alpha, std::int64_t beta,
                     std::int64_t color);

// The computer's move for `color` as move text (e7e5, a7a8q), or the error
// "no legal moves". `b` is never changed.
Expected<std::string> GetBestMove(const Board& b, std::int64_t color);

// The levels of the computer opponent, weakest first. The default opponent of
// `chess play` is GetBestMove above, which is none of them.
inline constexpr int MinLevel = 1;
inline constexpr int MaxLevel = 10;

// The computer's move at `level` (MinLevel..MaxLevel) for the side to move
// after `played` (legal moves, oldest first) from `start`; `seed` makes a
// level's deliberate mistakes reproducible. Fails with "no legal moves".
Expected<Move> LevelMove(const FenPosition& start, std::span<const Move> played, int level,
                         std::uint64_t seed);

// Positions visited by the searches of this thread since it started: every board
// minimax was called on. For benchmarks.
std::int64_t SearchNodeCount();

}  // namespace chess
