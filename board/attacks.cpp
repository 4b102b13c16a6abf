// Attacks and check, the part not needed inline: whether a king is in check.
// (Board::isSquareAttacked is in attacks.h.)
#include "board/board.h"

namespace chess {

bool Board::isInCheck(std::int64_t color) const {
  return isSquareAttacked(findKing(color), Opponent(color));
}

}  // namespace chess
