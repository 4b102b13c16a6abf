// The player's dialogue of `chess play` with options, transcript by
// transcript, and the PGN it keeps read back by pgn-extract.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "ai/ai.h"
#include "game/game.h"
#include "play.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

using testkit::RunChess;

// The transcript the dialogue should show, built step by step from the game
// record: the boards come from the rules engine, the moves are the test's.
struct Transcript {
  GameRecord record;
  std::int64_t me = White;
  std::string text;

  Transcript(std::int64_t color, const FenPosition& start, std::string_view against)
      : record(NewGameRecord(start)), me(color) {
    text =
        "=== CHESS VS COMPUTER ===\n"
        "You play " +
        colorName(color) + " against " + std::string(against) +
        ". Enter moves like e4, Nf3, O-O or e2e4.\n"
        "Type 'help' for the commands, 'quit' to exit.\n"
        "\n";
    board();
  }

  void board() {
    text += DisplayFromSide(record.Current(), me, record.Turn());
    const Outcome o = record.Outcome();
    if (o.Reason == Termination::ThreefoldRepetition) {
      text += "\n  === DRAW BY THREEFOLD REPETITION ===\n";
    } else if (o.Reason == Termination::Checkmate) {
      text += "\n  === CHECKMATE! " + colorName(Opponent(record.Turn())) + " WINS! ===\n";
    } else {
      ASSERT_EQ(o.Reason, Termination::None);
      text += "\n  Move " + std::to_string(record.FullMoveNumber()) + " | " +
              colorName(record.Turn()) + " to move\n";
    }
  }
  void prompt() { text += me == White ? "White> " : "Black> "; }
  // The person's move, typed at a prompt.
  void mine(std::string_view san) {
    prompt();
    ASSERT_TRUE(record.PlayText(san).ok()) << san;
    board();
  }
  // The computer's reply, named in SAN.
  void reply(std::string_view san) {
    const std::string side = me == White ? "Black" : "White";
    text += "  " + side + " thinking... " + side + " plays " + std::string(san) + "\n";
    ASSERT_TRUE(record.PlayText(san).ok()) << san;
    board();
  }
  // A command's answer after a prompt.
  void answer(std::string_view lines) {
    prompt();
    text += lines;
  }
};

FenPosition Initial() {
  return NewGameRecord().Start;
}

FenPosition Fen(std::string_view text) {
  Expected<FenPosition> pos = ParseFEN(text);
  EXPECT_TRUE(pos.ok()) << text;
  return pos.Value;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file name in the temporary directory, removed when the test ends.
struct TempPath {
  std::string path;
  TempPath() {
    char name[] = "/tmp/chess-dialogue-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
  }
  ~TempPath() { std::remove(path.c_str()); }
};

TEST(PlayDialogue, AGameWithUndo) {
  Transcript t(White, Initial(), "the computer");
  t.mine("e4");
  t.reply("Nf6");
  t.answer("  1. e4 Nf6\n\n");
  t.prompt();
  t.text += "  Took back e4 and Nf6.\n";
  t.record.Undo();
  t.record.Undo();
  t.board();
  t.answer("  Nothing to take back.\n\n");
  t.mine("d4");
  t.reply("Nc6");
  t.mine("Nf3");
  t.reply("Nf6");
  t.answer("  1. d4 Nc6 2. Nf3 Nf6\n\n");
  t.prompt();
  t.text += "Goodbye!\n";
  // SAN, coordinates and commands in any case; the list after undo has only
  // what stands.
  const auto r =
      RunChess({"play", "--seed", "1"}, "e2e4\nmoves\nundo\nUNDO\nd4\ng1f3\nMoves\nquit\n");
  EXPECT_EQ(r.out, t.text);
  EXPECT_EQ(r.status, 0);
}

// The computer's king can only walk between a8 and b8, so the position after
// Be6 Ka8 comes back a third time and the game is drawn, with the reason.
TEST(PlayDialogue, ThreefoldRepetitionFromAPosition) {
  const std::string fen = "k7/p7/P1K1B3/8/8/8/8/8 w - - 0 1";
  Transcript t(White, Fen(fen), "the computer");
  for (int i = 0; i < 2; ++i) {
    t.mine("Bf5");
    t.reply("Kb8");
    t.mine("Be6");
    t.reply("Ka8");
  }
  t.text += "  *** DRAW! ***\n";
  TempPath pgn;
  t.text += "  Game saved to " + pgn.path + "\n";
  const auto r = RunChess({"play", "--fen", fen, "--pgn", pgn.path}, "Bf5\nBe6\nBf5\nBe6\nquit\n");
  EXPECT_EQ(r.out, t.text);
  EXPECT_EQ(r.status, 0);
  const std::string record = ReadFile(pgn.path);
  EXPECT_NE(record.find("[Result \"1/2-1/2\"]\n[SetUp \"1\"]\n[FEN \"" + fen + "\"]\n"),
            std::string::npos)
      << record;
  EXPECT_TRUE(
      record.ends_with("\n\n1. Bf5 Kb8 2. Be6 Ka8 3. Bf5 Kb8 4. Be6 Ka8 "
                       "{Draw by threefold repetition}\n1/2-1/2\n\n"))
      << record;
}

// As Black the board is drawn from Black's side and the computer opens.
TEST(PlayDialogue, PlayingBlack) {
  Transcript t(Black, Initial(), "the computer");
  t.reply("Nc3");
  t.mine("e5");
  t.reply("Nf3");
  t.answer("  Error: no knight can reach e4\n\n");
  t.answer(
      "  Error: not a move or a command: hello (moves look like e4, Nf3, O-O or e2e4; 'help' "
      "lists the commands)\n\n");
  t.answer("  Error: illegal: the pawn on e5 cannot go to e3\n\n");
  t.answer(
      "  Error: not a move: moves are written in ASCII letters and digits (try e4, Nf3, exd5, "
      "O-O, e8=Q or e2e4)\n\n");
  t.answer("  Error: line too long (at most 4096 bytes)\n\n");
  t.prompt();
  t.text += "Goodbye!\n";
  const auto r = RunChess({"play", "--color", "black"},
                          "e7e5\nNe4\nhello\ne5e3\n\xC3\xA9"
                          "5\n" +
                              std::string(5000, 'e') + "\n");
  EXPECT_EQ(r.out, t.text);
  EXPECT_TRUE(t.text.find("  h  g  f  e  d  c  b  a\n1  R  N  B  K  Q  B  N  R  1\n") !=
              std::string::npos);
}

// A whole game won in SAN, kept as PGN that pgn-extract replays to the same
// final position; the result, termination and comment tell the mate.
TEST(PlayDialogue, AWonGameKeptAsPgn) {
  // The classic dialogue's won game, typed in coordinates.
  const std::vector<std::string> white = {"e2e4", "e4e5", "d2d3", "d3d4", "d4d5", "b2b4", "d1f3",
                                          "f3f5", "f5e4", "f1e2", "e2h5", "h5g6", "e4g6", "e5e6"};
  GameRecord expected = NewGameRecord();
  std::string input;
  for (const std::string& m : white) {
    input += m + "\n";
    const Expected<std::string> mine = expected.PlayText(m);
    ASSERT_TRUE(mine.ok()) << m << ": " << mine.Err->Message;
    if (expected.Outcome().Reason != Termination::None) break;
    const Expected<std::string> reply = GetBestMove(expected.Current(), Black);
    ASSERT_TRUE(expected.PlayText(reply.Value).ok());
  }
  ASSERT_EQ(expected.Outcome().Reason, Termination::Checkmate);
  TempPath pgn;
  const auto r = RunChess({"play", "--pgn", pgn.path}, input);
  EXPECT_TRUE(
      r.out.ends_with("  === CHECKMATE! WHITE WINS! ===\n  *** YOU WIN! ***\n"
                      "  Game saved to " +
                      pgn.path + "\n"))
      << r.out;
  const std::string record = ReadFile(pgn.path);
  EXPECT_NE(record.find("[Result \"1-0\"]\n[Termination \"normal\"]\n"), std::string::npos)
      << record;
  EXPECT_NE(record.find("14. e6#\n{Black is checkmated} 1-0\n\n"), std::string::npos) << record;
  if (!testkit::FindProgram("pgn-extract")) {
    GTEST_SKIP() << "pgn-extract is not installed (Debian package pgn-extract)";
  }
  const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(record);
  ASSERT_TRUE(replay.Ok) << record << replay.Output;
  EXPECT_EQ(replay.FinalFEN, expected.FEN());
}

// Resigning, quitting and the end of input each end the game and keep it.
TEST(PlayDialogue, ResignQuitAndEndOfInput) {
  const struct {
    std::string input;
    std::string last;      // the end of the transcript, before the saved notice
    std::string movetext;  // the end of the PGN
  } cases[] = {
      {"e4\nresign\n", "White> \n  === WHITE RESIGNS! BLACK WINS! ===\n  *** COMPUTER WINS! ***\n",
       "1. e4 Nf6 {White resigns} 0-1\n\n"},
      {"e4\nq\n", "White> Goodbye!\n", "1. e4 Nf6 {Left unfinished} *\n\n"},
      {"e4\n", "White> Goodbye!\n", "1. e4 Nf6 {Left unfinished} *\n\n"},
  };
  for (const auto& c : cases) {
    TempPath pgn;
    const auto r = RunChess({"play", "--pgn=" + pgn.path}, c.input);
    EXPECT_TRUE(r.out.ends_with(c.last + "  Game saved to " + pgn.path + "\n")) << r.out;
    EXPECT_EQ(r.status, 0);
    const std::string record = ReadFile(pgn.path);
    EXPECT_TRUE(record.ends_with(c.movetext)) << record;
  }
}

// A line with more than one word is no move: playing its first word alone
// would drop the rest unseen ("e4 e5" is not two moves, "1. e4" not e4).
TEST(PlayDialogue, MoreThanAMoveOnALineIsNotPlayed) {
  Transcript t(White, Initial(), "the computer");
  t.answer("  Error: type one move alone (e4, Nf3, O-O): e4 e5 was not played\n\n");
  t.answer("  Error: type one move alone (e4, Nf3, O-O): 1. e4 was not played\n\n");
  t.mine("e4");
  t.reply("Nf6");
  t.answer("  1. e4 Nf6\n\n");
  t.prompt();
  t.text += "Goodbye!\n";
  const auto r =
      RunChess({"play", "--color", "white"}, "e4 e5\n 1. e4 \n  e4  \nmoves please\nquit\n");
  EXPECT_EQ(r.out, t.text);
}

// The one move written in two words, as older books do: played.
TEST(PlayDialogue, EnPassantWithItsMarkIsOneMove) {
  const auto r =
      RunChess({"play", "--fen", "rnbqkbnr/ppp1pppp/8/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 3"},
               "exd6 e.p.\nmoves\nquit\n");
  EXPECT_NE(r.out.find("White>   3. exd6 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
}

// A file that takes nothing: the game is played, and the notice says why it
// was not kept.
TEST(PlayDialogue, AFileThatTakesNothingSaysWhy) {
  const auto r = RunChess({"play", "--pgn", "/dev/full"}, "quit\n");
  EXPECT_TRUE(r.out.ends_with(
      "White> Goodbye!\n  Could not write the game to /dev/full: No space left on device\n"))
      << r.out;
}

// A game that never ends by its own words (killed, interrupted) is not
// written, and the file named keeps what it held before.
TEST(PlayDialogue, AKilledGameLeavesTheFileAsItWas) {
  TempPath pgn;
  const std::string old = "[Event \"an earlier game\"]\n\n*\n\n";
  std::ofstream(pgn.path) << old;
  testkit::Child child({CHESS_BINARY, "play", "--pgn", pgn.path});
  ASSERT_TRUE(child.WaitForOutput("White> ")) << child.Output();
  child.Signal(SIGTERM);
  child.Wait();
  EXPECT_EQ(ReadFile(pgn.path), old);
}

// Each way a game ends by the rules, one move from a position.
TEST(PlayDialogue, EndingsFromPositions) {
  const struct {
    std::string fen;
    std::string move;
    std::string end;
  } cases[] = {
      {"4k3/8/8/8/8/8/4r3/4K3 w - - 0 1", "Kxe2",
       "\n  === DRAW BY INSUFFICIENT MATERIAL ===\n  *** DRAW! ***\n"},
      {"4k3/8/8/8/8/8/8/R3K3 w - - 99 70", "Ra2",
       "\n  === DRAW BY THE FIFTY-MOVE RULE ===\n  *** DRAW! ***\n"},
      {"6k1/5ppp/8/8/8/8/8/R5K1 w - - 99 80", "Ra8#",
       "\n  === CHECKMATE! WHITE WINS! ===\n  *** YOU WIN! ***\n"},
      {"7k/8/6K1/5Q2/8/8/8/8 w - - 0 1", "Qf7", "\n  === STALEMATE! DRAW ===\n  *** DRAW! ***\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunChess({"play", "--fen", c.fen}, c.move + "\n");
    EXPECT_TRUE(r.out.ends_with(c.end)) << c.fen << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
  }
  // Playing Black, mated at once by the computer's first move.
  const auto mated =
      RunChess({"play", "--fen", "6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", "--color", "black"}, "");
  EXPECT_TRUE(
      mated.out.ends_with("  White thinking... White plays Ra8#\n"
                          "  h  g  f  e  d  c  b  a\n"
                          "1  .  K  .  .  .  .  .  .  1\n"
                          "2  .  .  .  .  .  .  .  .  2\n"
                          "3  .  .  .  .  .  .  .  .  3\n"
                          "4  .  .  .  .  .  .  .  .  4\n"
                          "5  .  .  .  .  .  .  .  .  5\n"
                          "6  .  .  .  .  .  .  .  .  6\n"
                          "7  p  p  p  .  .  .  .  .  7\n"
                          "8  .  k  .  .  .  .  .  R  8\n"
                          "  h  g  f  e  d  c  b  a\n"
                          "\n  !! BLACK IS IN CHECK !!\n"
                          "\n  === CHECKMATE! WHITE WINS! ===\n  *** COMPUTER WINS! ***\n"))
      << mated.out;
  // Black to move first: the move list numbers from the position's move.
  const auto black = RunChess(
      {"play", "--fen", "4k3/8/8/8/8/8/4P3/4K3 b - - 3 12", "--color", "black"}, "Kd7\nmoves\n");
  EXPECT_NE(black.out.find("Black>   12... Kd7 13. "), std::string::npos) << black.out;
}

TEST(PlayDialogue, ALevelIsNamedInTheBanner) {
  const auto r = RunChess({"play", "--level", "3", "--seed", "42"}, "quit\n");
  EXPECT_TRUE(
      r.out.starts_with("=== CHESS VS COMPUTER ===\n"
                        "You play WHITE against level 3 (seed 42). Enter moves like "
                        "e4, Nf3, O-O or e2e4.\n"))
      << r.out;
  EXPECT_EQ(r.status, 0);
}

TEST(PlayDialogue, BadOptions) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"play", "--speed", "3"},
       "Error: unknown option for play: --speed (see chess play --help)\n"},
      {{"play", "--level"}, "Error: --level needs a value (see chess play --help)\n"},
      {{"play", "--level", "0"}, "Error: --level must be a number from 1 to 10, not 0\n"},
      {{"play", "--level", "11"}, "Error: --level must be a number from 1 to 10, not 11\n"},
      {{"play", "--level=three"}, "Error: --level must be a number from 1 to 10, not three\n"},
      {{"play", "--seed", "-1"},
       "Error: --seed must be a whole number from 0 to 18446744073709551615\n"},
      {{"play", "--color", "red"}, "Error: --color must be white or black, not red\n"},
      {{"play", "--color", "White"}, "Error: --color must be white or black, not White\n"},
      {{"play", "--fen", "8/8/8 w - -"},
       "Error: bad FEN: placement: expected 8 ranks of 8 squares\n"},
      {{"play", "--fen", "8/8/8/8/8/8/8/8 w - - 0 1"},
       "Error: bad FEN: White needs exactly one king\n"},
      {{"play", "--fen", "4k3/8/8/8/8/8/8/4K2P w - - 0 1"},
       "Error: bad FEN: a pawn on h1, the first or last rank\n"},
      {{"play", "--fen", "4k3/8/8/8/8/8/8/4K2R w - - 0 1", "--fen",
        "4k3/4R3/8/8/8/8/8/4K3 w - - 0 1"},
       "Error: bad FEN: Black is in check with White to move\n"},
      {{"play", "--pgn", "/nonexistent-dir/game.pgn"},
       "Error: cannot write /nonexistent-dir/game.pgn: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunChess(c.args, "quit\n");
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.status, 1) << c.args[1];
  }
}

TEST(PlayDialogue, Help) {
  const auto r = RunChess({"play", "--help"}, "");
  EXPECT_EQ(r.out, PlayHelp);
  EXPECT_EQ(r.status, 0);
  // In the game, help lists the commands.
  const auto inGame = RunChess({"play", "--color", "white"}, "help\nquit\n");
  EXPECT_NE(inGame.out.find("White>   Moves: SAN (e4, Nf3, exd5, O-O, e8=Q) or coordinates "
                            "(e2e4, e7e8q).\n  Commands:\n"),
            std::string::npos)
      << inGame.out;
}

// On a terminal the line editor reads the moves.
// Stopped (Control-Z) and continued (fg), the dialogue draws its prompt and
// the half-typed line again, since the shell wrote over them, and goes on.
TEST(PlayDialogue, PromptRedrawnAfterAStop) {
  testkit::PtyChild child({CHESS_BINARY, "play", "--level", "1"});
  ASSERT_TRUE(child.WaitForText("White>")) << child.GetScreen().Text();
  child.Type("e");
  ASSERT_TRUE(child.WaitFor([](const testkit::Screen& s) { return s.CursorLine() == "White> e"; }));
  ASSERT_EQ(child.Output().find("\r\x1b[J"), std::string::npos) << "drawn once so far";
  ::kill(child.Pid(), SIGSTOP);
  ::kill(child.Pid(), SIGCONT);
  ASSERT_TRUE(child.WaitFor([&](const testkit::Screen& s) {
    return child.Output().find("\r\x1b[J") != std::string::npos && s.CursorLine() == "White> e";
  })) << child.Output();
  child.Type("4\r");
  ASSERT_TRUE(child.WaitForText("Black plays")) << child.GetScreen().Text();
  child.Type("quit\r");
  EXPECT_EQ(child.Wait(), 0);
}

// Control-C leaves as quit does: the game is kept, not lost with the process.
TEST(PlayDialogue, ControlCKeepsTheGame) {
  TempPath pgn;
  testkit::PtyChild child({CHESS_BINARY, "play", "--pgn", pgn.path});
  ASSERT_TRUE(child.WaitForText("White>")) << child.GetScreen().Text();
  child.Type("e4\r");
  ASSERT_TRUE(child.WaitForText("Black plays Nf6")) << child.GetScreen().Text();
  // Typed once the prompt stands: keys typed before it would be the
  // terminal's to echo.
  ASSERT_TRUE(child.WaitFor([](const testkit::Screen& s) {
    return s.CursorLine() == "White>" && s.CursorCol() == 7;
  })) << child.GetScreen().Text();
  child.Type("Nf");
  ASSERT_TRUE(
      child.WaitFor([](const testkit::Screen& s) { return s.CursorLine() == "White> Nf"; }));
  child.Type("\x03");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(
      child.Output().ends_with("White> Nf\r\nGoodbye!\r\n  Game saved to " + pgn.path + "\r\n"))
      << child.Output();
  EXPECT_TRUE(ReadFile(pgn.path).ends_with("1. e4 Nf6 {Left unfinished} *\n\n"))
      << ReadFile(pgn.path);
}

TEST(PlayDialogue, OnATerminal) {
  testkit::PtyChild child({CHESS_BINARY, "play", "--color", "black"});
  ASSERT_TRUE(child.WaitForText("Black>")) << child.GetScreen().Text();
  child.Type("e5\r");
  ASSERT_TRUE(child.WaitForText("White plays Nf3")) << child.GetScreen().Text();
  child.Type("moves\r");
  ASSERT_TRUE(child.WaitForText("1. Nc3 e5 2. Nf3")) << child.GetScreen().Text();
  child.Type("quit\r");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(child.Output().find("Goodbye!"), std::string::npos);
}

}  // namespace
}  // namespace chess
