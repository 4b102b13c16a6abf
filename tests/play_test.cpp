// Local play against the computer, transcript by transcript.
#include "play.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "ai/ai.h"
#include "game/game.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

using testkit::RunChess;

const std::string banner =
    "=== CHESS VS COMPUTER ===\n"
    "You play WHITE. Enter moves like: e2e4, g1f3, e7e8q\n"
    "Type 'quit' to exit.\n"
    "\n";

// The transcript the console should show for a game in which White plays
// `moves`, each answered by the computer, built from the referee and the search.
std::string Dialogue(const std::vector<std::string>& moves) {
  Game g = NewGame();
  std::string t = banner + g.Render();
  for (const std::string& m : moves) {
    t += "White> ";
    EXPECT_TRUE(g.MakeMove(m).ok()) << m;
    t += g.Render();
    if (g.Over) break;
    const Expected<std::string> reply = GetBestMove(g.Board, Black);
    t += "  Black thinking... Black plays " + reply.Value + "\n";
    EXPECT_TRUE(g.MakeMove(reply.Value).ok());
    t += g.Render();
    if (g.Over) break;
  }
  return t;
}

std::string Lines(const std::vector<std::string>& moves) {
  std::string s;
  for (const std::string& m : moves) s += m + "\n";
  return s;
}

TEST(Play, QuitWordsAndEndOfInput) {
  const std::string start = banner + NewGame().Render() + "White> ";
  const struct {
    std::string input;
    std::string after;  // what follows the first prompt
  } cases[] = {
      {"q\n", "Goodbye!\n"},
      {"quit\n", "Goodbye!\n"},
      {"  quit  \n", "Goodbye!\n"},
      // Unicode white space around the word is trimmed as everywhere else.
      {"\xE3\x80\x80quit\xC2\xA0\n", "Goodbye!\n"},
      {"\xE2\x80\x83q\xE2\x80\xA8\r\n", "Goodbye!\n"},
      {"", "Goodbye!\n"},
      {"Quit\nQUIT\n",
       "  Error: invalid columns\n\nWhite>   Error: invalid columns\n\nWhite> Goodbye!\n"},
      {"\nq\n", "  Error: invalid move format:  (use e.g. e2e4)\n\nWhite> Goodbye!\n"},
      {"e2e5\nq\n", "  Error: illegal move: e2e5\n\nWhite> Goodbye!\n"},
      {"e7e5", "  Error: no WHITE piece on e7\n\nWhite> Goodbye!\n"},
  };
  for (const auto& t : cases) {
    const auto r = RunChess({"play"}, t.input);
    EXPECT_EQ(r.out, start + t.after) << t.input;
    EXPECT_EQ(r.status, 0) << t.input;
  }
}

TEST(Play, FirstWordOfALineIsTheMove) {
  const std::string expected = Dialogue({"e2e4"}) + "White> Goodbye!\n";
  for (const char* input : {"e2e4\nq\n", "  e2e4  d2d4 \nq\n", "e2e4\r\nq\r\n", "\te2e4\tx\nquit",
                            "\xC2\xA0"
                            "e2e4\xE3\x80\x80"
                            "d2d4\nq\n"}) {
    const auto r = RunChess({"play"}, input);
    EXPECT_EQ(r.out, expected) << input;
  }
}

TEST(Play, TheComputerWins) {
  const std::vector<std::string> white = {"d2d4", "c1d2", "f2f4", "b2b4", "g2g4", "g1h3",
                                          "d1c1", "f1g2", "h3g5", "h2h3", "g5f7", "e1d2",
                                          "d2e3", "h1h2", "e3e4", "e4e5"};
  const auto r = RunChess({"play"}, Lines(white));
  const std::string expected = Dialogue(white) + "  *** COMPUTER WINS! ***\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(r.out.ends_with("  === CHECKMATE! BLACK WINS! ===\n  *** COMPUTER WINS! ***\n"));
  EXPECT_EQ(r.status, 0);
}

TEST(Play, ThePersonWins) {
  const std::vector<std::string> white = {"e2e4", "e4e5", "d2d3", "d3d4", "d4d5", "b2b4", "d1f3",
                                          "f3f5", "f5e4", "f1e2", "e2h5", "h5g6", "e4g6", "e5e6"};
  // The last move mates: the computer is not asked, and lines after it are not read.
  const auto r = RunChess({"play"}, Lines(white) + "e2e4\n");
  EXPECT_EQ(r.out, Dialogue(white) + "  *** YOU WIN! ***\n");
  EXPECT_TRUE(r.out.ends_with(
      "  !! BLACK IS IN CHECK !!\n\n  === CHECKMATE! WHITE WINS! ===\n  *** YOU WIN! ***\n"));
}

// A stalemate is hard to reach against the computer from the start, so this
// one starts from a position: White's f6f7 leaves Black without a move.
TEST(Play, StalemateIsADraw) {
  Game g = NewGame();
  const Expected<FenPosition> pos = ParseFEN("7k/8/5Q2/6K1/8/8/8/8 w - - 0 1");
  ASSERT_TRUE(pos.ok());
  g.Board = pos.Value.board;
  Game after = g;
  ASSERT_TRUE(after.MakeMove("f6f7").ok());

  char input[] = "f6f7\n";
  std::FILE* in = fmemopen(input, sizeof input - 1, "r");
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  PlayVsComputer(g, in, out);
  std::fclose(in);
  std::fclose(out);
  const std::string transcript(buf, size);
  std::free(buf);
  EXPECT_EQ(transcript, banner + g.Render() + "White> " + after.Render() + "  *** DRAW! ***\n");
  EXPECT_TRUE(transcript.ends_with("  === STALEMATE! DRAW ===\n  *** DRAW! ***\n"));
}

}  // namespace
}  // namespace chess
