// The search's own position against the rules engine: the same legal moves in
// every position reached from a set of tricky ones, and the same perft counts.
#include "ai/position.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ai/ai.h"
#include "board/board.h"

namespace chess {
namespace {

struct PerftCase {
  std::string_view name;
  std::string_view fen;
  int depth;
  std::uint64_t nodes;
};

// Published counts for positions full of castling, en passant, promotions and
// pins (the last, an en passant capture that would expose the king, counted
// by stockfish's `go perft`).
constexpr PerftCase perftCases[] = {
    {"start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 4, 197281},
    {"kiwipete", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 3, 97862},
    {"endgame-pins", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 5, 674624},
    {"promotions", "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 4, 422333},
    {"checks", "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 3, 62379},
    {"symmetric", "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 3,
     89890},
    {"ep-pin", "8/8/8/KPp4r/8/8/8/7k w - c6 0 2", 4, 4225},
};

TEST(FastPerft, PublishedCountsAndTheRulesEngineAgree) {
  for (const PerftCase& c : perftCases) {
    const Expected<FenPosition> pos = ParseFEN(c.fen);
    ASSERT_TRUE(pos.ok()) << c.name;
    EXPECT_EQ(FastPerft(pos.Value, c.depth), c.nodes) << c.name;
    const int shallower = c.depth - 1;
    EXPECT_EQ(FastPerft(pos.Value, shallower),
              static_cast<std::uint64_t>(Perft(pos.Value.board, pos.Value.SideToMove, shallower)))
        << c.name;
  }
}

std::set<std::string> rulesMoves(const Board& b, std::int64_t side) {
  std::set<std::string> out;
  for (const Move& m : b.generateLegalMoves(side)) out.insert(MoveToAlgebraic(m));
  return out;
}

std::set<std::string> fastMoves(const engine::Pos& p) {
  engine::MoveList list;
  engine::generateLegal(p, list);
  std::set<std::string> out;
  for (engine::Move16 m : list) out.insert(engine::moveText(m));
  return out;
}

// Walks every position two plies deep from each case and compares the legal
// move lists, the keys (made incrementally against built from scratch) and
// the boards after each move.
TEST(FastPosition, SameMovesKeysAndBoardsAsTheRulesEngine) {
  for (const PerftCase& c : perftCases) {
    const Expected<FenPosition> start = ParseFEN(c.fen);
    ASSERT_TRUE(start.ok());
    struct Node {
      Board board;
      std::int64_t side;
      engine::Pos pos;
    };
    std::vector<Node> frontier = {
        {start.Value.board.ScratchCopy(), start.Value.SideToMove,
         engine::fromBoard(start.Value.board, start.Value.SideToMove, 0)}};
    for (int ply = 0; ply < 2; ++ply) {
      std::vector<Node> next;
      for (const Node& n : frontier) {
        ASSERT_EQ(fastMoves(n.pos), rulesMoves(n.board, n.side))
            << c.name << " " << ToFEN(n.board, n.side);
        for (const Move& m : n.board.generateLegalMoves(n.side)) {
          Board b = n.board.ScratchCopy();
          b.applyMove(m);
          const engine::Pos made = engine::makeMove(n.pos, engine::fromMove(m));
          const engine::Pos built = engine::fromBoard(b, Opponent(n.side), 0);
          ASSERT_EQ(made.key, built.key) << c.name << " " << MoveToAlgebraic(m);
          ASSERT_EQ(made.board, built.board) << c.name << " " << MoveToAlgebraic(m);
          ASSERT_EQ(made.castling, built.castling) << c.name << " " << MoveToAlgebraic(m);
          next.push_back({std::move(b), Opponent(n.side), made});
        }
      }
      frontier = std::move(next);
    }
  }
}

TEST(FastPosition, MovesTranslateBothWays) {
  for (std::string_view text : {"e2e4", "a7a8q", "h2h1n", "e1g1", "b7c8r", "g2g1b"}) {
    const Expected<Move> m = Board{}.ParseMove(text);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(engine::toMove(engine::fromMove(m.Value)), m.Value) << text;
    EXPECT_EQ(engine::moveText(engine::fromMove(m.Value)), text);
  }
}

}  // namespace
}  // namespace chess
