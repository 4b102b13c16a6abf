/*
 * Checks the default opponent from the bottom up: the static score against sums worked out from
 * the tables, then the search's mate and stalemate scores, then the move it picks. Boards come
 * from a FEN or from moves played out from the initial position. The side to move is handed to the
 * search separately, so it must agree with the board. The suite positions serve three tests:
 * colour symmetry, pinned choices and leaving the board untouched.
 */
#include "ai/ai.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ai/suite_positions.h"
#include "board/test_util.h"
#include "game/game.h"

namespace chess {
namespace {

using testing::FromFEN;
using testing::M;
using testing::State;

// The loop checks nothing itself, so the list must be a legal line with the sides alternating;
// after three moves, for example, the caller must search for Black.
Board After(std::initializer_list<std::string_view> moves) {
  Board b = NewBoard();
  for (std::string_view m : moves) b.applyMove(M(m));
  return b;
}

TEST(Evaluate, ExamplePositions) {
  EXPECT_EQ(evaluate(NewBoard()), 0);
  // The pawn leaves a square worth -20 for one worth 20, hence 40; Black's reply below gains the
  // same and cancels it.
  EXPECT_EQ(evaluate(After({"e2e4"})), 40);
  EXPECT_EQ(evaluate(After({"e2e4", "e7e5"})), 0);
  // The knight goes from -40 on g1 to 10 on f3.
  EXPECT_EQ(evaluate(After({"g1f3"})), 50);
  // Two kings alone score the difference of their table entries.
  EXPECT_EQ(evaluate(FromFEN("4k3/8/8/8/8/8/8/6K1 w - - 0 1")), 30);
  EXPECT_EQ(evaluate(FromFEN("4k3/8/8/8/8/8/8/4K3 w - - 0 1")), 0);
  // The queen's table is the one that is not symmetric between the wings.
  EXPECT_EQ(evaluate(FromFEN("4k3/8/8/8/Q7/8/8/4K3 w - - 0 1")), 900 + 0);
  EXPECT_EQ(evaluate(FromFEN("4k3/8/8/8/7Q/8/8/4K3 w - - 0 1")), 900 - 5);
  // Black's a5 is row 3 and reads row 7 - 3 = 4, the same entries as White's a4 and h4 above, with
  // the sign turned.
  EXPECT_EQ(evaluate(FromFEN("4k3/8/8/q7/8/8/8/4K3 w - - 0 1")), -900 - 0);
  EXPECT_EQ(evaluate(FromFEN("4k3/8/8/7q/8/8/8/4K3 w - - 0 1")), -900 + 5);
}

TEST(Evaluate, MirroredColoursNegateTheScore) {
  for (const auto& p : suite::positions) {
    const Board b = FromFEN(p.fen);
    Board mirrored;
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        Square sq = b.Grid[7 - r][c];
        // Empty squares keep their colour, since they score zero for either side.
        if (sq.Piece != Empty) sq.Color = Opponent(sq.Color);
        mirrored.Grid[r][c] = sq;
      }
    }
    EXPECT_EQ(evaluate(mirrored), -evaluate(b)) << p.name;
  }
}

TEST(Minimax, MateAndStalemateScores) {
  // White to move and checkmated (the fool's mate), and Black likewise.
  const Board whiteMated = After({"f2f3", "e7e5", "g2g4", "d8h4"});
  // The depth still to go is added to the mate score, so a mate reached sooner outweighs a later
  // one: -100000 - 2 here, -100000 - 1 below.
  EXPECT_EQ(minimax(whiteMated, 2, -999999, 999999, White), -100002);
  EXPECT_EQ(minimax(whiteMated, 1, -999999, 999999, White), -100001);
  // At depth 0 the static score is returned before any moves are generated, so a mate on the last
  // ply goes unnoticed.
  EXPECT_EQ(minimax(whiteMated, 0, -999999, 999999, White), evaluate(whiteMated));
  const Board blackMated = FromFEN("R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1");
  EXPECT_EQ(minimax(blackMated, 2, -999999, 999999, Black), 100002);
  EXPECT_EQ(minimax(blackMated, 1, -999999, 999999, Black), 100001);
  EXPECT_EQ(minimax(blackMated, 0, -999999, 999999, Black), evaluate(blackMated));
  const Board stalemate = FromFEN("7k/5Q2/6K1/8/8/8/8/8 b - - 0 1");
  EXPECT_EQ(minimax(stalemate, 1, -999999, 999999, Black), 0);
  EXPECT_EQ(minimax(stalemate, 3, -999999, 999999, Black), 0);
}

TEST(GetBestMove, FindsMateInOneForEitherColour) {
  // The mated child is searched with aiDepth - 1 = 2 plies to go and scores -100002, far below
  // what material can reach.
  const Expected<std::string> black = GetBestMove(After({"f2f3", "e7e5", "g2g4"}), Black);
  ASSERT_TRUE(black.ok());
  EXPECT_EQ(black.Value, "d8h4");
  const Expected<std::string> white =
      GetBestMove(After({"e2e4", "e7e5", "d1h5", "b8c6", "f1c4", "g8f6"}), White);
  ASSERT_TRUE(white.ok());
  EXPECT_EQ(white.Value, "h5f7");
}

TEST(GetBestMove, OnlyMoveAndNoMove) {
  const Expected<std::string> only =
      GetBestMove(FromFEN("k7/8/8/8/8/8/5r2/4r1K1 w - - 0 1"), White);
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only.Value, "g1f2");
  for (std::string_view fen :
       {"R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}) {
    // Checkmate and stalemate give the same error; the caller has to tell them apart.
    const Expected<std::string> none = GetBestMove(FromFEN(fen), Black);
    ASSERT_FALSE(none.ok()) << fen;
    EXPECT_EQ(none.Err->Message, "no legal moves");
    EXPECT_EQ(none.Value, "");
  }
}

TEST(GetBestMove, PromotionComesBackInLowerCaseAndIsPlayable) {
  Game g = NewGame();
  g.Board = FromFEN("8/1P6/8/8/8/8/k7/7K w - - 0 1");
  const Expected<std::string> move = GetBestMove(g.Board, White);
  ASSERT_TRUE(move.ok());
  EXPECT_EQ(move.Value, "b7b8q");
  EXPECT_TRUE(g.MakeMove(move.Value).ok());
}

// The move chosen in each suite position. A change here means the search or
// the move order changed: check that it is intended before updating.
TEST(GetBestMove, PinnedChoicesOnTheSuite) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"start", "b1c3"},        {"after-e4", "g8f6"},      {"italian", "d8f6"},
      {"sicilian", "g8f6"},     {"queens-gambit", "d5c4"}, {"ruy-lopez", "g8f6"},
      {"kiwipete-w", "e2a6"},   {"kiwipete-b", "b4c3"},    {"promotions", "d2d4"},
      {"forks", "d7c8q"},       {"symmetric-w", "c3d5"},   {"symmetric-b", "c6d4"},
      {"knight-sac", "e5f7"},   {"open-king", "h6g7"},     {"rook-lift", "e3g3"},
      {"sicilian-pin", "d4c6"}, {"rook-ending", "b4f4"},   {"king-pawn", "e1f1"},
      {"queen-mates", "b2h8"},  {"back-rank-w", "d1d8"},   {"back-rank-b", "a8a1"},
      {"pawn-race", "f2f4"},
  };
  // Checked before the loop, which indexes both lists together and would otherwise run past the
  // shorter one.
  ASSERT_EQ(std::size(expected), suite::positions.size());
  for (std::size_t i = 0; i < suite::positions.size(); ++i) {
    const auto& p = suite::positions[i];
    // Pairs are matched by index, so a reordered suite stops here instead of comparing a move with
    // the wrong position.
    ASSERT_EQ(p.name, expected[i].first);
    const Expected<FenPosition> pos = ParseFEN(p.fen);
    ASSERT_TRUE(pos.ok());
    const Expected<std::string> move = GetBestMove(pos.Value.board, pos.Value.SideToMove);
    ASSERT_TRUE(move.ok()) << p.name;
    EXPECT_EQ(move.Value, expected[i].second) << p.name;
  }
}

TEST(GetBestMove, NeverChangesTheBoard) {
  for (const auto& p : suite::positions) {
    const Expected<FenPosition> pos = ParseFEN(p.fen);
    ASSERT_TRUE(pos.ok());
    const Board& b = pos.Value.board;
    // The history is reached through a pointer and can be changed even through a const board. One
    // entry makes an append or a clear by the search visible.
    b.MoveHistory->push_back("e2e4");
    const std::string before = State(b);
    // Copies the pointer, not the moves: the checks below cover both which history the board holds
    // and what is in it.
    const auto history = b.MoveHistory;
    const Expected<std::string> move = GetBestMove(b, pos.Value.SideToMove);
    ASSERT_TRUE(move.ok());
    EXPECT_EQ(State(b), before) << p.name;
    EXPECT_EQ(b.MoveHistory, history) << p.name;
    EXPECT_EQ(*b.MoveHistory, History{"e2e4"}) << p.name;
  }
  // On the initial position, the move is one of the twenty.
  const Expected<std::string> first = GetBestMove(NewBoard(), White);
  ASSERT_TRUE(first.ok());
  const std::vector<Move> legal = NewBoard().generateLegalMoves(White);
  // The search returns text and the generator returns moves, so they are compared as text.
  EXPECT_TRUE(std::any_of(legal.begin(), legal.end(),
                          [&](const Move& m) { return MoveToAlgebraic(m) == first.Value; }));
}

}  // namespace
}  // namespace chess
