/*
 * Drives a Game with moves typed as coordinates and checks what it leaves behind: side to move,
 * move counter, result, end reason and the rendered text, compared whole or by its ending. A test
 * gets its game from NewGame, or from GameAt for a set position, and sends moves that must be
 * accepted through Play. Moves that must be refused go to MakeMove directly, with a Snapshot
 * before and after to show that nothing moved. Expected texts are exact, so rewording an error or
 * a banner breaks these tests.
 */
#include "game/game.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/test_util.h"

namespace chess {
namespace {

using testing::FromFEN;
using testing::State;

// Everything a move may change, as one text.
std::string Snapshot(const Game& g) {
  // The history counts by its size here, so a refused move that still got recorded would change
  // the text.
  return State(g.Board) + " turn=" + std::to_string(g.Turn) + " over=" + std::to_string(g.Over) +
         " result=" + std::to_string(g.Result) + " move=" + std::to_string(g.MoveNum) +
         " history=" + std::to_string(g.Board.MoveHistory->size());
}

// Only board and turn come from the FEN. The rest stays as NewGame left it, so MoveNum starts at 1
// whatever move number the FEN gives.
Game GameAt(std::string_view fen) {
  Game g = NewGame();
  const Expected<FenPosition> pos = ParseFEN(fen);
  // EXPECT, not ASSERT: the fatal form can only be used in a function returning void.
  EXPECT_TRUE(pos.ok()) << fen;
  g.Board = pos.Value.board;
  g.Turn = pos.Value.SideToMove;
  return g;
}

// A refused move ends Play at once, but not the test that called it, whose own checks still run.
// Accepted moves must come back exactly as typed.
void Play(Game& g, std::initializer_list<std::string_view> moves) {
  for (std::string_view m : moves) {
    const Expected<std::string> r = g.MakeMove(m);
    ASSERT_TRUE(r.ok()) << m << ": " << r.Err->Message;
    EXPECT_EQ(r.Value, m);
  }
}

TEST(Game, NewGameRendersTheStartAndStatus) {
  const Game g = NewGame();
  EXPECT_EQ(g.Turn, White);
  EXPECT_FALSE(g.Over);
  EXPECT_EQ(g.Result, GameOngoing);
  EXPECT_EQ(g.MoveNum, 1);
  EXPECT_EQ(g.Render(), NewBoard().Display(White) + "\n  Move 1 | WHITE to move\n");
}

TEST(Game, TurnsAndTheMoveCounter) {
  Game g = NewGame();
  Play(g, {"e2e4"});
  EXPECT_EQ(g.Turn, Black);
  // The counter goes up after White's move, not after Black's: 1 becomes 2 on e2e4 and is still 2
  // after e7e5.
  EXPECT_EQ(g.MoveNum, 2);
  EXPECT_EQ(*g.Board.MoveHistory, History{"e2e4"});
  EXPECT_TRUE(g.Render().ends_with("\n  Move 2 | BLACK to move\n"));
  Play(g, {"e7e5"});
  EXPECT_EQ(g.Turn, White);
  EXPECT_EQ(g.MoveNum, 2);
  EXPECT_TRUE(g.Render().ends_with("\n  Move 2 | WHITE to move\n"));
}

TEST(Game, RefusedMovesLeaveTheGameUntouched) {
  // The messages show how far each input gets. "e2e4x" stops at its letter, while "g1f3q" has a
  // usable letter and is refused only as a move; "Quit" has the length of a move but no valid
  // column. For empty input the message keeps two spaces, with nothing between them.
  const struct {
    std::string_view fen;
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "e2e5", "illegal move: e2e5"},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "e7e5",
       "no WHITE piece on e7"},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "e3e4",
       "no WHITE piece on e3"},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "e4e5",
       "no WHITE piece on e4"},
      {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1", "e2e4",
       "no BLACK piece on e2"},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "e2e4x",
       "invalid promotion piece: x"},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "", 
       "invalid move format:  (use e.g. e2e4)"},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "Quit", "invalid columns"},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "a1a9", "invalid rows"},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "g1f3q",
       "illegal move: g1f3q"},
      // A pawn reaching the last rank needs its letter.
      {"k7/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7e8", "illegal move: e7e8"},
      // Leaving one's own king in check.
      {"4k3/4r3/8/8/8/8/4B3/4K3 w - - 0 1", "e2d3", "illegal move: e2d3"},
  };
  for (const auto& t : cases) {
    // A new game for each case, so one case cannot affect the next.
    Game g = GameAt(t.fen);
    const std::string before = Snapshot(g);
    const Expected<std::string> r = g.MakeMove(t.input);
    ASSERT_FALSE(r.ok()) << t.input;
    EXPECT_EQ(r.Err->Message, t.error) << t.input;
    EXPECT_EQ(r.Value, "") << t.input;
    EXPECT_EQ(Snapshot(g), before) << t.input;
  }
}

TEST(Game, PromotionWithEitherLetterCaseIsRecordedAsTyped) {
  Game g = GameAt("k7/4P3/8/8/8/8/8/4K3 w - - 0 1");
  Play(g, {"e7e8Q"});
  // Row 0 is rank 8 and column 4 is the e-file, so this is e8.
  EXPECT_EQ(g.Board.Grid[0][4], (Square{Queen, White}));
  EXPECT_EQ(*g.Board.MoveHistory, History{"e7e8Q"});

  Game lower = GameAt("k7/4P3/8/8/8/8/8/4K3 w - - 0 1");
  Play(lower, {"e7e8n"});
  EXPECT_EQ(lower.Board.Grid[0][4], (Square{Knight, White}));
}

TEST(Game, FoolsMate) {
  Game g = NewGame();
  Play(g, {"f2f3", "e7e5", "g2g4", "d8h4"});
  EXPECT_TRUE(g.Over);
  EXPECT_EQ(g.Result, BlackWins);
  // The turn passes even on the mating move, so the side to move is the mated one. White has moved
  // twice, which takes the counter from 1 to 3.
  EXPECT_EQ(g.Turn, White);
  EXPECT_EQ(g.MoveNum, 3);
  EXPECT_EQ(g.Render(),
            "  a  b  c  d  e  f  g  h\n"
            "8  r  n  b  .  k  b  n  r  8\n"
            "7  p  p  p  p  .  p  p  p  7\n"
            "6  .  .  .  .  .  .  .  .  6\n"
            "5  .  .  .  .  p  .  .  .  5\n"
            "4  .  .  .  .  .  .  P  q  4\n"
            "3  .  .  .  .  .  P  .  .  3\n"
            "2  P  P  P  P  P  .  .  P  2\n"
            "1  R  N  B  Q  K  B  N  R  1\n"
            "  a  b  c  d  e  f  g  h\n"
            "\n  !! WHITE IS IN CHECK !!\n"
            "\n  === CHECKMATE! BLACK WINS! ===\n");
  // Once over, any text at all is refused the same way.
  for (std::string_view input : {"xyz", "e2e4", ""}) {
    // The finished game must be noticed before the text is parsed; otherwise "xyz" and the empty
    // string would give format errors instead.
    const Expected<std::string> r = g.MakeMove(input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.Err->Message, "game is over");
  }
}

TEST(Game, WhiteMates) {
  Game g = NewGame();
  // The queen on f7 is guarded by the bishop on c4, so the king cannot take her.
  Play(g, {"e2e4", "e7e5", "d1h5", "b8c6", "f1c4", "g8f6", "h5f7"});
  EXPECT_TRUE(g.Over);
  EXPECT_EQ(g.Result, WhiteWins);
  EXPECT_EQ(g.End, EndReason::Checkmate);
  EXPECT_EQ(g.Turn, Black);
  EXPECT_TRUE(g.Render().ends_with(
      "\n  !! BLACK IS IN CHECK !!\n\n  === CHECKMATE! WHITE WINS! ===\n"));
}

TEST(Game, Stalemate) {
  Game g = GameAt("7k/8/5Q2/6K1/8/8/8/8 w - - 0 1");
  // From f7 the queen covers g8, g7 and h7 but not h8, so Black has no move and is not in check.
  Play(g, {"f6f7"});
  EXPECT_TRUE(g.Over);
  EXPECT_EQ(g.Result, Draw);
  EXPECT_EQ(g.End, EndReason::Stalemate);
  EXPECT_EQ(g.Turn, Black);
  // With Black to move the board is expected from Black's side, and the banner replaces the move
  // line.
  EXPECT_EQ(g.Render(), g.Board.Display(Black) + "\n  === STALEMATE! DRAW ===\n");
  EXPECT_EQ(g.Render().find("CHECK !!"), std::string::npos);
}

TEST(Game, RenderShowsTheBannerOfAnyRecordedResult) {
  Game g = NewGame();
  // Set by hand, with End left alone: the banner has to follow from Over and Result.
  g.Over = true;
  g.Result = WhiteWins;  // as a resignation by Black is recorded
  EXPECT_EQ(g.Render(), NewBoard().Display(White) + "\n  === CHECKMATE! WHITE WINS! ===\n");
  // A result without a banner leaves just the board, with no move line either, since Over is still
  // set.
  g.Result = 7;
  EXPECT_EQ(g.Render(), NewBoard().Display(White));
}

// Giving a game up, in or out of turn: the other side wins, with the winner's
// banner as a mate has it; a game already over keeps its result.
TEST(Game, ResigningOrAbandoningLosesAndAFinishedGameKeepsItsResult) {
  struct Case {
    std::string name;
    std::int64_t side;
    bool abandons;
    GameResult result;
    EndReason end;
    std::string banner;
  };
  const std::vector<Case> cases = {
      {"White resigns in turn", White, false, BlackWins, EndReason::Resignation,
       "\n  === CHECKMATE! BLACK WINS! ===\n"},
      {"Black resigns out of turn", Black, false, WhiteWins, EndReason::Resignation,
       "\n  === CHECKMATE! WHITE WINS! ===\n"},
      {"White abandons", White, true, BlackWins, EndReason::Abandonment,
       "\n  === CHECKMATE! BLACK WINS! ===\n"},
  };
  for (const Case& c : cases) {
    // White is to move in a new game, which is what makes Black's resignation the one out of turn.
    Game g = NewGame();
    if (c.abandons) {
      g.Abandon(c.side);
    } else {
      g.Resign(c.side);
    }
    EXPECT_TRUE(g.Over) << c.name;
    EXPECT_EQ(g.Result, c.result) << c.name;
    EXPECT_EQ(g.End, c.end) << c.name;
    // No move was made, so the turn and White's view of the board stay. The banner says checkmate,
    // but no check line comes before it.
    EXPECT_EQ(g.Render(), NewBoard().Display(White) + c.banner) << c.name;
    const Expected<std::string> after = g.MakeMove("e2e4");
    ASSERT_FALSE(after.ok()) << c.name;
    EXPECT_EQ(after.Err->Message, "game is over") << c.name;
  }

  // The rook mates on a8 because the king is shut in by its own pawns on f7, g7 and h7.
  Game mated = GameAt("6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1");
  Play(mated, {"a1a8"});
  // The winner resigns: if this were not ignored, the win would go to Black and the reason would
  // become Resignation.
  mated.Resign(White);
  EXPECT_EQ(mated.Result, WhiteWins);
  EXPECT_EQ(mated.End, EndReason::Checkmate);
  EXPECT_EQ(EndReasonText(mated.End), "checkmate");
  EXPECT_EQ(EndReasonText(EndReason::Resignation), "resignation");
  EXPECT_EQ(EndReasonText(EndReason::None), "");
}

}  // namespace
}  // namespace chess
