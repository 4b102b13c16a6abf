// Board setup, copies, attacks and check, and move application.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/test_util.h"

namespace chess {
namespace {

using testing::FromFEN;
using testing::M;
using testing::State;

// Exercises Board through small scenarios: a position comes from NewBoard, a FEN string or
// hand-placed pieces, an operation runs, and the result is compared with a written expectation.
// Copies and applied moves are compared through the text State gives, eight rows from rank 8 down
// with a dot for an empty square, then the castling letters and the en passant square, so a stray
// change to one of these fails a test too. Grid indices follow the same order: row 0 is rank 8 and
// column 0 the a-file. The side to move is not in that text.
constexpr std::string_view initialState =
    "rnbqkbnr/pppppppp/......../......../......../......../PPPPPPPP/RNBQKBNR/ KQkq ep=-";

TEST(NewBoard, SetsUpTheInitialPosition) {
  const Board b = NewBoard();
  EXPECT_EQ(State(b), initialState);
  // Row 7 is rank 1, so these four squares are e1, d8, a2 and h7; reading them directly pins the
  // index order apart from the text.
  EXPECT_EQ(b.Grid[7][4], (Square{King, White}));
  EXPECT_EQ(b.Grid[0][3], (Square{Queen, Black}));
  EXPECT_EQ(b.Grid[6][0], (Square{Pawn, White}));
  EXPECT_EQ(b.Grid[1][7], (Square{Pawn, Black}));
  ASSERT_NE(b.MoveHistory, nullptr);
  EXPECT_TRUE(b.MoveHistory->empty());
}

TEST(CastlingRights, BehaveAsAMapOfFourKeys) {
  CastlingRights rights{true, true, true, true};
  for (std::string_view key : {"K", "Q", "k", "q"}) EXPECT_TRUE(rights.Get(key)) << key;
  // Any other key is absent: it reads false, and clearing it adds nothing.
  for (std::string_view key : {"", "KQ", "x", "kk"}) EXPECT_FALSE(rights.Get(key)) << key;
  rights.Clear("x");
  EXPECT_EQ(rights, (CastlingRights{true, true, true, true}));
  rights.Clear("k");
  // The third initialiser is Black's king side, the only flag that has dropped.
  EXPECT_EQ(rights, (CastlingRights{true, true, false, true}));
}

// Changes go both ways, first to the copy and then to the source, because a shared grid or shared
// rights could show in either direction.
TEST(Clone, IsIndependentButSharesTheHistory) {
  Board source = FromFEN("4k3/8/8/8/4P3/8/8/R3K2R b KQ e3 0 1");
  source.MoveHistory->push_back("e2e4");
  Board copy = source.Clone();
  EXPECT_EQ(State(copy), State(source));

  copy.Castling.Clear("K");
  copy.EnPassantTarget.reset();
  copy.Grid[0][0] = Square{Rook, Black};
  EXPECT_EQ(State(source), "....k.../......../......../......../....P.../......../......../R...K..R/ KQ ep=e3");
  source.Castling.Clear("Q");
  EXPECT_TRUE(copy.Castling.Get("Q"));

  // The history is the same list, and stays alive for a copy that outlives
  // the board it was copied from.
  EXPECT_EQ(copy.MoveHistory, source.MoveHistory);
  {
    // The push comes after Clone, so finding d2d4 in the copy proves a shared list and not a
    // snapshot. The assignment also replaces the list holding e2e4, which is why the size below is
    // 1.
    Board temporary = NewBoard();
    copy = temporary.Clone();
    temporary.MoveHistory->push_back("d2d4");
  }
  ASSERT_EQ(copy.MoveHistory->size(), 1u);
  EXPECT_EQ(copy.MoveHistory->front(), "d2d4");
}

TEST(Board, InBounds) {
  // Valid indices are 0 to 7 on both axes. The values are signed because a caller may step off the
  // board first and ask afterwards, as with row -1.
  const struct {
    std::int64_t r, c;
    bool in;
  } cases[] = {{-1, 0, false}, {0, 8, false}, {8, 8, false}, {0, -1, false},
               {0, 0, true},   {7, 7, true},  {3, 5, true}};
  for (const auto& t : cases) EXPECT_EQ(Board::inBounds(t.r, t.c), t.in) << t.r << "," << t.c;
}

TEST(Board, FindKing) {
  const Board initial = NewBoard();
  EXPECT_EQ(initial.findKing(White), (Position{7, 4}));
  EXPECT_EQ(initial.findKing(Black), (Position{0, 4}));
  Board none;
  none.Grid[3][3] = Square{King, Black};
  // A missing king gives {0, 0}, the same answer as a king on a8, so callers cannot tell the two
  // apart. Black's king on d5 is not taken for White's.
  EXPECT_EQ(none.findKing(White), (Position{0, 0}));
  // With two kings of a colour, the first in a8..h1 order.
  Board two;
  two.Grid[6][1] = Square{King, White};
  two.Grid[2][6] = Square{King, White};
  EXPECT_EQ(two.findKing(White), (Position{2, 6}));
}

TEST(Attacks, SquaresAttackedInTheInitialPosition) {
  const Board b = NewBoard();
  EXPECT_FALSE(b.isInCheck(White));
  EXPECT_FALSE(b.isInCheck(Black));
  EXPECT_TRUE(b.isSquareAttacked({5, 4}, White));   // e3: pawns d2, f2
  EXPECT_TRUE(b.isSquareAttacked({5, 5}, White));   // f3: pawns e2, g2, knight g1
  // The e2 pawn can advance to e4, but a push is not an attack.
  EXPECT_FALSE(b.isSquareAttacked({4, 4}, White));  // e4
  EXPECT_FALSE(b.isSquareAttacked({4, 4}, Black));
  EXPECT_TRUE(b.isSquareAttacked({2, 0}, Black));  // a6: pawn b7, knight b8
  EXPECT_FALSE(b.isSquareAttacked({2, 0}, White));
}

// The field by names the attacking colour; every position says White to move, even where Black's
// attacks are tested. For the white pawn on e4, row 4 and column 4, the attacked squares are {3,
// 3} and {3, 5}, while {3, 4} straight ahead is not.
TEST(Attacks, ByPieceKind) {
  const struct {
    std::string_view fen;
    Position square;
    std::int64_t by;
    bool attacked;
  } cases[] = {
      // A rook's ray stops at the first piece; what stands on the target is irrelevant.
      {"8/8/8/8/8/8/P7/R7 w - - 0 1", {0, 0}, White, false},
      {"r7/8/8/8/8/8/8/R7 w - - 0 1", {0, 0}, White, true},
      {"R7/8/8/8/8/8/8/R7 w - - 0 1", {0, 0}, White, true},
      // Pawns attack diagonally forward only.
      {"8/8/8/8/4P3/8/8/8 w - - 0 1", {3, 3}, White, true},
      {"8/8/8/8/4P3/8/8/8 w - - 0 1", {3, 5}, White, true},
      {"8/8/8/8/4P3/8/8/8 w - - 0 1", {3, 4}, White, false},
      {"8/8/8/8/4P3/8/8/8 w - - 0 1", {5, 3}, White, false},
      {"8/8/8/8/4p3/8/8/8 w - - 0 1", {5, 3}, Black, true},
      {"8/8/8/8/4p3/8/8/8 w - - 0 1", {5, 5}, Black, true},
      {"8/8/8/8/4p3/8/8/8 w - - 0 1", {3, 3}, Black, false},
      // A queen along both kinds of ray, a bishop only diagonally, a king only next to it.
      {"8/8/8/3Q4/8/8/8/8 w - - 0 1", {3, 7}, White, true},
      {"8/8/8/3Q4/8/8/8/8 w - - 0 1", {6, 0}, White, true},
      {"8/8/8/3B4/8/8/8/8 w - - 0 1", {3, 7}, White, false},
      {"8/8/8/3B4/8/8/8/8 w - - 0 1", {0, 0}, White, true},
      {"8/8/8/3K4/8/8/8/8 w - - 0 1", {4, 4}, White, true},
      {"8/8/8/3K4/8/8/8/8 w - - 0 1", {5, 3}, White, false},
      // The other colour's piece does not count for this one.
      {"8/8/8/3q4/8/8/8/8 w - - 0 1", {3, 7}, White, false},
      // No wrapping from the h-file to the a-file.
      {"8/8/8/8/8/8/8/N7 w - - 0 1", {6, 7}, White, false},
      {"8/8/8/7N/8/8/8/8 w - - 0 1", {2, 0}, White, false},
      {"8/8/8/7P/8/8/8/8 w - - 0 1", {2, 0}, White, false},
      {"8/8/8/7K/8/8/8/8 w - - 0 1", {3, 0}, White, false},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(FromFEN(t.fen).isSquareAttacked(t.square, t.by), t.attacked)
        << t.fen << " square " << algebraic(t.square);
  }
}

TEST(Attacks, CheckUsesTheFirstKingOrA8) {
  EXPECT_TRUE(FromFEN("4k3/8/8/8/8/8/8/4R1K1 w - - 0 1").isInCheck(Black));
  EXPECT_FALSE(FromFEN("4k3/8/8/8/8/8/8/4R1K1 w - - 0 1").isInCheck(White));
  // Without a king, the question is asked about a8.
  EXPECT_TRUE(FromFEN("8/8/8/8/8/8/8/R5K1 w - - 0 1").isInCheck(Black));
  // From b1 the rook does not reach a8, so the answer turns false: a missing king is not in itself
  // reported as check.
  EXPECT_FALSE(FromFEN("8/8/8/8/8/8/8/1R4K1 w - - 0 1").isInCheck(Black));
}

struct ApplyCase {
  std::string_view name;
  std::string_view fen;
  // Origin, destination and an optional promotion letter, as in e7e8q. They are applied in order
  // to one board.
  std::vector<std::string_view> moves;
  std::string_view after;
};

// applyMove reads special moves from their shape. A pawn going diagonally onto an empty square
// takes en passant: e5d6 clears d5, on the origin's row and the destination's column, yet leaves
// d5 alone when d6 holds a piece. A king moving two columns brings the rook, so e1g1 puts h1's
// rook on f1.
TEST(ApplyMove, Table) {
  // Corner rights go by squares, not by what stands there: the knight reaching a1 clears Q
  // although a1 was empty, and h7h5 keeps k although h8 is empty. A double advance records the
  // middle row, (6 + 4) / 2 = 5 for e2e4, which is e3, whether or not an enemy pawn could take.
  const ApplyCase cases[] = {
      {"double advance sets the en passant square",
       "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
       {"e2e4"},
       "rnbqkbnr/pppppppp/......../......../....P.../......../PPPP.PPP/RNBQKBNR/ KQkq ep=e3"},
      {"the next move clears it",
       "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
       {"e2e4", "g8f6"},
       "rnbqkb.r/pppppppp/.....n../......../....P.../......../PPPP.PPP/RNBQKBNR/ KQkq ep=-"},
      {"black double advance",
       "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1",
       {"d7d5"},
       "rnbqkbnr/ppp.pppp/......../...p..../......../......../PPPPPPPP/RNBQKBNR/ KQkq ep=d6"},
      {"en passant removes the passed pawn",
       "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
       {"e5d6"},
       "....k.../......../...P..../......../......../......../......../....K.../  ep=-"},
      {"an ordinary capture removes only the captured piece",
       "4k3/8/3p4/3pP3/8/8/8/4K3 w - - 0 1",
       {"e5d6"},
       "....k.../......../...P..../...p..../......../......../......../....K.../  ep=-"},
      {"white castles king's side",
       "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1",
       {"e1g1"},
       "r...k..r/......../......../......../......../......../......../R....RK./ kq ep=-"},
      {"black castles queen's side",
       "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
       {"e8c8"},
       "..kr...r/......../......../......../......../......../......../R...K..R/ KQ ep=-"},
      {"a one-column king step clears both rights and moves no rook",
       "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1",
       {"e1f1"},
       "r...k..r/......../......../......../......../......../......../R....K.R/ kq ep=-"},
      {"a rook leaving h8 clears k only",
       "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
       {"h8h5"},
       "r...k.../......../......../.......r/......../......../......../R...K..R/ KQq ep=-"},
      {"a rook leaving another square clears nothing",
       "r3k3/7r/8/8/8/8/8/R3K2R b KQkq - 0 1",
       {"h7h5"},
       "r...k.../......../......../.......r/......../......../......../R...K..R/ KQkq ep=-"},
      {"a bishop capturing on h8 clears k",
       "r3k2r/8/8/8/8/8/1B6/R3K2R w KQkq - 0 1",
       {"b2h8"},
       "r...k..B/......../......../......../......../......../......../R...K..R/ KQq ep=-"},
      {"a black knight landing on a1 clears Q",
       "r3k2r/8/8/8/8/8/2n5/4K2R b KQkq - 0 1",
       {"c2a1"},
       "r...k..r/......../......../......../......../......../......../n...K..R/ Kkq ep=-"},
      {"promotion to a queen",
       "4k3/4P3/8/8/8/8/8/4K3 w - - 0 1",
       {"e7e8q"},
       "....Q.../......../......../......../......../......../......../....K.../  ep=-"},
      {"promotion to a knight",
       "8/4P3/8/8/8/8/8/k3K3 w - - 0 1",
       {"e7e8n"},
       "....N.../......../......../......../......../......../......../k...K.../  ep=-"},
      {"a promoting capture on a8 clears q",
       "rn2k3/1P6/8/8/8/8/8/4K3 w q - 0 1",
       {"b7a8q"},
       "Qn..k.../......../......../......../......../......../......../....K.../  ep=-"},
      {"a one-row pawn move, a capture or a piece move leaves no en passant square",
       "4k3/8/8/8/3p4/8/4P3/4K1N1 w - - 0 1",
       {"e2e3", "d4e3", "g1f3"},
       "....k.../......../......../......../......../....pN../......../....K.../  ep=-"},
  };
  for (const auto& t : cases) {
    Board b = FromFEN(t.fen);
    for (std::string_view m : t.moves) b.applyMove(M(m));
    EXPECT_EQ(State(b), t.after) << t.name;
  }
}

// The list is shared between clones, so a move tried on a copy would otherwise appear in the
// history of the board it came from.
TEST(ApplyMove, DoesNotTouchTheHistory) {
  Board b = NewBoard();
  b.applyMove(M("e2e4"));
  EXPECT_TRUE(b.MoveHistory->empty());
}

TEST(MathAbs, Values) {
  EXPECT_EQ(MathAbs(-3), 3);
  EXPECT_EQ(MathAbs(0), 0);
  EXPECT_EQ(MathAbs(7), 7);
}

}  // namespace
}  // namespace chess
