// Private to board/: the inner-loop operations as inline functions, so that move
// generation, which runs them once per move tried, pays no call for them. The
// public Board methods are thin wrappers around these.
#pragma once

#include "board/board.h"

namespace chess::detail {

inline constexpr std::int64_t opponentOf(std::int64_t color) {
  return color == Black ? White : Black;
}

inline Position findKingIn(const Grid& g, std::int64_t color) {
  for (std::int64_t r = 0; r < 8; ++r) {
    for (std::int64_t c = 0; c < 8; ++c) {
      if (g[r][c].Piece == King && g[r][c].Color == color) return {r, c};
    }
  }
  return {0, 0};
}

inline bool holds(const Grid& g, std::int64_t r, std::int64_t c, std::int64_t piece,
                  std::int64_t color) {
  return Board::inBounds(r, c) && g[r][c].Piece == piece && g[r][c].Color == color;
}

// Walks from `pos` in direction (dr, dc) to the first occupied square and tells
// whether it holds a piece of `byColor` that is `a` or `b`.
inline bool rayHits(const Grid& g, Position pos, std::int64_t dr, std::int64_t dc,
                    std::int64_t byColor, std::int64_t a, std::int64_t b) {
  std::int64_t r = pos.Row + dr;
  std::int64_t c = pos.Col + dc;
  while (Board::inBounds(r, c)) {
    const Square& sq = g[r][c];
    if (sq.Piece != Empty) return sq.Color == byColor && (sq.Piece == a || sq.Piece == b);
    r += dr;
    c += dc;
  }
  return false;
}

inline bool attackedIn(const Grid& g, Position pos, std::int64_t byColor) {
  const std::int64_t r = pos.Row;
  const std::int64_t c = pos.Col;
  // Pawns attack diagonally forward, so an attacker stands one row behind pos
  // as seen from its own side.
  const std::int64_t pawnRow = r - (byColor == Black ? 1 : -1);
  if (holds(g, pawnRow, c - 1, Pawn, byColor) || holds(g, pawnRow, c + 1, Pawn, byColor)) {
    return true;
  }
  static constexpr std::int64_t knightOffsets[8][2] = {{-2, -1}, {-2, 1}, {-1, -2}, {-1, 2},
                                                       {1, -2},  {1, 2},  {2, -1},  {2, 1}};
  for (const auto& o : knightOffsets) {
    if (holds(g, r + o[0], c + o[1], Knight, byColor)) return true;
  }
  for (std::int64_t dr = -1; dr <= 1; ++dr) {
    for (std::int64_t dc = -1; dc <= 1; ++dc) {
      if ((dr != 0 || dc != 0) && holds(g, r + dr, c + dc, King, byColor)) return true;
    }
  }
  return rayHits(g, pos, -1, 0, byColor, Rook, Queen) ||
         rayHits(g, pos, 1, 0, byColor, Rook, Queen) ||
         rayHits(g, pos, 0, -1, byColor, Rook, Queen) ||
         rayHits(g, pos, 0, 1, byColor, Rook, Queen) ||
         rayHits(g, pos, -1, -1, byColor, Bishop, Queen) ||
         rayHits(g, pos, -1, 1, byColor, Bishop, Queen) ||
         rayHits(g, pos, 1, -1, byColor, Bishop, Queen) ||
         rayHits(g, pos, 1, 1, byColor, Bishop, Queen);
}

// Clears the castling right tied to a corner square, if `p` is one.
inline void clearCornerRight(CastlingRights& rights, Position p) {
  if (p.Row == 7 && p.Col == 0) rights.WhiteQueenSide = false;
  if (p.Row == 7 && p.Col == 7) rights.WhiteKingSide = false;
  if (p.Row == 0 && p.Col == 0) rights.BlackQueenSide = false;
  if (p.Row == 0 && p.Col == 7) rights.BlackKingSide = false;
}

inline void applyMoveTo(Board& b, const Move& m) {
  Grid& g = b.Grid;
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
      b.Castling.WhiteKingSide = false;
      b.Castling.WhiteQueenSide = false;
    } else {
      b.Castling.BlackKingSide = false;
      b.Castling.BlackQueenSide = false;
    }
  }
  // 6. A rook leaving a corner, and 7. anything arriving on one.
  if (p.Piece == Rook) clearCornerRight(b.Castling, m.From);
  clearCornerRight(b.Castling, m.To);
  // 8. The en passant square lives for exactly one move.
  b.EnPassantTarget.reset();
  const std::int64_t advance = m.To.Row - m.From.Row;
  if (p.Piece == Pawn && (advance == 2 || advance == -2)) {
    b.EnPassantTarget = Position{(m.From.Row + m.To.Row) / 2, m.From.Col};
  }
}

}  // namespace chess::detail
