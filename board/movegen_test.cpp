// Move generation: the fixed order of the lists, the rules of each piece, the
// legal filter, and perft against published counts.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/board.h"
#include "board/test_util.h"

namespace chess {
namespace {

using testing::FromFEN;
using testing::State;
using testing::Texts;

// The whole list is compared as one string, so a changed order fails just as a missing move does.
// Squares are walked from rank 8 down to rank 1, file a to h: White's pawns on rank 2 therefore
// come before its knights on rank 1, while Black's knights on rank 8 come before its pawns.
TEST(Moves, InitialPositionInGenerationOrder) {
  const Board b = NewBoard();
  EXPECT_EQ(Texts(b.generateLegalMoves(White)),
            "a2a3 a2a4 b2b3 b2b4 c2c3 c2c4 d2d3 d2d4 e2e3 e2e4 f2f3 f2f4 g2g3 g2g4 h2h3 h2h4 "
            "b1a3 b1c3 g1f3 g1h3");
  EXPECT_EQ(Texts(b.generateLegalMoves(Black)),
            "b8a6 b8c6 g8f6 g8h6 a7a6 a7a5 b7b6 b7b5 c7c6 c7c5 d7d6 d7d5 e7e6 e7e5 f7f6 f7f5 "
            "g7g6 g7g5 h7h6 h7h5");
}

// One row of the rules table. The colour is handed to the generator separately, because
// generateLegalMoves takes it as an argument and does not get it from the FEN's side field here.
struct ListCase {
  std::string_view name;
  std::string_view fen;
  std::int64_t color;
  // Moves in generation order with single spaces between them. An empty string means there is no
  // legal move, and hasLegalMove is checked against the same fact.
  std::string_view legal;
};

TEST(Moves, OrderAndRulesTable) {
  // Many rows show a rule by what is absent. With the black rook on f8 the f-file is covered, so
  // e1f1, e1f2 and the castling move e1g1 are gone, while e1c1 stays because c1 and d1 are not
  // attacked. With the rook on b8 only b1 is attacked, and the king does not cross it, so e1c1
  // stays too.
  const ListCase cases[] = {
      {"promotion pieces in the order q r b n, straight then capture",
       "3r3k/4P3/8/8/8/8/8/K7 w - - 0 1", White,
       "e7e8q e7e8r e7e8b e7e8n e7d8q e7d8r e7d8b e7d8n a1a2 a1b2 a1b1"},
      {"a blocked pawn has no double advance", "4k3/8/8/8/8/4n3/4P3/K7 w - - 0 1", White,
       "a1a2 a1b2 a1b1"},
      {"en passant comes after the advance and the ordinary capture",
       "4k3/8/8/8/3pP3/2N5/8/4K3 b - e3 0 1", Black, "e8d8 e8f8 e8d7 e8e7 e8f7 d4d3 d4c3 d4e3"},
      {"castling on both sides, king's side first, after the steps",
       "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", White,
       "a1a2 a1a3 a1a4 a1a5 a1a6 a1a7 a1a8 a1b1 a1c1 a1d1 e1d2 e1e2 e1f2 e1d1 e1f1 e1g1 e1c1 "
       "h1h2 h1h3 h1h4 h1h5 h1h6 h1h7 h1h8 h1g1 h1f1"},
      {"no castling through an attacked square", "4kr2/8/8/8/8/8/8/R3K2R w KQ - 0 1", White,
       "a1a2 a1a3 a1a4 a1a5 a1a6 a1a7 a1a8 a1b1 a1c1 a1d1 e1d2 e1e2 e1d1 e1c1 "
       "h1h2 h1h3 h1h4 h1h5 h1h6 h1h7 h1h8 h1g1 h1f1"},
      {"no castling out of check", "4k3/8/8/8/8/8/4r3/R3K2R w KQ - 0 1", White, "e1e2 e1d1 e1f1"},
      {"queen's side with b1 attacked but c1 and d1 safe", "1r2k3/8/8/8/8/8/8/R3K3 w Q - 0 1",
       White, "a1a2 a1a3 a1a4 a1a5 a1a6 a1a7 a1a8 a1b1 a1c1 a1d1 e1d2 e1e2 e1f2 e1d1 e1f1 e1c1"},
      {"without the flag there is no castling, even with the rook at home",
       "4k3/8/8/8/8/8/8/4K2R w - - 0 1", White,
       "e1d2 e1e2 e1f2 e1d1 e1f1 h1h2 h1h3 h1h4 h1h5 h1h6 h1h7 h1h8 h1g1 h1f1"},
      {"a pinned piece moves only along the pin", "4k3/4r3/8/8/8/8/4R3/4K3 w - - 0 1", White,
       "e2e3 e2e4 e2e5 e2e6 e2e7 e1d2 e1f2 e1d1 e1f1"},
      {"in check only moves that end it", "4k3/8/8/8/8/5n2/8/3QK3 w - - 0 1", White,
       "d1f3 e1e2 e1f2 e1f1"},
      {"checkmated: no moves", "R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1", Black, ""},
      {"stalemated: no moves", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", Black, ""},
      {"knights and kings on the edge do not wrap", "8/8/8/7N/8/8/8/k6K w - - 0 1", White,
       "h5g7 h5f6 h5f4 h5g3 h1g2 h1h2 h1g1"},
  };
  for (const auto& t : cases) {
    const Board b = FromFEN(t.fen);
    EXPECT_EQ(Texts(b.generateLegalMoves(t.color)), t.legal) << t.name;
    // The quick questions agree with the list: each pseudo-legal move, and
    // whether there is any legal move at all.
    EXPECT_EQ(b.hasLegalMove(t.color), !t.legal.empty()) << t.name;
    // Kept as Move values this time, because the loop below tests membership rather than text.
    const std::vector<Move> legal = b.generateLegalMoves(t.color);
    for (const Move& m : b.generatePseudoLegalMoves(t.color)) {
      // This works in both directions: isLegalMove must accept what the legal list holds and
      // refuse a pseudo-legal move the list leaves out. In the pinned-rook row e2e3 has to pass
      // and e2d2 has to fail; in the mate and stalemate rows every pseudo-legal move has to be
      // refused.
      EXPECT_EQ(b.isLegalMove(m, t.color), std::find(legal.begin(), legal.end(), m) != legal.end())
          << t.name << ": " << Texts({m});
    }
  }
}

// This is the pinned-rook position from the table. The legal list there has 9 moves and this one
// has 16: the 7 extra are the rook's sideways steps from e2, which would open the e-file to the
// rook on e7.
TEST(Moves, PseudoLegalKeepsMovesIntoCheck) {
  const Board b = FromFEN("4k3/4r3/8/8/8/8/4R3/4K3 w - - 0 1");
  EXPECT_EQ(Texts(b.generatePseudoLegalMoves(White)),
            "e2e3 e2e4 e2e5 e2e6 e2e7 e2d2 e2c2 e2b2 e2a2 e2f2 e2g2 e2h2 e1d2 e1f2 e1d1 e1f1");
}

TEST(Moves, PerPieceGenerators) {
  const Board b = FromFEN("4k3/8/8/8/3Q4/8/8/4K3 w - - 0 1");
  // Row 0 is rank 8, so {4, 3} is rank 8 - 4 = 4 on file d. Each ray is listed from the nearest
  // square outward, and the rays follow the order of the direction table passed in.
  EXPECT_EQ(Texts(b.slideMoves({4, 3}, White, diagDirs)),
            "d4c5 d4b6 d4a7 d4e5 d4f6 d4g7 d4h8 d4c3 d4b2 d4a1 d4e3 d4f2 d4g1");
  EXPECT_EQ(Texts(b.slideMoves({4, 3}, White, orthoDirs)),
            "d4d5 d4d6 d4d7 d4d8 d4d3 d4d2 d4d1 d4c4 d4b4 d4a4 d4e4 d4f4 d4g4 d4h4");
  EXPECT_EQ(Texts(b.knightMoves({4, 3}, White)), "d4c6 d4e6 d4b5 d4f5 d4b3 d4f3 d4c2 d4e2");
  EXPECT_EQ(Texts(b.kingMoves({7, 4}, White)), "e1d2 e1e2 e1f2 e1d1 e1f1");
  EXPECT_EQ(Texts(NewBoard().pawnMoves({6, 4}, White)), "e2e3 e2e4");
}

// The results are thrown away; only the side effects matter. The position has castling rights for
// both sides, so a right lost while trying a move would show up in the State text, as would a
// displaced piece.
TEST(Moves, GenerationNeverChangesTheBoard) {
  const Board b = FromFEN("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1");
  const std::string before = State(b);
  b.generateLegalMoves(White);
  b.generateLegalMoves(Black);
  EXPECT_EQ(State(b), before);
}

// Castling and en passant need no marks of their own in move text: they read back as a plain king
// or pawn move. Promotions do need their letter, and the first position supplies them through
// Black's pawn on b2, which can go to b1 or take on a1.
TEST(Moves, EveryGeneratedMoveReadsBackFromItsText) {
  for (std::string_view fen :
       {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -"}) {
    const Board b = FromFEN(fen);
    for (std::int64_t color : {White, Black}) {
      for (const Move& m : b.generatePseudoLegalMoves(color)) {
        const Expected<Move> back = b.ParseMove(MoveToAlgebraic(m));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.Value, m) << MoveToAlgebraic(m);
      }
    }
  }
}

// Published node counts of the standard test positions, at depths that keep
// the suite quick (the benchmark runs them deeper).
TEST(Perft, StandardPositions) {
  const struct {
    std::string_view fen;
    int depth;
    std::int64_t nodes;
  } cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 4, 197281},
      {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", 3, 97862},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -", 5, 674624},
      {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -", 4, 422333},
      {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ -", 3, 62379},
      {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - -", 3, 89890},
  };
  for (const auto& t : cases) {
    const Expected<FenPosition> pos = ParseFEN(t.fen);
    ASSERT_TRUE(pos.ok()) << t.fen;
    // The side to move comes from the parsed FEN, since the board alone does not tell Perft who
    // starts.
    EXPECT_EQ(Perft(pos.Value.board, pos.Value.SideToMove, t.depth), t.nodes) << t.fen;
  }
  // The two ways of counting agree.
  const Board kiwipete = FromFEN(cases[1].fen);
  // Relies on the second table row being this position with White to move; keep that in mind when
  // reordering the table.
  EXPECT_EQ(Perft(kiwipete, White, 2, PerftLeaves::Full), Perft(kiwipete, White, 2));
  // At depth 0 the position itself is the single leaf.
  EXPECT_EQ(Perft(NewBoard(), White, 0), 1);
}

// Divide lists the legal moves in generation order with the count below each,
// and the counts add up to perft.
TEST(Perft, DivideSplitsItByRootMove) {
  const Board kiwipete =
      FromFEN("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1");
  const std::vector<DivideLine> lines = Divide(kiwipete, White, 3);
  std::vector<Move> moves;
  std::int64_t total = 0;
  for (const DivideLine& line : lines) {
    moves.push_back(line.Move);
    total += line.Nodes;
  }
  EXPECT_EQ(Texts(moves), Texts(kiwipete.generateLegalMoves(White)));
  // The same count as the depth 3 row for this position in the perft table.
  EXPECT_EQ(total, 97862);
  EXPECT_EQ(Divide(kiwipete, White, 3, PerftLeaves::Full).back().Nodes, lines.back().Nodes);

  std::string depthOne;
  // At depth 1 nothing is left to play below a root move, so each line counts exactly 1.
  for (const DivideLine& line : Divide(NewBoard(), Black, 1)) {
    depthOne += MoveToAlgebraic(line.Move) + ":" + std::to_string(line.Nodes) + " ";
  }
  EXPECT_EQ(depthOne,
            "b8a6:1 b8c6:1 g8f6:1 g8h6:1 a7a6:1 a7a5:1 b7b6:1 b7b5:1 c7c6:1 c7c5:1 d7d6:1 "
            "d7d5:1 e7e6:1 e7e5:1 f7f6:1 f7f5:1 g7g6:1 g7g5:1 h7h6:1 h7h5:1 ");
  // Depth 0 has no root move to list, so here the lines do not add up to Perft, which gives 1.
  EXPECT_TRUE(Divide(NewBoard(), White, 0).empty());
}

}  // namespace
}  // namespace chess
