// Move application: the body of Board::applyMove. Included by board/board.h
// (include that instead).
//
// Inline because the legal filter applies every move it tries to a copy, and
// the search every move it visits: called across files, perft ran about a
// fifth slower.
#pragma once

#include <cstdint>

#include "board/board.h"

namespace chess {

inline void Board::applyMove(const Move& m) {
  chess::Grid& g = Grid;
  // Clears the castling right tied to a corner square, if `corner` is one.
  const auto clearCornerRight = [this](Position corner) {
    if (corner.Row == 7 && corner.Col == 0) Castling.WhiteQueenSide = false;
    if (corner.Row == 7 && corner.Col == 7) Castling.WhiteKingSide = false;
    if (corner.Row == 0 && corner.Col == 0) Castling.BlackQueenSide = false;
    if (corner.Row == 0 && corner.Col == 7) Castling.BlackKingSide = false;
  };
  // Every test below looks at the moving piece as it stood before the move.
  const Square p = g[m.From.Row][m.From.Col];
  // 1. A pawn's diagonal move onto an empty square takes en passant.
  if (p.Piece == Pawn && m.From.Col != m.To.Col && g[m.To.Row][m.To.Col].Piece == Empty) {
    g[m.From.Row][m.To.Col] = Square{};
  }
  // 2. Move the piece; whatever stood on the destination is captured.
  g[m.To.Row][m.To.Col] = p;
  g[m.From.Row][m.From.Col] = Square{};
  // 3. Promotion.
  if (p.Piece == Pawn && m.Promotion != 0) g[m.To.Row][m.To.Col].Piece = m.Promotion;
  if (p.Piece == King) {
    // 4. A king move of two columns brings its rook.
    const std::int64_t row = m.From.Row;
    const std::int64_t span = m.To.Col - m.From.Col;
    if (span == 2 || span == -2) {
      if (m.To.Col == 6) {
        g[row][5] = g[row][7];
        g[row][7] = Square{};
      } else if (m.To.Col == 2) {
        g[row][3] = g[row][0];
        g[row][0] = Square{};
      }
    }
    // 5. Any king move gives up both of its side's rights.
    if (p.Color == White) {
      Castling.WhiteKingSide = false;
      Castling.WhiteQueenSide = false;
    } else {
      Castling.BlackKingSide = false;
      Castling.BlackQueenSide = false;
    }
  }
  // 6. A rook leaving a corner, and 7. anything arriving on one.
  if (p.Piece == Rook) clearCornerRight(m.From);
  clearCornerRight(m.To);
  // 8. The en passant square lives for exactly one move.
  EnPassantTarget.reset();
  const std::int64_t advance = m.To.Row - m.From.Row;
  if (p.Piece == Pawn && (advance == 2 || advance == -2)) {
    EnPassantTarget = Position{(m.From.Row + m.To.Row) / 2, m.From.Col};
  }
}

}  // namespace chess
