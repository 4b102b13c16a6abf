// Move generation: pseudo-legal moves per piece in their fixed order, the legal
// filter, and perft.
#include <cstddef>

#include "board/board.h"
#include "board/rules_inline.h"

namespace chess {

const std::vector<Position> orthoDirs = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
const std::vector<Position> diagDirs = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

namespace {

// The queen's directions: the diagonals first, then the straight lines.
const std::vector<Position> queenDirs = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1},
                                         {-1, 0},  {1, 0},  {0, -1}, {0, 1}};

using MoveList = std::vector<Move>;

void addPawnMoves(const Board& b, Position from, std::int64_t color, MoveList& out) {
  const Grid& g = b.Grid;
  const std::int64_t dir = color == Black ? 1 : -1;
  const std::int64_t startRow = color == Black ? 1 : 6;
  const std::int64_t promotionRow = color == Black ? 7 : 0;
  auto add = [&](std::int64_t row, std::int64_t col) {
    const Position to{row, col};
    if (row == promotionRow) {
      for (std::int64_t piece : {Queen, Rook, Bishop, Knight}) out.push_back({from, to, piece});
    } else {
      out.push_back({from, to, 0});
    }
  };

  const std::int64_t nr = from.Row + dir;
  if (Board::inBounds(nr, from.Col) && g[nr][from.Col].Piece == Empty) {
    add(nr, from.Col);
    const std::int64_t nr2 = from.Row + 2 * dir;
    if (from.Row == startRow && Board::inBounds(nr2, from.Col) && g[nr2][from.Col].Piece == Empty) {
      add(nr2, from.Col);
    }
  }
  for (std::int64_t offset : {-1, 1}) {
    const std::int64_t nc = from.Col + offset;
    if (!Board::inBounds(nr, nc)) continue;
    const Square& target = g[nr][nc];
    if (target.Piece != Empty && target.Color != color) add(nr, nc);
    if (b.EnPassantTarget && b.EnPassantTarget->Row == nr && b.EnPassantTarget->Col == nc) {
      out.push_back({from, {nr, nc}, 0});
    }
  }
}

void addKnightMoves(const Board& b, Position from, std::int64_t color, MoveList& out) {
  static constexpr std::int64_t kd[8][2] = {{-2, -1}, {-2, 1}, {-1, -2}, {-1, 2},
                                            {1, -2},  {1, 2},  {2, -1},  {2, 1}};
  for (const auto& o : kd) {
    const std::int64_t r = from.Row + o[0];
    const std::int64_t c = from.Col + o[1];
    if (Board::inBounds(r, c) && b.Grid[r][c].Color != color) out.push_back({from, {r, c}, 0});
  }
}

void addSlideMoves(const Board& b, Position from, std::int64_t color,
                   const std::vector<Position>& dirs, MoveList& out) {
  for (const Position& d : dirs) {
    std::int64_t r = from.Row + d.Row;
    std::int64_t c = from.Col + d.Col;
    while (Board::inBounds(r, c)) {
      const Square& sq = b.Grid[r][c];
      if (sq.Piece == Empty) {
        out.push_back({from, {r, c}, 0});
      } else {
        if (sq.Color != color) out.push_back({from, {r, c}, 0});
        break;
      }
      r += d.Row;
      c += d.Col;
    }
  }
}

void addKingMoves(const Board& b, Position from, std::int64_t color, MoveList& out) {
  const Grid& g = b.Grid;
  for (std::int64_t dr = -1; dr <= 1; ++dr) {
    for (std::int64_t dc = -1; dc <= 1; ++dc) {
      if (dr == 0 && dc == 0) continue;
      const std::int64_t r = from.Row + dr;
      const std::int64_t c = from.Col + dc;
      if (Board::inBounds(r, c) && g[r][c].Color != color) out.push_back({from, {r, c}, 0});
    }
  }

  const std::int64_t opp = color == White ? Black : White;
  std::int64_t row;
  bool kingSide;
  bool queenSide;
  if (color == White && from.Row == 7 && from.Col == 4) {
    row = 7;
    kingSide = b.Castling.WhiteKingSide;
    queenSide = b.Castling.WhiteQueenSide;
  } else if (color == Black && from.Row == 0 && from.Col == 4) {
    row = 0;
    kingSide = b.Castling.BlackKingSide;
    queenSide = b.Castling.BlackQueenSide;
  } else {
    return;
  }
  // The flag stands for the rook on its corner; the squares between must be
  // empty and the king may not start on, pass over or land on an attacked square.
  auto safe = [&](std::int64_t col) { return !detail::attackedIn(g, {row, col}, opp); };
  if (kingSide && g[row][5].Piece == Empty && g[row][6].Piece == Empty && safe(4) && safe(5) &&
      safe(6)) {
    out.push_back({from, {row, 6}, 0});
  }
  // b1/b8 must be empty but may be attacked: the king never crosses it.
  if (queenSide && g[row][3].Piece == Empty && g[row][2].Piece == Empty &&
      g[row][1].Piece == Empty && safe(4) && safe(3) && safe(2)) {
    out.push_back({from, {row, 2}, 0});
  }
}

void addPseudoLegalMoves(const Board& b, std::int64_t color, MoveList& out) {
  for (std::int64_t r = 0; r < 8; ++r) {
    for (std::int64_t c = 0; c < 8; ++c) {
      const Square& sq = b.Grid[r][c];
      if (sq.Piece == Empty || sq.Color != color) continue;
      const Position from{r, c};
      switch (sq.Piece) {
        case Pawn:
          addPawnMoves(b, from, color, out);
          break;
        case Knight:
          addKnightMoves(b, from, color, out);
          break;
        case Bishop:
          addSlideMoves(b, from, color, diagDirs, out);
          break;
        case Rook:
          addSlideMoves(b, from, color, orthoDirs, out);
          break;
        case Queen:
          addSlideMoves(b, from, color, queenDirs, out);
          break;
        case King:
          addKingMoves(b, from, color, out);
          break;
        default:
          break;
      }
    }
  }
}

// Calls `keep(move)` for each legal move of `color` in generation order. The
// pseudo-legal list goes into a per-thread buffer that is reused, so after the
// first call no allocation happens here. (Not reentrant: `keep` must not
// generate moves itself.)
template <class Keep>
void forEachLegalMove(const Board& b, std::int64_t color, Keep&& keep) {
  thread_local MoveList pseudo = [] {
    MoveList v;
    v.reserve(256);
    return v;
  }();
  pseudo.clear();
  addPseudoLegalMoves(b, color, pseudo);

  // Where the king stands after each move, without scanning every copy: with a
  // single king of `color` it is where it was unless it moved itself. With none
  // or several, findKing's answer on the copy is used as it is.
  int kings = 0;
  Position kingPos{0, 0};
  for (std::int64_t r = 0; r < 8 && kings < 2; ++r) {
    for (std::int64_t c = 0; c < 8; ++c) {
      if (b.Grid[r][c].Piece == King && b.Grid[r][c].Color == color && kings++ == 0) {
        kingPos = {r, c};
      }
    }
  }
  const std::int64_t opp = detail::opponentOf(color);
  // When the king is safe before the move and stays where it is, the move can
  // only put it in check by opening a line: the square it leaves. Then the check
  // test on the copy needs to look along that one line only, and gives the same
  // answer as the full test. En passant empties a second square and a king move
  // changes the square attacked, so those, and positions with no king or
  // several, get the full test.
  const bool safeBefore = kings == 1 && !detail::attackedIn(b.Grid, kingPos, opp);
  for (const Move& m : pseudo) {
    Board copy = b.ScratchCopy();
    detail::applyMoveTo(copy, m);
    const Square& mover = b.Grid[m.From.Row][m.From.Col];
    bool inCheck;
    if (kings != 1) {
      inCheck = detail::attackedIn(copy.Grid, detail::findKingIn(copy.Grid, color), opp);
    } else if (mover.Piece == King) {
      inCheck = detail::attackedIn(copy.Grid, m.To, opp);
    } else if (safeBefore && !(mover.Piece == Pawn && m.From.Col != m.To.Col &&
                               b.Grid[m.To.Row][m.To.Col].Piece == Empty)) {
      inCheck = detail::attackedThrough(copy.Grid, kingPos, m.From, opp);
    } else {
      inCheck = detail::attackedIn(copy.Grid, kingPos, opp);
    }
    if (!inCheck) keep(m);
  }
}

}  // namespace

std::vector<Move> Board::pawnMoves(Position from, std::int64_t color) const {
  MoveList out;
  addPawnMoves(*this, from, color, out);
  return out;
}

std::vector<Move> Board::knightMoves(Position from, std::int64_t color) const {
  MoveList out;
  addKnightMoves(*this, from, color, out);
  return out;
}

std::vector<Move> Board::slideMoves(Position from, std::int64_t color,
                                    const std::vector<Position>& dirs) const {
  MoveList out;
  addSlideMoves(*this, from, color, dirs, out);
  return out;
}

std::vector<Move> Board::kingMoves(Position from, std::int64_t color) const {
  MoveList out;
  addKingMoves(*this, from, color, out);
  return out;
}

std::vector<Move> Board::generatePseudoLegalMoves(std::int64_t color) const {
  MoveList out;
  out.reserve(64);
  addPseudoLegalMoves(*this, color, out);
  return out;
}

std::vector<Move> Board::generateLegalMoves(std::int64_t color) const {
  MoveList legal;
  legal.reserve(48);
  forEachLegalMove(*this, color, [&](const Move& m) { legal.push_back(m); });
  return legal;
}

std::int64_t Perft(const Board& board, std::int64_t color, int depth) {
  if (depth <= 0) return 1;
  if (depth == 1) {
    std::int64_t count = 0;
    forEachLegalMove(board, color, [&](const Move&) { ++count; });
    return count;
  }
  std::int64_t nodes = 0;
  for (const Move& m : board.generateLegalMoves(color)) {
    Board child = board.ScratchCopy();
    detail::applyMoveTo(child, m);
    nodes += Perft(child, detail::opponentOf(color), depth - 1);
  }
  return nodes;
}

std::int64_t PerftFull(const Board& board, std::int64_t color, int depth) {
  if (depth <= 0) return 1;
  std::int64_t nodes = 0;
  for (const Move& m : board.generateLegalMoves(color)) {
    Board child = board.ScratchCopy();
    detail::applyMoveTo(child, m);
    nodes += PerftFull(child, detail::opponentOf(color), depth - 1);
  }
  return nodes;
}

}  // namespace chess
