#include "ai/ai.h"

#include <algorithm>

namespace chess {

const std::array<std::int64_t, 7> pieceValues = {0, 100, 320, 330, 500, 900, 20000};

// clang-format off
const PieceSquareTable pawnTable = {{
    {0, 0, 0, 0, 0, 0, 0, 0},
    {50, 50, 50, 50, 50, 50, 50, 50},
    {10, 10, 20, 30, 30, 20, 10, 10},
    {5, 5, 10, 25, 25, 10, 5, 5},
    {0, 0, 0, 20, 20, 0, 0, 0},
    {5, -5, -10, 0, 0, -10, -5, 5},
    {5, 10, 10, -20, -20, 10, 10, 5},
    {0, 0, 0, 0, 0, 0, 0, 0},
}};

const PieceSquareTable knightTable = {{
    {-50, -40, -30, -30, -30, -30, -40, -50},
    {-40, -20, 0, 0, 0, 0, -20, -40},
    {-30, 0, 10, 15, 15, 10, 0, -30},
    {-30, 5, 15, 20, 20, 15, 5, -30},
    {-30, 0, 15, 20, 20, 15, 0, -30},
    {-30, 5, 10, 15, 15, 10, 5, -30},
    {-40, -20, 0, 5, 5, 0, -20, -40},
    {-50, -40, -30, -30, -30, -30, -40, -50},
}};

const PieceSquareTable bishopTable = {{
    {-20, -10, -10, -10, -10, -10, -10, -20},
    {-10, 0, 0, 0, 0, 0, 0, -10},
    {-10, 0, 5, 10, 10, 5, 0, -10},
    {-10, 5, 5, 10, 10, 5, 5, -10},
    {-10, 0, 10, 10, 10, 10, 0, -10},
    {-10, 10, 10, 10, 10, 10, 10, -10},
    {-10, 5, 0, 0, 0, 0, 5, -10},
    {-20, -10, -10, -10, -10, -10, -10, -20},
}};

const PieceSquareTable rookTable = {{
    {0, 0, 0, 0, 0, 0, 0, 0},
    {5, 10, 10, 10, 10, 10, 10, 5},
    {-5, 0, 0, 0, 0, 0, 0, -5},
    {-5, 0, 0, 0, 0, 0, 0, -5},
    {-5, 0, 0, 0, 0, 0, 0, -5},
    {-5, 0, 0, 0, 0, 0, 0, -5},
    {-5, 0, 0, 0, 0, 0, 0, -5},
    {0, 0, 0, 5, 5, 0, 0, 0},
}};

const PieceSquareTable queenTable = {{
    {-20, -10, -10, -5, -5, -10, -10, -20},
    {-10, 0, 0, 0, 0, 0, 0, -10},
    {-10, 0, 5, 5, 5, 5, 0, -10},
    {-5, 0, 5, 5, 5, 5, 0, -5},
    {0, 0, 5, 5, 5, 5, 0, -5},
    {-10, 5, 5, 5, 5, 5, 0, -10},
    {-10, 0, 5, 0, 0, 0, 0, -10},
    {-20, -10, -10, -5, -5, -10, -10, -20},
}};

const PieceSquareTable kingTable = {{
    {-30, -40, -40, -50, -50, -40, -40, -30},
    {-30, -40, -40, -50, -50, -40, -40, -30},
    {-30, -40, -40, -50, -50, -40, -40, -30},
    {-30, -40, -40, -50, -50, -40, -40, -30},
    {-20, -30, -30, -40, -40, -30, -30, -20},
    {-10, -20, -20, -20, -20, -20, -20, -10},
    {20, 20, 0, 0, 0, 0, 20, 20},
    {20, 30, 10, 0, 0, 10, 30, 20},
}};
// clang-format on

namespace {

// Bounds beyond every reachable score: mates stay within 100000 + aiDepth.
constexpr std::int64_t windowBound = 999999;
constexpr std::int64_t mateScore = 100000;

thread_local std::int64_t nodesSearched = 0;

const PieceSquareTable* tableFor(std::int64_t piece) {
  switch (piece) {
    case Pawn:
      return &pawnTable;
    case Knight:
      return &knightTable;
    case Bishop:
      return &bishopTable;
    case Rook:
      return &rookTable;
    case Queen:
      return &queenTable;
    case King:
      return &kingTable;
    default:
      return nullptr;
  }
}

// What one square adds to the score, by piece code, side (0 White, 1 any other
// colour) and square index: value plus table bonus, negated for Black, with the
// table mirrored top to bottom. Derived once from the tables above, so that
// evaluate, which runs at every leaf, is one lookup per square. Row 0 (Empty)
// and row 7 (any code beyond King, which play never produces) hold zeros.
struct SquareScores {
  std::int64_t score[8][2][64];
};

const SquareScores squareScores = [] {
  SquareScores s{};
  for (std::int64_t piece = Pawn; piece <= King; ++piece) {
    const PieceSquareTable& table = *tableFor(piece);
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        s.score[piece][0][r * 8 + c] = pieceValues[piece] + table[r][c];
        s.score[piece][1][r * 8 + c] = -(pieceValues[piece] + table[7 - r][c]);
      }
    }
  }
  return s;
}();

}  // namespace

std::int64_t evaluate(const Board& b) {
  std::int64_t score = 0;
  for (int sq = 0; sq < 64; ++sq) {
    const Square& s = b.Grid.Cells[sq];
    const std::uint64_t piece = std::min<std::uint64_t>(static_cast<std::uint64_t>(s.Piece), 7);
    score += squareScores.score[piece][s.Color == White ? 0 : 1][sq];
  }
  return score;
}

std::int64_t minimax(const Board& b, std::int64_t depth, std::int64_t alpha, std::int64_t beta,
                     std::int64_t color) {
  ++nodesSearched;
  if (depth == 0) return evaluate(b);

  const std::vector<Move> moves = b.generateLegalMoves(color);
  if (moves.empty()) {
    if (!b.isInCheck(color)) return 0;
    return color == White ? -mateScore - depth : mateScore + depth;
  }

  const std::int64_t opp = Opponent(color);
  if (color == White) {
    std::int64_t maxEval = -windowBound;
    for (const Move& m : moves) {
      Board child = b.ScratchCopy();
      child.applyMove(m);
      maxEval = std::max(maxEval, minimax(child, depth - 1, alpha, beta, opp));
      alpha = std::max(alpha, maxEval);
      if (alpha >= beta) break;
    }
    return maxEval;
  }
  std::int64_t minEval = windowBound;
  for (const Move& m : moves) {
    Board child = b.ScratchCopy();
    child.applyMove(m);
    minEval = std::min(minEval, minimax(child, depth - 1, alpha, beta, opp));
    beta = std::min(beta, minEval);
    if (beta <= alpha) break;
  }
  return minEval;
}

Expected<std::string> GetBestMove(const Board& b, std::int64_t color) {
  std::vector<Move> moves = b.generateLegalMoves(color);
  if (moves.empty()) return {{}, Error{"no legal moves"}};

  // Captures of the most valuable pieces first. A stable sort keeps generation
  // order among equal values, so the choice among equally scored moves depends
  // only on the position, on every compiler and standard library.
  const auto captureValue = [&](const Move& m) {
    const std::int64_t victim = b.Grid[m.To.Row][m.To.Col].Piece;
    return victim >= Empty && victim <= King ? pieceValues[victim] : 0;
  };
  std::stable_sort(moves.begin(), moves.end(),
                   [&](const Move& x, const Move& y) { return captureValue(x) > captureValue(y); });

  std::int64_t alpha = -windowBound;
  std::int64_t beta = windowBound;
  std::int64_t bestScore = 0;
  Move bestMove = moves.front();
  bool first = true;
  const std::int64_t opp = Opponent(color);
  for (const Move& m : moves) {
    Board child = b.ScratchCopy();
    child.applyMove(m);
    const std::int64_t score = minimax(child, aiDepth - 1, alpha, beta, opp);
    // The first score does not narrow the window; after it, only a strict
    // improvement replaces the best move, so ties keep the earlier move.
    if (first) {
      bestMove = m;
      bestScore = score;
      first = false;
    } else if (color == White && score > bestScore) {
      bestMove = m;
      bestScore = score;
      alpha = score;
    } else if (color == Black && score < bestScore) {
      bestMove = m;
      bestScore = score;
      beta = score;
    }
  }
  return {MoveToAlgebraic(bestMove), std::nullopt};
}

std::int64_t SearchNodeCount() {
  return nodesSearched;
}

}  // namespace chess
