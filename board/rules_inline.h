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

// For every square (index row * 8 + column), the squares a knight or a king
// attacks from it (the same squares it can be attacked from), and how far each
// ray runs to the edge of the board. Computed at compile time; with them the
// walks below need no bounds test per step.
struct AttackTables {
  std::int8_t knight[64][8];
  std::int8_t knightCount[64];
  std::int8_t king[64][8];
  std::int8_t kingCount[64];
  std::int8_t rayLength[64][8];  // in the order of rayDirs
};

// The straight directions, then the diagonals.
inline constexpr int rayDirs[8][2] = {{-1, 0},  {1, 0},  {0, -1}, {0, 1},
                                      {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

inline constexpr AttackTables makeAttackTables() {
  constexpr int knightOffsets[8][2] = {{-2, -1}, {-2, 1}, {-1, -2}, {-1, 2},
                                       {1, -2},  {1, 2},  {2, -1},  {2, 1}};
  AttackTables t{};
  for (int sq = 0; sq < 64; ++sq) {
    const int r = sq / 8;
    const int c = sq % 8;
    int n = 0;
    for (const auto& o : knightOffsets) {
      if (Board::inBounds(r + o[0], c + o[1])) {
        t.knight[sq][n++] = static_cast<std::int8_t>((r + o[0]) * 8 + c + o[1]);
      }
    }
    t.knightCount[sq] = static_cast<std::int8_t>(n);
    n = 0;
    for (int dr = -1; dr <= 1; ++dr) {
      for (int dc = -1; dc <= 1; ++dc) {
        if ((dr != 0 || dc != 0) && Board::inBounds(r + dr, c + dc)) {
          t.king[sq][n++] = static_cast<std::int8_t>((r + dr) * 8 + c + dc);
        }
      }
    }
    t.kingCount[sq] = static_cast<std::int8_t>(n);
    for (int d = 0; d < 8; ++d) {
      int len = 0;
      while (Board::inBounds(r + (len + 1) * rayDirs[d][0], c + (len + 1) * rayDirs[d][1])) ++len;
      t.rayLength[sq][d] = static_cast<std::int8_t>(len);
    }
  }
  return t;
}

inline constexpr AttackTables attackTables = makeAttackTables();

inline bool attackedIn(const Grid& g, Position pos, std::int64_t byColor) {
  const Square* cells = g.Cells.data();
  const int sq = static_cast<int>(pos.Row * 8 + pos.Col);
  // 1. Pawns attack diagonally forward, so an attacker stands one row behind
  // pos as seen from its own side.
  const std::int64_t pawnRow = pos.Row - (byColor == Black ? 1 : -1);
  if (pawnRow >= 0 && pawnRow <= 7) {
    const Square* row = g[static_cast<std::size_t>(pawnRow)];
    if (pos.Col > 0 && row[pos.Col - 1].Piece == Pawn && row[pos.Col - 1].Color == byColor) {
      return true;
    }
    if (pos.Col < 7 && row[pos.Col + 1].Piece == Pawn && row[pos.Col + 1].Color == byColor) {
      return true;
    }
  }
  // 2, 3. Knights and the king.
  const AttackTables& t = attackTables;
  for (int i = 0; i < t.knightCount[sq]; ++i) {
    const Square& s = cells[t.knight[sq][i]];
    if (s.Piece == Knight && s.Color == byColor) return true;
  }
  for (int i = 0; i < t.kingCount[sq]; ++i) {
    const Square& s = cells[t.king[sq][i]];
    if (s.Piece == King && s.Color == byColor) return true;
  }
  // 4, 5. Rays: the first piece met attacks if it slides that way.
  for (int d = 0; d < 8; ++d) {
    const int step = rayDirs[d][0] * 8 + rayDirs[d][1];
    const std::int64_t slider = d < 4 ? Rook : Bishop;
    const Square* s = cells + sq;
    for (int k = t.rayLength[sq][d]; k > 0; --k) {
      s += step;
      if (s->Piece != Empty) {
        if (s->Color == byColor && (s->Piece == slider || s->Piece == Queen)) return true;
        break;
      }
    }
  }
  return false;
}

// Whether a piece of `byColor` attacks `king` along the line from `king`
// through `through`: the one line a move from `through` can open. False when
// the two squares are not on a common rank, file or diagonal.
inline bool attackedThrough(const Grid& g, Position king, Position through,
                            std::int64_t byColor) {
  const std::int64_t dr = through.Row - king.Row;
  const std::int64_t dc = through.Col - king.Col;
  if (dr != 0 && dc != 0 && dr != dc && dr != -dc) return false;
  const std::int64_t stepR = (dr > 0) - (dr < 0);
  const std::int64_t stepC = (dc > 0) - (dc < 0);
  const std::int64_t slider = stepR == 0 || stepC == 0 ? Rook : Bishop;
  std::int64_t r = king.Row + stepR;
  std::int64_t c = king.Col + stepC;
  while (Board::inBounds(r, c)) {
    const Square& s = g[r][c];
    if (s.Piece != Empty) return s.Color == byColor && (s.Piece == slider || s.Piece == Queen);
    r += stepR;
    c += stepC;
  }
  return false;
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
