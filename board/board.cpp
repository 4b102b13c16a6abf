// Board setup: the initial position, castling rights as a map of four keys,
// and finding a king.
#include "board/board.h"

namespace chess {

bool CastlingRights::Get(std::string_view key) const {
  if (key == "K") return WhiteKingSide;
  if (key == "Q") return WhiteQueenSide;
  if (key == "k") return BlackKingSide;
  if (key == "q") return BlackQueenSide;
  return false;
}

// Rights only ever go from true to false here, so clearing the same key twice is harmless.
void CastlingRights::Clear(std::string_view key) {
  if (key == "K") WhiteKingSide = false;
  if (key == "Q") WhiteQueenSide = false;
  if (key == "k") BlackKingSide = false;
  if (key == "q") BlackQueenSide = false;
}

Board NewBoard() {
  Board b;
  b.Castling = CastlingRights{true, true, true, true};
  // Indexed by column for both colours, so the queens face each other on column 3 and the kings on
  // column 4.
  static constexpr std::int64_t backRank[8] = {Rook, Knight, Bishop, Queen,
                                               King, Bishop, Knight, Rook};
  for (int c = 0; c < 8; ++c) {
    b.Grid[0][c] = Square{backRank[c], Black};
    b.Grid[7][c] = Square{backRank[c], White};
  }
  for (int c = 0; c < 8; ++c) {
    b.Grid[1][c] = Square{Pawn, Black};
    b.Grid[6][c] = Square{Pawn, White};
  }
  return b;
}

// Stops at the first match: from the initial position Black's king is the 5th square read, White's
// the 61st (7 * 8 + 4 + 1).
Position Board::findKing(std::int64_t color) const {
  for (std::int64_t r = 0; r < 8; ++r) {
    for (std::int64_t c = 0; c < 8; ++c) {
      if (Grid[r][c].Piece == King && Grid[r][c].Color == color) return {r, c};
    }
  }
  // This is also the real square a8, so a caller can't tell "no king" from a king there; isInCheck
  // would then test a8.
  return {0, 0};
}

// x must be above the lowest int64 value, whose negation does not fit.
std::int64_t MathAbs(std::int64_t x) {
  return x < 0 ? -x : x;
}

}  // namespace chess
