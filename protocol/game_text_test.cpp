/*
 * Pins the status lines, banners and service lines byte by byte, then checks that the readers
 * recover what the writers put in. Blocks are composed from the real writers, split by linesOf and
 * read by ReadBoardBlock, and describe flattens the reading into one string to compare. Further
 * rows use wording that no writer here produces, to fix how far the reader goes on the end words
 * alone. The last test feeds BlockLines line by line, as a receiver would, and checks where a
 * block closes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace chess {
namespace {

TEST(GameText, ExactBytes) {
  // Joined into one string, so a missing or extra newline between two texts shows up as well as a
  // changed word. RelayLine gets no room count here and so writes only two words after RELAY.
  const std::string got =
      StatusLine(12, "WHITE") + ClockedStatusLine(12, 298000, 300000, "WHITE") +
      CheckmateBanner("BLACK") + StalemateBanner() + TimeUpBanner("WHITE", "BLACK", true) +
      TimeUpBanner("BLACK", "WHITE", false) + DrawBanner(DrawReason::Repetition) +
      DrawBanner(DrawReason::FiftyMoves) + DrawBanner(DrawReason::Material) +
      DrawBanner(DrawReason::Agreement) + RelayLine("n1/7-00ff", "n1-Player-3") +
      HealthLine(false, 2, 1) + HealthLine(true, 0, 0);
  EXPECT_EQ(got,
            "\n  Move 12 | WHITE to move\n"
            "\n  Move 12 | White 4:58  Black 5:00 | WHITE to move\n"
            "\n  === CHECKMATE! BLACK WINS! ===\n"
            "\n  === STALEMATE! DRAW ===\n"
            "\n  === WHITE'S TIME IS UP! BLACK WINS! ===\n"
            "\n  === BLACK'S TIME IS UP! WHITE CANNOT MATE: DRAW ===\n"
            "\n  === DRAW BY THREEFOLD REPETITION ===\n"
            "\n  === DRAW BY THE FIFTY-MOVE RULE ===\n"
            "\n  === DRAW BY INSUFFICIENT MATERIAL ===\n"
            "\n  === DRAW BY AGREEMENT ===\n"
            "RELAY n1/7-00ff n1-Player-3\n"
            "OK rooms=2 waiting=1\n"
            "DRAINING rooms=0 waiting=0\n");
}

TEST(GameText, ClockTexts) {
  struct Case {
    std::int64_t Ms;
    std::string Text;
    std::int64_t ReadBack;  // what the text stands for
  };
  // The values sit around the limits: 10000 is the first without a tenth, and 9999 is cut to 9.9
  // rather than rounded to 10.0. ReadBack is therefore lower than Ms wherever the text dropped
  // something, but 0 for a negative time.
  const std::vector<Case> cases = {
      {300000, "5:00", 300000}, {298999, "4:58", 298000}, {5400000, "90:00", 5400000},
      {10000, "0:10", 10000},   {9999, "0:09.9", 9900},   {7350, "0:07.3", 7300},
      {99, "0:00.0", 0},        {0, "0:00.0", 0},         {-1200, "0:00.0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClockText(c.Ms), c.Text) << c.Ms;
    EXPECT_EQ(ParseClockText(c.Text), c.ReadBack) << c.Text;
  }
  // Each text breaks one rule: no colon, one digit of seconds, seconds over 59, a letter, a dot
  // without its tenth, two decimals, no minutes.
  for (const std::string_view bad : {"", "5", "5:0", "5:60", "a:00", "0:07.", "0:07.33", ":00"}) {
    EXPECT_FALSE(ParseClockText(bad).has_value()) << bad;
  }
}

// One line of what a block says, for comparing readings whole.
std::string describe(const BlockReading& r) {
  // End is printed as its number, so the expected strings depend on the order of the BlockEnd
  // enumerators; a new one put in the middle shifts those after it. "move" is the side to move,
  // while "n" is the move number.
  std::string s = "move=" + std::to_string(r.ToMove) + " check=" + std::to_string(r.InCheck) +
                  " over=" + std::to_string(r.Over) +
                  " end=" + std::to_string(static_cast<int>(r.End)) +
                  " winner=" + std::to_string(r.Winner) + " loser=" + std::to_string(r.Loser);
  // Added only when set, so rows without a status line or clocks stay short, and a value read by
  // mistake makes the strings differ.
  if (r.MoveNumber != 0) s += " n=" + std::to_string(r.MoveNumber);
  if (r.WhiteMs) s += " white=" + std::to_string(*r.WhiteMs);
  if (r.BlackMs) s += " black=" + std::to_string(*r.BlackMs);
  return s;
}

// Drops the newlines, and also any text after the last one, so the inputs have to end with a
// newline. A leading newline yields an empty first line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

TEST(GameText, ReadsBlocks) {
  const std::string diagram = "    a  b  c\n 8  r  .  k  8\n";
  const std::string check = "\n  !! BLACK IS IN CHECK !!\n";
  struct Case {
    std::string Text;
    std::string Want;
  };
  // In the row with THE END, the banner lacks the draw word and DRAW stands outside a banner, so
  // neither ends the game. In DRAWN OUT the word is found inside a longer one, which is enough,
  // and the status line after it still supplies the move number.
  const std::vector<Case> cases = {
      {diagram + StatusLine(3, "BLACK"), "move=2 check=0 over=0 end=0 winner=0 loser=0 n=3"},
      {diagram + check + ClockedStatusLine(3, 61000, 7300, "BLACK"),
       "move=2 check=2 over=0 end=0 winner=0 loser=0 n=3 white=61000 black=7300"},
      {diagram + check + CheckmateBanner("WHITE"), "move=0 check=2 over=1 end=1 winner=1 loser=0"},
      {diagram + StalemateBanner(), "move=0 check=0 over=1 end=2 winner=0 loser=0"},
      {diagram + TimeUpBanner("WHITE", "BLACK", true),
       "move=0 check=0 over=1 end=3 winner=2 loser=1"},
      {diagram + TimeUpBanner("BLACK", "WHITE", false),
       "move=0 check=0 over=1 end=4 winner=0 loser=2"},
      {diagram + DrawBanner(DrawReason::Repetition),
       "move=0 check=0 over=1 end=5 winner=0 loser=0"},
      {diagram + DrawBanner(DrawReason::FiftyMoves),
       "move=0 check=0 over=1 end=6 winner=0 loser=0"},
      {diagram + DrawBanner(DrawReason::Material), "move=0 check=0 over=1 end=7 winner=0 loser=0"},
      {diagram + DrawBanner(DrawReason::Agreement), "move=0 check=0 over=1 end=8 winner=0 loser=0"},
      // Texts of another server: the end words alone still end the game.
      {"  BLACK WINS on time\n", "move=0 check=0 over=1 end=9 winner=2 loser=0"},
      {"  === DRAW BY ARBITER ===\n", "move=0 check=0 over=1 end=10 winner=0 loser=0"},
      {"  a STALEMATE, somehow\n", "move=0 check=0 over=1 end=2 winner=0 loser=0"},
      {"  === DRAWN OUT ===\n  Move 4 | nobody to move\n",
       "move=0 check=0 over=1 end=10 winner=0 loser=0 n=4"},
      {"  === THE END ===\n  DRAW\n", "move=0 check=0 over=0 end=0 winner=0 loser=0"},
      // A status line whose clocks do not read keeps its side.
      {"  Move 9 | White 4:5x  Black 5:00 | WHITE to move\n",
       "move=1 check=0 over=0 end=0 winner=0 loser=0 n=9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(ReadBoardBlock(linesOf(c.Text))), c.Want) << c.Text;
  }
}

TEST(GameText, EndsRenderedText) {
  for (const std::string& line :
       {StatusLine(1, "WHITE"), ClockedStatusLine(40, 0, 5400000, "BLACK"), StalemateBanner(),
        TimeUpBanner("WHITE", "BLACK", false), DrawBanner(DrawReason::Agreement)}) {
    // Index 1, because each of these texts starts with a newline and so has an empty line at index
    // 0.
    EXPECT_TRUE(EndsRenderedText(linesOf(line).at(1))) << line;
  }
  for (const std::string_view line :
       {"", "  !! WHITE IS IN CHECK !!", " 8  r  .  k  8", "  ===="}) {
    EXPECT_FALSE(EndsRenderedText(line)) << line;
  }
}

}  // namespace
}  // namespace chess

namespace chess {
namespace {

// The empty lines inside the rendered text stay in the block; the one after
// its status line or banner closes it; a block that never closes stops at
// the cap.
TEST(GameText, BlockLines) {
  // Five lines, two of them empty: one before the check line and one from the newline that opens
  // the status line. Both come before TextEnded is set.
  const std::vector<std::string> rendered = linesOf("    a  b\n\n  !! WHITE IS IN CHECK !!\n" +
                                                    ClockedStatusLine(2, 1000, 2000, "WHITE"));
  BlockLines block;
  // The newline is put back to show that Add strips it: the stored lines must equal `rendered`,
  // which has none.
  for (const std::string& line : rendered) EXPECT_FALSE(block.Add(line + "\n")) << line;
  // The closing empty line is reported but not stored, as the comparison below confirms.
  EXPECT_TRUE(block.Add("\n"));
  EXPECT_EQ(block.Lines, rendered);

  BlockLines endless;
  std::size_t taken = 0;
  while (!endless.Add("")) ++taken;
  // `taken` counts only the calls that returned false; the call that ended the loop stored its
  // line too, hence the + 1.
  EXPECT_EQ(taken + 1, MaxBlockLines);
  EXPECT_EQ(endless.Lines.size(), MaxBlockLines);
}

}  // namespace
}  // namespace chess
