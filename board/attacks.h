// Attack detection, the inline half: the body of Board::isSquareAttacked and
// the tables it walks. Included by board/board.h (include that instead); the
// rest of attacks and check is in attacks.cpp.
//
// Inline because the legal filter runs it for every move it tries (and castling
// up to three times per side): called across files, perft ran about a fifth
// slower.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/board.h"

namespace chess {

namespace detail {

// For every square (index row * 8 + column), the squares a knight or a king
// attacks from it (the same squares it can be attacked from), and how far each
// ray runs to the edge of the board. Computed at compile time; with them the
// walks below need no bounds test per step. Not for use outside board/.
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

}  // namespace detail

inline bool Board::isSquareAttacked(Position pos, std::int64_t byColor) const {
  const Square* cells = Grid.Cells.data();
  const int sq = static_cast<int>(pos.Row * 8 + pos.Col);
  // 1. Pawns attack diagonally forward, so an attacker stands one row behind
  // pos as seen from its own side.
  const std::int64_t pawnRow = pos.Row - (byColor == Black ? 1 : -1);
  if (pawnRow >= 0 && pawnRow <= 7) {
    const Square* row = Grid[static_cast<std::size_t>(pawnRow)];
    if (pos.Col > 0 && row[pos.Col - 1].Piece == Pawn && row[pos.Col - 1].Color == byColor) {
      return true;
    }
    if (pos.Col < 7 && row[pos.Col + 1].Piece == Pawn && row[pos.Col + 1].Color == byColor) {
      return true;
    }
  }
  // 2, 3. Knights and the king.
  const detail::AttackTables& t = detail::attackTables;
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
    const int step = detail::rayDirs[d][0] * 8 + detail::rayDirs[d][1];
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

}  // namespace chess
