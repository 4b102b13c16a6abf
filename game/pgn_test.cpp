// The PGN writer: the whole text of short games, line lengths, and long games
// read back by an independent reader (Debian's pgn-extract) to the same final
// position.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "game/game.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

// A bad FEN fails the test but does not stop it; the caller goes on with whatever value came back.
FenPosition Fen(std::string_view text) {
  Expected<FenPosition> pos = ParseFEN(text);
  EXPECT_TRUE(pos.ok()) << text;
  return pos.Value;
}

// Moves are SAN, each read against the position reached so far. A refused one is reported and
// skipped, so the moves after it may fail as well.
GameRecord Played(const FenPosition& start, std::initializer_list<std::string_view> moves) {
  GameRecord r = NewGameRecord(start);
  for (const std::string_view m : moves) EXPECT_TRUE(r.PlayText(m).ok()) << m;
  return r;
}

// A file that cannot be opened reads as empty, so callers need Exists to tell a missing file from
// an empty one.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The file is emptied only by the write: a game never written leaves a file
// that was there as it was, and removes one that the opening made.
TEST(PgnFile, EmptiedOnlyWhenWritten) {
  // A writable array, because mkdtemp puts the real name over the X's in place.
  char dirTemplate[] = "/tmp/chess-pgn-file-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  // Longer than the new text, so a write that did not empty the file first would leave a tail of
  // this behind.
  const std::string old = "[Event \"an earlier game, longer than the new one\"]\n\n*\n\n";
  const struct {
    const char* name;
    bool existed;
    bool written;
    std::string want;  // the contents after; "-" for no file
  } cases[] = {
      {"existing-written", true, true, "new\n"},
      {"existing-discarded", true, false, old},
      {"new-written", false, true, "new\n"},
      {"new-discarded", false, false, "-"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name + ".pgn";
    if (c.existed) std::ofstream(path) << old;
    Expected<PgnFile> file = OpenPgnFile(path);
    ASSERT_TRUE(file.ok()) << c.name << ": " << file.Err->Message;
    // Opening alone must not change contents: the old text is still there, and a file just created
    // is empty.
    EXPECT_EQ(Contents(path), c.existed ? old : "") << c.name;
    if (c.written) {
      EXPECT_FALSE(WritePgnFile(file.Value, "new\n").has_value()) << c.name;
    } else {
      DiscardPgnFile(file.Value);
    }
    // Both ways of finishing close the descriptor and mark it -1, after which another write
    // returns an error and another discard does nothing.
    EXPECT_EQ(file.Value.Fd, -1) << c.name;
    EXPECT_EQ(Exists(path) ? Contents(path) : "-", c.want) << c.name;
    std::remove(path.c_str());
  }
  // Opening can create the file but not its directory, so the error comes before any game is
  // played.
  const Expected<PgnFile> missing = OpenPgnFile(dir + "/no-such-dir/game.pgn");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.Err->Message,
            "cannot write " + dir + "/no-such-dir/game.pgn: No such file or directory");
  // This device opens normally and fails on write, which shows that a write error reaches the
  // caller. It is no regular file, so the emptying step is passed over.
  Expected<PgnFile> full = OpenPgnFile("/dev/full");
  ASSERT_TRUE(full.ok());
  const std::optional<Error> err = WritePgnFile(full.Value, "new\n");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, "/dev/full: No space left on device");
  ::rmdir(dir.c_str());
}

TEST(PGN, AGameFromTheStart) {
  const GameRecord r = Played(NewGameRecord().Start, {"f3", "e5", "g4", "Qh4#"});
  PgnTags tags;
  tags.Event = "Casual game";
  tags.Site = "Here";
  tags.Date = "2026.12.21";
  // Quotes and backslashes must each gain a backslash in the tag.
  tags.White = "Someone \"the\" \\Player\\";
  tags.Black = "chess, level 3";
  tags.Extra = {{"Termination", "normal"}, {"PlyCount", "4"}};
  // The extra tags follow Result in the order given. SetUp and FEN are absent because the game
  // began from the initial position.
  EXPECT_EQ(WritePGN(tags, r, BlackWins, "White is mated"),
            "[Event \"Casual game\"]\n"
            "[Site \"Here\"]\n"
            "[Date \"2026.12.21\"]\n"
            "[Round \"?\"]\n"
            "[White \"Someone \\\"the\\\" \\\\Player\\\\\"]\n"
            "[Black \"chess, level 3\"]\n"
            "[Result \"0-1\"]\n"
            "[Termination \"normal\"]\n"
            "[PlyCount \"4\"]\n"
            "\n"
            "1. f3 e5 2. g4 Qh4# {White is mated} 0-1\n"
            "\n");
}

TEST(PGN, AGameFromAPositionWithBlackToMove) {
  // Black's first move takes the start's number with three dots, 12... Kd7. For e4 one move is
  // recorded and Black began, so the number is 12 + (1 + 1) / 2 = 13.
  const GameRecord r = Played(Fen("4k3/8/8/8/8/8/4P3/4K3 b - - 3 12"), {"Kd7", "e4"});
  EXPECT_EQ(WritePGN(PgnTags{}, r, GameOngoing),
            "[Event \"?\"]\n"
            "[Site \"?\"]\n"
            "[Date \"????.??.??\"]\n"
            "[Round \"?\"]\n"
            "[White \"?\"]\n"
            "[Black \"?\"]\n"
            "[Result \"*\"]\n"
            "[SetUp \"1\"]\n"
            "[FEN \"4k3/8/8/8/8/8/4P3/4K3 b - - 3 12\"]\n"
            "\n"
            "12... Kd7 13. e4 *\n"
            "\n");
  // No moves at all: the movetext is the result alone.
  EXPECT_TRUE(WritePGN(PgnTags{}, NewGameRecord(), Draw).ends_with("]\n\n1/2-1/2\n\n"));
}

TEST(PGN, RefusesMovesThatDoNotFollow) {
  // The overload taking a plain list of moves is the one that can fail, since a GameRecord refuses
  // an illegal move when it is played. Row 6, column 4 is e2 and row 4 is e4; the second time it
  // is Black's turn and e2 is empty. The error counts from 1, so index 1 is move 2.
  const Expected<std::string> pgn =
      WritePGN(PgnTags{}, NewGameRecord().Start, {Move{{6, 4}, {4, 4}, 0}, Move{{6, 4}, {4, 4}, 0}},
               GameOngoing);
  ASSERT_FALSE(pgn.ok());
  EXPECT_EQ(pgn.Err->Message, "move 2 is not legal: e2e4");
  // Line breaks in a tag value or comment cannot break the format.
  PgnTags tags;
  tags.Event = "two\nlines";
  const std::string text = WritePGN(tags, NewGameRecord(), GameOngoing, "a {nested}\ncomment");
  EXPECT_NE(text.find("[Event \"two lines\"]\n"), std::string::npos);
  // The inner braces are dropped and the line break becomes a space, leaving one comment closed by
  // its own brace.
  EXPECT_NE(text.find("\n{a nested comment} *\n"), std::string::npos);
}

// A game of pseudo-random legal moves (a fixed generator, so every run plays
// the same games) until the rules end it or `plies` are played.
GameRecord RandomGame(const FenPosition& start, std::uint64_t seed, int plies) {
  GameRecord r = NewGameRecord(start);
  std::uint64_t x = seed;
  for (int i = 0; i < plies && r.Outcome().Reason == Termination::None; ++i) {
    // The loop condition must have ruled out mate and stalemate by now: with no legal move, the
    // modulo below would divide by zero.
    const std::vector<Move> legal = r.Current().generateLegalMoves(r.Turn());
    // A linear congruential step; unsigned overflow wraps modulo 2^64, as intended. The low bits
    // of such a generator repeat quickly, so the choice is made from the high ones.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    EXPECT_TRUE(r.Play(legal[(x >> 33) % legal.size()]).ok());
  }
  return r;
}

TEST(PGN, LongGamesReadBackByPgnExtract) {
  if (!testkit::FindProgram("pgn-extract")) {
    GTEST_SKIP() << "pgn-extract is not installed (Debian package pgn-extract)";
  }
  int seed = 1;
  // The seed keeps counting across positions, so the twelve games use seeds 1 to 12 and no two
  // share one.
  for (const std::string_view fen : std::initializer_list<std::string_view>{
           InitialFEN,
           "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
           "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
           "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 b - - 0 20",
       }) {
    for (int game = 0; game < 3; ++game, ++seed) {
      const GameRecord r = RandomGame(Fen(fen), static_cast<std::uint64_t>(seed), 300);
      const Outcome o = r.Outcome();
      // The reason for the ending goes in as a comment, so its words are wrapped and read back
      // too.
      const std::string pgn =
          WritePGN(PgnTags{}, r, o.Result, std::string(TerminationText(o.Reason)));
      std::size_t from = 0;
      while (from < pgn.size()) {
        // The text ends in a line break, so one is found each time; npos + 1 would wrap to 0 and
        // start the scan again.
        const std::size_t end = pgn.find('\n', from);
        EXPECT_LT(end - from, 80u) << pgn.substr(from, end - from);
        from = end + 1;
      }
      const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(pgn);
      ASSERT_TRUE(replay.Ok) << pgn << "\n" << replay.Output;
      // Compared as whole FEN strings, so side to move, castling rights, en passant square and
      // both counters must agree, not just the pieces.
      EXPECT_EQ(replay.FinalFEN, r.FEN()) << pgn;
    }
  }
}

}  // namespace
}  // namespace chess
