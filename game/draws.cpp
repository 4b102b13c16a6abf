// The draw rules: repetition, the fifty-move rule and insufficient material,
// and the order in which a position's outcome is decided.
#include <algorithm>

#include "game/game.h"

namespace chess {

std::string_view TerminationText(Termination t) {
  switch (t) {
    case Termination::Checkmate:
      return "checkmate";
    case Termination::Stalemate:
      return "stalemate";
    case Termination::ThreefoldRepetition:
      return "threefold repetition";
    case Termination::FiftyMoveRule:
      return "the fifty-move rule";
    case Termination::InsufficientMaterial:
      return "insufficient material";
    case Termination::None:
      break;
  }
  return "";
}

PositionKey KeyOf(const Board& b, std::int64_t sideToMove) {
  PositionKey k;
  for (std::size_t i = 0; i < 64; ++i) {
    const Square& sq = b.Grid.Cells[i];
    // Piece code in the low three bits, colour code in the next two: piece 1 with colour 2 is
    // stored as 17.
    k.Squares[i] = static_cast<std::uint8_t>((sq.Piece & 7) + 8 * (sq.Color & 3));
  }
  k.SideToMove = static_cast<std::uint8_t>(sideToMove & 3);
  k.Castling = static_cast<std::uint8_t>(
      (b.Castling.WhiteKingSide ? 1 : 0) | (b.Castling.WhiteQueenSide ? 2 : 0) |
      (b.Castling.BlackKingSide ? 4 : 0) | (b.Castling.BlackQueenSide ? 8 : 0));
  // The square a pawn skipped matters only while some pawn can take there.
  if (const std::optional<Position> ep = b.EnPassantTarget) {
    // Legal moves leave out a capture that would expose the king. One taker is enough, as the key
    // stores only the square: e3, at row 5 and column 4, gives 44.
    for (const Move& m : b.generateLegalMoves(sideToMove)) {
      const Square& mover = b.Grid[m.From.Row][m.From.Col];
      if (m.To == *ep && mover.Piece == Pawn && m.From.Col != m.To.Col) {
        k.EnPassant = static_cast<std::int8_t>(ep->Row * 8 + ep->Col);
        break;
      }
    }
  }
  return k;
}

bool InsufficientMaterial(const Board& b) {
  int knights = 0;
  int bishops = 0;
  bool lightBishop = false;
  bool darkBishop = false;
  for (std::int64_t r = 0; r < 8; ++r) {
    for (std::int64_t c = 0; c < 8; ++c) {
      switch (b.Grid[r][c].Piece) {
        case Pawn:
        case Rook:
        case Queen:
          return false;
        case Knight:
          ++knights;
          break;
        case Bishop:
          ++bishops;
          // a1 (row 7, column 0) is dark: dark squares have an odd row + column.
          ((r + c) % 2 == 1 ? darkBishop : lightBishop) = true;
          break;
        default:
          break;
      }
    }
  }
  if (knights + bishops <= 1) return true;
  // Two or more minor pieces remain, both sides counted together. Bishops on c1 (7 + 2, odd) and
  // f1 (7 + 5, even) set both flags, so the answer is false.
  return knights == 0 && !(lightBishop && darkBishop);
}

void DrawTracker::Start(const Board& b, std::int64_t sideToMove, std::int64_t halfMoveClock) {
  Keys.assign(1, KeyOf(b, sideToMove));
  // Repetitions converts the clock to an unsigned distance, so a negative one must not get in.
  Clocks.assign(1, std::max<std::int64_t>(0, halfMoveClock));
}

// `before` must not have the move played yet, as the mover is read from its origin. En passant
// lands on an empty square but still counts, through the pawn test.
bool DrawTracker::Resets(const Board& before, const Move& m) {
  const Square& mover = before.Grid[m.From.Row][m.From.Col];
  return mover.Piece == Pawn || before.Grid[m.To.Row][m.To.Col].Piece != Empty;
}

void DrawTracker::Push(const Board& before, const Move& m, const Board& after) {
  Push(after, Opponent(before.Grid[m.From.Row][m.From.Col].Color), Resets(before, m));
}

void DrawTracker::Push(const Board& after, std::int64_t sideToMove, bool captureOrPawn) {
  Clocks.push_back(captureOrPawn ? 0 : HalfMoveClock() + 1);
  Keys.push_back(KeyOf(after, sideToMove));
}

void DrawTracker::Pop() {
  if (Keys.size() <= 1) return;
  Keys.pop_back();
  Clocks.pop_back();
}

int DrawTracker::Repetitions() const {
  if (Keys.empty()) return 0;
  // Only positions since the last capture or pawn move can be the same one,
  // and only every other one has the same side to move.
  const std::size_t now = Keys.size() - 1;
  // A game started from a FEN can have a clock larger than its stored history: with a clock of 100
  // and two keys, the search is capped at 1 and finds nothing earlier.
  const std::size_t back = static_cast<std::size_t>(
      std::min<std::int64_t>(HalfMoveClock(), static_cast<std::int64_t>(now)));
  int count = 1;
  // After both knights have gone out and back twice, the clock is 8 and the keys at distances 4
  // and 8 match, giving 3.
  for (std::size_t d = 2; d <= back; d += 2) {
    if (Keys[now - d] == Keys[now]) ++count;
  }
  return count;
}

// `draws` must already have `b` as its newest entry, because repetition and the clock are read
// from it alone and not from the board.
Outcome Adjudicate(const Board& b, std::int64_t sideToMove, const DrawTracker& draws) {
  if (!b.hasLegalMove(sideToMove)) {
    if (b.isInCheck(sideToMove)) {
      return {sideToMove == White ? BlackWins : WhiteWins, Termination::Checkmate};
    }
    return {Draw, Termination::Stalemate};
  }
  if (draws.Repetitions() >= 3) return {Draw, Termination::ThreefoldRepetition};
  if (draws.HalfMoveClock() >= 100) return {Draw, Termination::FiftyMoveRule};
  if (InsufficientMaterial(b)) return {Draw, Termination::InsufficientMaterial};
  return {};
}

}  // namespace chess
