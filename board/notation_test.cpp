// The text of boards and moves, and reading FEN.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/test_util.h"

namespace chess {
namespace {

using testing::FromFEN;
using testing::M;

// Shared by the tests that show an untouched starting board. White's pieces are capitals and
// Black's are small letters.
constexpr std::string_view initialDiagram =
    "  a  b  c  d  e  f  g  h\n"
    "8  r  n  b  q  k  b  n  r  8\n"
    "7  p  p  p  p  p  p  p  p  7\n"
    "6  .  .  .  .  .  .  .  .  6\n"
    "5  .  .  .  .  .  .  .  .  5\n"
    "4  .  .  .  .  .  .  .  .  4\n"
    "3  .  .  .  .  .  .  .  .  3\n"
    "2  P  P  P  P  P  P  P  P  2\n"
    "1  R  N  B  Q  K  B  N  R  1\n"
    "  a  b  c  d  e  f  g  h\n";

TEST(Display, InitialPosition) {
  const std::string text = NewBoard().Display(White);
  EXPECT_EQ(text, initialDiagram);
  // Two file lines of 25 bytes and eight rank lines of 29 make 50 + 232 = 282. The diagram code
  // reserves its buffer with this size in mind, so a changed layout should be carried over there.
  EXPECT_EQ(text.size(), 282u);
  // The argument chooses whose check is reported, not which way the board faces. Neither king is
  // attacked here, so the text is the same for both colours.
  EXPECT_EQ(NewBoard().Display(Black), initialDiagram);
}

TEST(Display, CheckNoticeForTheSideToMoveOnly) {
  // Black's king on e8 is attacked by the rook on e1; White's is not attacked.
  const Board b = FromFEN("4k3/8/8/8/8/8/8/K3R3 b - - 0 1");
  const std::string diagram =
      "  a  b  c  d  e  f  g  h\n"
      "8  .  .  .  .  k  .  .  .  8\n"
      "7  .  .  .  .  .  .  .  .  7\n"
      "6  .  .  .  .  .  .  .  .  6\n"
      "5  .  .  .  .  .  .  .  .  5\n"
      "4  .  .  .  .  .  .  .  .  4\n"
      "3  .  .  .  .  .  .  .  .  3\n"
      "2  .  .  .  .  .  .  .  .  2\n"
      "1  K  .  .  .  R  .  .  .  1\n"
      "  a  b  c  d  e  f  g  h\n";
  // The notice follows the last file line after one blank line, which is why the expected text
  // starts with a line break.
  EXPECT_EQ(b.Display(Black), diagram + "\n  !! BLACK IS IN CHECK !!\n");
  // The same board asked about White gives the bare diagram: the rook on e1 is White's own and
  // does not attack its king.
  EXPECT_EQ(b.Display(White), diagram);
}

TEST(Display, FromBlacksSide) {
  // White's side is Display itself; Black's is the same squares turned round,
  // with the same check notice.
  EXPECT_EQ(DisplayFromSide(NewBoard(), White, White), initialDiagram);
  // The starting position is nearly symmetrical, so e2e4 is played first to give the turned board
  // a mark. Files now run from h to a, which puts e fourth from the left, and the king stands to
  // the left of the queen.
  Board b = NewBoard();
  b.applyMove(M("e2e4"));
  EXPECT_EQ(DisplayFromSide(b, Black, Black),
            "  h  g  f  e  d  c  b  a\n"
            "1  R  N  B  K  Q  B  N  R  1\n"
            "2  P  P  P  .  P  P  P  P  2\n"
            "3  .  .  .  .  .  .  .  .  3\n"
            "4  .  .  .  P  .  .  .  .  4\n"
            "5  .  .  .  .  .  .  .  .  5\n"
            "6  .  .  .  .  .  .  .  .  6\n"
            "7  p  p  p  p  p  p  p  p  7\n"
            "8  r  n  b  k  q  b  n  r  8\n"
            "  h  g  f  e  d  c  b  a\n");
  const Board check = FromFEN("4k3/8/8/8/8/8/8/K3R3 b - - 0 1");
  EXPECT_TRUE(DisplayFromSide(check, Black, Black).ends_with("\n  !! BLACK IS IN CHECK !!\n"));
  // Turning the board only reorders the squares, so both views have the same length, notice
  // included.
  EXPECT_EQ(DisplayFromSide(check, Black, Black).size(), check.Display(Black).size());
}

TEST(ColorName, Words) {
  EXPECT_EQ(colorName(White), "WHITE");
  EXPECT_EQ(colorName(Black), "BLACK");
  // colorName compares with White alone, so any other value reads as BLACK rather than failing.
  EXPECT_EQ(colorName(0), "BLACK");
}

// Checks run in the order length, columns, rows, promotion letter, and the first failure decides
// the message. Thus "quit" has an acceptable length and fails on its columns, and the trailing
// space in "e2e4 " is taken for a promotion letter. Only the form is judged: "e2e2" and "g1f3q"
// parse although no such move could be played.
TEST(ParseMove, Table) {
  const struct {
    std::string_view input;
    std::string_view error;  // empty: parses to `move`
    // Columns count from file a and rows from rank 8, so e2 is row 8 - 2 = 6, column 4. Rows that
    // expect an error leave this empty, and it is not looked at.
    Move move;
  } cases[] = {
      {"e2e4", "", {{6, 4}, {4, 4}, 0}},
      {"e7e8q", "", {{1, 4}, {0, 4}, Queen}},
      {"e7e8Q", "", {{1, 4}, {0, 4}, Queen}},
      {"a7a8n", "", {{1, 0}, {0, 0}, Knight}},
      {"h2h1R", "", {{6, 7}, {7, 7}, Rook}},
      {"b7b8B", "", {{1, 1}, {0, 1}, Bishop}},
      {"e2e2", "", {{6, 4}, {6, 4}, 0}},
      {"g1f3q", "", {{7, 6}, {5, 5}, Queen}},
      {"e2e", "invalid move format: e2e (use e.g. e2e4)", {}},
      {"e2e4qq", "invalid move format: e2e4qq (use e.g. e2e4)", {}},
      {"", "invalid move format:  (use e.g. e2e4)", {}},
      {" e2e4 ", "invalid move format:  e2e4  (use e.g. e2e4)", {}},
      {"E2E4", "invalid columns", {}},
      {"i2i4", "invalid columns", {}},
      {"quit", "invalid columns", {}},
      {"z9z9", "invalid columns", {}},
      {"e0e4", "invalid rows", {}},
      {"e2e9", "invalid rows", {}},
      {"e7e8k", "invalid promotion piece: k", {}},
      {"e7e8x", "invalid promotion piece: x", {}},
      {"e2e4 ", "invalid promotion piece:  ", {}},
      // A byte outside ASCII is shown as the character of that code, in UTF-8.
      {"e7e8\xE9", "invalid promotion piece: \xC3\xA9", {}},
  };
  for (const auto& t : cases) {
    // A default board is enough, because ParseMove reads nothing but the text.
    const Expected<Move> got = Board{}.ParseMove(t.input);
    if (t.error.empty()) {
      // The message after the assertion is evaluated only if it fails, so Err is not dereferenced
      // on a successful parse, where it is empty.
      ASSERT_TRUE(got.ok()) << t.input << ": " << got.Err->Message;
      EXPECT_EQ(got.Value, t.move) << t.input;
    } else {
      // Must stop the test here, since the next line dereferences Err.
      ASSERT_FALSE(got.ok()) << t.input;
      EXPECT_EQ(got.Err->Message, t.error) << t.input;
    }
  }
}

TEST(Notation, SquareAndMoveText) {
  EXPECT_EQ(algebraic({7, 4}), "e1");
  EXPECT_EQ(algebraic({0, 0}), "a8");
  EXPECT_EQ(algebraic({6, 4}), "e2");
  EXPECT_EQ(MoveToAlgebraic({{6, 4}, {4, 4}, 0}), "e2e4");
  EXPECT_EQ(MoveToAlgebraic({{1, 0}, {0, 0}, Bishop}), "a7a8b");
  // Castling is written as the king's own two-column move; the rook is not mentioned.
  EXPECT_EQ(MoveToAlgebraic({{0, 4}, {0, 6}, 0}), "e8g8");
  // Capital promotion letters are accepted on input but written back in lower case.
  EXPECT_EQ(MoveToAlgebraic(M("e7e8Q")), "e7e8q");
  EXPECT_EQ(MoveToAlgebraic(M("e7e8R")), "e7e8r");
  EXPECT_EQ(MoveToAlgebraic(M("e7e8N")), "e7e8n");
}

TEST(ParseFEN, ReadsAllFields) {
  const Expected<FenPosition> pos = ParseFEN("r3k2r/8/8/3pP3/8/8/8/R3K2R w Kq d6 0 12");
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos.Value.SideToMove, White);
  // State ends each rank with a slash, then gives the castling rights and the en passant square.
  // Without rights that part is empty, which leaves the two spaces before "ep=" in the second
  // case.
  EXPECT_EQ(testing::State(pos.Value.board),
            "r...k..r/......../......../...pP.../......../......../......../R...K..R/ Kq ep=d6");
  // The counters may be left out.
  const Expected<FenPosition> short_ = ParseFEN("8/8/8/8/8/8/8/k6K b - -");
  ASSERT_TRUE(short_.ok());
  EXPECT_EQ(short_.Value.SideToMove, Black);
  EXPECT_EQ(testing::State(short_.Value.board),
            "......../......../......../......../......../......../......../k......K/  ep=-");
}

// Positions written with a half-move clock of 0 come back letter for letter,
// and a board reached in play writes what it holds.
TEST(ToFEN, WritesWhatParseFENReads) {
  for (std::string_view fen : {
           "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
           "r3k2r/8/8/3pP3/8/8/8/R3K2R w Kq d6 0 12",
           "8/8/8/8/8/8/8/k6K b - - 0 40",
           "4k3/8/8/8/4Pp2/8/8/4K3 b - e3 0 1",
       }) {
    const Expected<FenPosition> pos = ParseFEN(fen);
    ASSERT_TRUE(pos.ok()) << fen;
    // The full-move number is the text after the last space, for example "12" in the second
    // position. It has to be passed in because ToFEN takes it as an argument.
    const std::string_view fullMove = fen.substr(fen.rfind(' ') + 1);
    EXPECT_EQ(ToFEN(pos.Value.board, pos.Value.SideToMove, std::stoll(std::string(fullMove))), fen);
  }
  Board b = NewBoard();
  for (std::string_view m : {"e2e4", "e7e5", "e1e2"}) b.applyMove(M(m));
  // The king's step to e2 clears both of White's rights and leaves "kq". It also drops the en
  // passant square e6 that e7e5 had set, so that field is "-".
  EXPECT_EQ(ToFEN(b, Black, 2), "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPPKPPP/RNBQ1BNR b kq - 0 2");
  // Left out, the full-move number defaults to 1.
  EXPECT_EQ(ToFEN(NewBoard(), White), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
}

// Each row is meant to reach one particular check, so the fields before the bad one are valid. The
// en passant rank depends on the side to move: rank 6 for White, rank 3 for Black. The
// occupied-square row therefore uses Black with e3, which passes the rank check first. Unprintable
// bytes appear in messages as hex escapes.
TEST(ParseFEN, RejectsEachBadField) {
  const struct {
    std::string_view fen;
    std::string_view error;
  } cases[] = {
      {"", "bad FEN: expected 4 to 6 fields, got 0"},
      {"8/8/8/8/8/8/8/8 w - - 0 1 x", "bad FEN: expected 4 to 6 fields, got 7"},
      {"8/8/8/8/8/8/8 w - -", "bad FEN: placement: expected 8 ranks of 8 squares"},
      {"8/8/8/8/8/8/8/8/8 w - -", "bad FEN: placement: more than 8 ranks"},
      {"9/8/8/8/8/8/8/8 w - -", "bad FEN: placement: unknown piece letter '9'"},
      {"7/8/8/8/8/8/8/8 w - -", "bad FEN: placement: rank 8 is not 8 squares"},
      {"8/8/8/ppppppppp/8/8/8/8 w - -", "bad FEN: placement: rank 5 is over 8 squares"},
      {"8/8/8/8/44p/8/8/8 w - -", "bad FEN: placement: rank 4 is over 8 squares"},
      {"8/8/8/8/8/8/8/7x w - -", "bad FEN: placement: unknown piece letter 'x'"},
      {"8/8/8/8/8/8/8/7\n w - -", "bad FEN: placement: unknown piece letter '\\x0A'"},
      {"8/8/8/8/8/8/8/7\xFF w - -", "bad FEN: placement: unknown piece letter '\\xFF'"},
      {"8/8/8/8/8/8/8/8 W - -", "bad FEN: side to move must be w or b"},
      {"8/8/8/8/8/8/8/8 w KK -", "bad FEN: castling must be - or distinct letters of KQkq"},
      {"8/8/8/8/8/8/8/8 w X -", "bad FEN: castling must be - or distinct letters of KQkq"},
      {"8/8/8/8/8/8/8/8 w - e3", "bad FEN: en passant must be - or a square on rank 6"},
      {"8/8/8/8/8/8/8/8 b - e6", "bad FEN: en passant must be - or a square on rank 3"},
      {"8/8/8/8/8/4p3/8/8 b - e3", "bad FEN: en passant square is occupied"},
      {"8/8/8/8/8/8/8/8 w - - x 1", "bad FEN: half-move clock must be a number"},
      {"8/8/8/8/8/8/8/8 w - - 0 -1", "bad FEN: full-move number must be a number"},
  };
  for (const auto& t : cases) {
    const Expected<FenPosition> pos = ParseFEN(t.fen);
    ASSERT_FALSE(pos.ok()) << t.fen;
    // The full message is compared, so rewording an error means changing this table as well.
    EXPECT_EQ(pos.Err->Message, t.error) << t.fen;
  }
}

}  // namespace
}  // namespace chess
