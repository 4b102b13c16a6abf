// Move generation: pseudo-legal moves per piece in their fixed order, the legal
// filter, and perft, which counts what they generate.
#include <algorithm>
#include <cstddef>

#include "board/board.h"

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

  const std::int64_t opp = Opponent(color);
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
  auto safe = [&](std::int64_t col) { return !b.isSquareAttacked({row, col}, opp); };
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

inline void addPseudoLegalMoves(const Board& b, std::int64_t color, MoveList& out) {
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

// The legal filter. Its helpers are declared inline: without the hint GCC calls
// some of them once per move tried, which measured slower.

// Whether a piece of `byColor` attacks `king` along the line from `king`
// through `through`: the one line a move from `through` can open. False when
// the two squares are not on a common rank, file or diagonal.
inline bool attackedThrough(const Grid& g, Position king, Position through, std::int64_t byColor) {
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

// What the legal filter learns about the mover's king once, before it tries
// any move: how many kings the side has (play always leaves one; a set-up
// position may have none or several), where the first stands, and whether it
// stands attacked there.
struct KingBefore {
  int count = 0;
  Position square{0, 0};
  bool attacked = false;
};

inline KingBefore lookAtKing(const Board& b, std::int64_t color) {
  KingBefore k;
  for (std::int64_t r = 0; r < 8 && k.count < 2; ++r) {
    for (std::int64_t c = 0; c < 8; ++c) {
      if (b.Grid[r][c].Piece == King && b.Grid[r][c].Color == color && k.count++ == 0) {
        k.square = {r, c};
      }
    }
  }
  k.attacked = k.count == 1 && b.isSquareAttacked(k.square, Opponent(color));
  return k;
}

// Whether `m`, played from `before` to `after`, leaves the king of `color`
// attacked: always the answer of after.isInCheck(color), but found by looking
// only where the move can have changed it.
inline bool leavesKingAttacked(const Board& before, const Board& after, const Move& m,
                               std::int64_t color, const KingBefore& king) {
  const std::int64_t opp = Opponent(color);
  const Square& mover = before.Grid[m.From.Row][m.From.Col];
  // No king or several: which of them isInCheck looks at can change with the
  // move, so ask it.
  if (king.count != 1) return after.isInCheck(color);
  // A king move: the king is attacked where it lands. (The squares a castling
  // king starts on and crosses were tested when the move was generated.)
  if (mover.Piece == King) return after.isSquareAttacked(m.To, opp);
  // In check already: only a move that takes the checker or steps between ends
  // it, and only the whole test sees which.
  if (king.attacked) return after.isSquareAttacked(king.square, opp);
  // En passant: the taken pawn's square empties too, a second line that can open.
  const bool enPassant = mover.Piece == Pawn && m.From.Col != m.To.Col &&
                         before.Grid[m.To.Row][m.To.Col].Piece == Empty;
  if (enPassant) return after.isSquareAttacked(king.square, opp);
  // Otherwise the king was safe and stays, and the move empties one square, its
  // origin (the square it fills can only block): only the line from the king
  // through the origin can have opened, a piece pinned to its king moving off
  // the pin.
  return attackedThrough(after.Grid, king.square, m.From, opp);
}

// Calls `keep(move)` for each legal move of `color` among `pseudo`, the
// pseudo-legal moves of `color` on `b`, in their order. The list is the
// caller's, so a caller that reuses one allocates nothing here.
template <class Keep>
void forEachLegalMove(const Board& b, std::int64_t color, const MoveList& pseudo, Keep&& keep) {
  const KingBefore king = lookAtKing(b, color);
  for (const Move& m : pseudo) {
    Board after = b.ScratchCopy();
    after.applyMove(m);
    if (!leavesKingAttacked(b, after, m, color, king)) keep(m);
  }
}

// Replaces `moves` with the legal moves of `color` in generation order: the
// pseudo-legal moves are generated into it, and those that leave the king
// attacked are taken out again in place. For perft, which keeps one list per
// ply.
void generateLegalInto(const Board& b, std::int64_t color, MoveList& moves) {
  moves.clear();
  addPseudoLegalMoves(b, color, moves);
  std::size_t kept = 0;
  forEachLegalMove(b, color, moves, [&](const Move& m) { moves[kept++] = m; });
  moves.resize(kept);
}

// Perft below `b`, with `lists[depth]` as the move list of this ply: one list
// per ply, reused from one position to the next.
std::int64_t perft(const Board& b, std::int64_t color, int depth, PerftLeaves leaves,
                   std::vector<MoveList>& lists) {
  MoveList& moves = lists[static_cast<std::size_t>(depth)];
  if (depth == 1 && leaves == PerftLeaves::Bulk) {
    moves.clear();
    addPseudoLegalMoves(b, color, moves);
    std::int64_t count = 0;
    forEachLegalMove(b, color, moves, [&](const Move&) { ++count; });
    return count;
  }
  generateLegalInto(b, color, moves);
  std::int64_t nodes = 0;
  for (const Move& m : moves) {
    Board child = b.ScratchCopy();
    child.applyMove(m);
    nodes += depth == 1 ? 1 : perft(child, Opponent(color), depth - 1, leaves, lists);
  }
  return nodes;
}

std::vector<MoveList> perftLists(int depth) {
  std::vector<MoveList> lists(static_cast<std::size_t>(depth) + 1);
  for (MoveList& l : lists) l.reserve(256);
  return lists;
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

namespace {

// The pseudo-legal moves of `color` on `b`, in one buffer per thread, warm in
// the cache. Valid until the next call on this thread; nothing that uses it
// calls back in here.
const MoveList& pseudoLegalScratch(const Board& b, std::int64_t color) {
  thread_local MoveList pseudo = [] {
    MoveList v;
    v.reserve(256);
    return v;
  }();
  pseudo.clear();
  addPseudoLegalMoves(b, color, pseudo);
  return pseudo;
}

bool isLegalAmong(const Board& b, std::int64_t color, const Move& m, const KingBefore& king) {
  Board after = b.ScratchCopy();
  after.applyMove(m);
  return !leavesKingAttacked(b, after, m, color, king);
}

}  // namespace

bool Board::isLegalMove(const Move& move, std::int64_t color) const {
  for (const Move& m : pseudoLegalScratch(*this, color)) {
    if (m == move) return isLegalAmong(*this, color, m, lookAtKing(*this, color));
  }
  return false;
}

bool Board::hasLegalMove(std::int64_t color) const {
  const MoveList& pseudo = pseudoLegalScratch(*this, color);
  const KingBefore king = lookAtKing(*this, color);
  return std::any_of(pseudo.begin(), pseudo.end(),
                     [&](const Move& m) { return isLegalAmong(*this, color, m, king); });
}

std::vector<Move> Board::generateLegalMoves(std::int64_t color) const {
  // The search asks for the legal list at every node. The pseudo-legal list it
  // is filtered from is the thread's scratch list: filtered in place in the
  // returned list instead, the computer's replies measured about a fifth
  // slower. The filter only appends to `legal`.
  const MoveList& pseudo = pseudoLegalScratch(*this, color);
  MoveList legal;
  legal.reserve(48);
  forEachLegalMove(*this, color, pseudo, [&](const Move& m) { legal.push_back(m); });
  return legal;
}

std::int64_t Perft(const Board& board, std::int64_t color, int depth, PerftLeaves leaves) {
  if (depth <= 0) return 1;
  std::vector<MoveList> lists = perftLists(depth);
  return perft(board, color, depth, leaves, lists);
}

std::vector<DivideLine> Divide(const Board& board, std::int64_t color, int depth,
                               PerftLeaves leaves) {
  std::vector<DivideLine> out;
  if (depth <= 0) return out;
  std::vector<MoveList> lists = perftLists(depth);
  for (const Move& m : board.generateLegalMoves(color)) {
    Board child = board.ScratchCopy();
    child.applyMove(m);
    const std::int64_t nodes =
        depth == 1 ? 1 : perft(child, Opponent(color), depth - 1, leaves, lists);
    out.push_back({m, nodes});
  }
  return out;
}

}  // namespace chess
