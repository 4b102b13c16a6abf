// Reading the server's boards back: blocks as the engine renders them, the
// move found between two grids, and Black's diagram.
#include "client/track.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace chess::client {
namespace {

// Keeps empty lines, which RestLines counts: "a\n\nb" gives "a", "" and "b". A line feed at the
// very end adds no further line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// Plays the moves from the initial position, both sides in turn. A refused move fails the test and
// is named, but the rest are still played.
Game played(std::initializer_list<std::string_view> moves) {
  Game g = NewGame();
  for (std::string_view m : moves) EXPECT_TRUE(g.MakeMove(m).ok()) << m;
  return g;
}

Board fromFEN(std::string_view fen) {
  Expected<FenPosition> pos = ParseFEN(fen);
  EXPECT_TRUE(pos.ok()) << fen;
  return pos.Value.board;
}

struct BlockCase {
  std::string Name;
  Game G;
  std::int64_t ToMove;
  GameResult Banner;
  // Lines after the diagram's ten, empty ones included: the cases expect 2 in a quiet position and
  // 4 with a check or a finished game.
  std::size_t RestLines;
};

TEST(ReadBlock, RenderedGamesReadBack) {
  Game resigned = played({"e2e4", "d7d5", "f1b5"});
  // The result is written straight into the game. Black is in check from b5 through the vacated
  // d7, but not mated, so a win must be read from the banner.
  resigned.Over = true;
  resigned.Result = WhiteWins;
  const std::vector<BlockCase> cases = {
      {"start", NewGame(), White, GameOngoing, 2},
      {"after e4", played({"e2e4"}), Black, GameOngoing, 2},
      {"check", played({"e2e4", "d7d5", "f1b5"}), Black, GameOngoing, 4},
      {"mate", played({"f2f3", "e7e5", "g2g4", "d8h4"}), 0, BlackWins, 4},
      {"resigned in check", resigned, 0, WhiteWins, 4},
  };
  for (const BlockCase& c : cases) {
    const ShownBlock shown = ReadBlock(linesOf(c.G.Render()));
    EXPECT_TRUE(shown.HasDiagram) << c.Name;
    EXPECT_EQ(shown.Grid, c.G.Board.Grid) << c.Name;
    EXPECT_EQ(shown.ToMove, c.ToMove) << c.Name;
    EXPECT_EQ(shown.Banner, c.Banner) << c.Name;
    EXPECT_EQ(shown.Rest.size(), c.RestLines) << c.Name;
  }
}

TEST(ReadBlock, AnythingElseIsNoBoard) {
  std::vector<std::string> start = linesOf(NewGame().Render());
  std::vector<std::string> stray = start;
  // Column 9 is 3 + 3 * 2, the third square of the fourth rank drawn, so reading the grid stops
  // there.
  stray[4][9] = 'x';  // no piece letter
  std::vector<std::string> shifted = start;
  shifted[2] = " " + shifted[2];
  std::vector<std::string> relabelled = start;
  // The squares still read as a full grid, since rank labels are not looked at; only the
  // comparison with the diagram drawn again rejects this block.
  relabelled[3][0] = '9';
  const std::vector<std::vector<std::string>> cases = {
      {},    {"hello"}, std::vector<std::string>(start.begin(), start.begin() + 9),
      stray, shifted,   relabelled};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ShownBlock shown = ReadBlock(cases[i]);
    EXPECT_FALSE(shown.HasDiagram) << i;
    EXPECT_TRUE(shown.Rest.empty()) << i;
  }
  // Without a diagram the status line still says whose move it is.
  EXPECT_EQ(ReadBlock({"junk", "  Move 4 | BLACK to move"}).ToMove, Black);
}

struct MoveCase {
  std::string Fen;
  std::string Move;  // the move that makes the grid after
};

// Several cases change more than a from and a to square: castling moves the rook too, and e5d6 en
// passant also empties d5. With a7b8n the grid must tell the knight from the other promotions.
TEST(MoveBetween, FindsTheOneMove) {
  const std::vector<MoveCase> cases = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "g1f3"},
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1"},
      {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8c8"},
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6"},
      {"1n2k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7b8n"},
      {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8q"},
  };
  for (const MoveCase& c : cases) {
    const Expected<FenPosition> pos = ParseFEN(c.Fen);
    ASSERT_TRUE(pos.ok()) << c.Fen;
    const Move want = pos.Value.board.ParseMove(c.Move).Value;
    // Played on a clone, because MoveBetween needs the position as it was before the move.
    Board after = pos.Value.board.Clone();
    after.applyMove(want);
    const std::optional<Move> found =
        MoveBetween(pos.Value.board, pos.Value.SideToMove, after.Grid);
    ASSERT_TRUE(found.has_value()) << c.Fen << " " << c.Move;
    EXPECT_EQ(MoveToAlgebraic(*found), c.Move) << c.Fen;
  }
}

TEST(MoveBetween, NoMoveForAnythingElse) {
  const Board start = NewBoard();
  // Both moves are parsed on the initial board and played on one clone, so White has moved twice,
  // which no single move can match.
  Board twoMoves = start.Clone();
  twoMoves.applyMove(start.ParseMove("e2e4").Value);
  twoMoves.applyMove(start.ParseMove("d2d4").Value);
  Board blackMoved = start.Clone();
  blackMoved.applyMove(start.ParseMove("e7e5").Value);
  // A pinned knight's move is not legal, whatever its grid.
  const Board pinned = fromFEN("4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1");
  Board pinnedMoved = pinned.Clone();
  // applyMove plays this although it opens the e-file between the rook and the king on e1.
  // MoveBetween tries legal moves only, so it finds none.
  pinnedMoved.applyMove(pinned.ParseMove("e2c3").Value);
  EXPECT_FALSE(MoveBetween(start, White, start.Grid));
  EXPECT_FALSE(MoveBetween(start, White, twoMoves.Grid));
  EXPECT_FALSE(MoveBetween(start, White, blackMoved.Grid));
  EXPECT_FALSE(MoveBetween(pinned, White, pinnedMoved.Grid));
}

TEST(BlacksDiagram, InitialPositionFromBlacksSide) {
  EXPECT_EQ(BlacksDiagram(NewBoard().Grid),
            "  h  g  f  e  d  c  b  a\n"
            "1  R  N  B  K  Q  B  N  R  1\n"
            "2  P  P  P  P  P  P  P  P  2\n"
            "3  .  .  .  .  .  .  .  .  3\n"
            "4  .  .  .  .  .  .  .  .  4\n"
            "5  .  .  .  .  .  .  .  .  5\n"
            "6  .  .  .  .  .  .  .  .  6\n"
            "7  p  p  p  p  p  p  p  p  7\n"
            "8  r  n  b  k  q  b  n  r  8\n"
            "  h  g  f  e  d  c  b  a\n");
  // The same grid turned round: White's e4 pawn stands on Black's fourth
  // rank, fourth column from the right.
  Board b = NewBoard();
  b.applyMove(b.ParseMove("e2e4").Value);
  const std::string d = BlacksDiagram(b.Grid);
  // Adding 1 steps over the line feed that find matched. A row is 28 characters: the label, eight
  // squares of three, two blanks and the label again.
  EXPECT_EQ(d.substr(d.find("\n4") + 1, 28), "4  .  .  .  P  .  .  .  .  4");
}

}  // namespace
}  // namespace chess::client

namespace chess::client {
namespace {

TEST(LiveClocks, CountDownFromTheServersFigures) {
  struct Case {
    std::int64_t White, Black, Running, Elapsed;
    std::string Shown;
    int NextChange;  // for the running clock
  };
  // With 10400 - 400 = 10000 left, Black's text changes after 1 ms; at 9999 the tenths appear, and
  // 9999 % 100 + 1 gives 100. White's 296500 gives 296500 % 1000 + 1 = 501.
  const std::vector<Case> cases = {
      {300000, 300000, 0, 5000, "White 5:00  Black 5:00", -1},
      {298000, 300000, White, 1500, "White 4:56  Black 5:00", 501},
      {298000, 300000, Black, 0, "White 4:58  Black 5:00", 1},
      {61000, 10400, Black, 400, "White 1:01  Black 0:10", 1},
      {61000, 10400, Black, 401, "White 1:01  Black 0:09.9", 100},
      {7350, 1000, White, 7300, "White 0:00.0  Black 0:01.0", -1},
      {7350, 1000, White, 90000, "White 0:00.0  Black 0:01.0", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClocksShown(c.White, c.Black, c.Running, c.Elapsed), c.Shown) << c.Shown;
    if (c.Running != 0) {
      // White alone is the colour constant here, c.White the field. The time left may be negative,
      // as in 7350 - 90000, and then -1 is expected.
      const std::int64_t left = (c.Running == White ? c.White : c.Black) - c.Elapsed;
      EXPECT_EQ(MsUntilClockTextChanges(left), c.NextChange) << c.Shown;
    }
  }
}

}  // namespace
}  // namespace chess::client
