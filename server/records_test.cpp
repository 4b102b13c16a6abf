#include "server/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "server/options.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

// Games short enough to read: the fool's mate, Loyd's ten-move stalemate, and
// an opening left unfinished.
const std::vector<std::string> FoolsMate = {"f2f3", "e7e5", "g2g4", "d8h4"};
const std::vector<std::string> Stalemate = {"e2e3", "a7a5", "d1h5", "a8a6", "h5a5", "h7h5", "h2h4",
                                            "a6h6", "a5c7", "f7f6", "c7d7", "e8f7", "d7b7", "d8d3",
                                            "b7b8", "d3h7", "b8c8", "f7g6", "c8e6"};
const std::vector<std::string> Opening = {"e2e4", "c7c5", "g1f3"};

FinishedGame gameOf(std::vector<std::string> moves, GameResult result, GameEnding how) {
  FinishedGame g;
  g.Site = "n1";
  g.Room = "n1-game-7";
  g.White = "n1-Player-7";
  g.Black = "n1-Player-6";
  g.WhiteAddress = "127.0.0.1:40002";
  g.BlackAddress = "[::1]:40001";
  g.Date = "2026.12.21";
  g.Moves = std::move(moves);
  g.Result = result;
  g.How = how;
  return g;
}

using testkit::ReadFile;
using testkit::TempDir;

TEST(GameRecord, WholeRecordOfAMate) {
  const Expected<std::string> pgn =
      FinishedGamePGN(gameOf(FoolsMate, BlackWins, GameEnding::Checkmate));
  ASSERT_TRUE(pgn.ok()) << pgn.Err->Message;
  EXPECT_EQ(pgn.Value,
            "[Event \"chess server\"]\n"
            "[Site \"n1\"]\n"
            "[Date \"2026.12.21\"]\n"
            "[Round \"-\"]\n"
            "[White \"n1-Player-7\"]\n"
            "[Black \"n1-Player-6\"]\n"
            "[Result \"0-1\"]\n"
            "[Room \"n1-game-7\"]\n"
            "[WhiteAddress \"127.0.0.1:40002\"]\n"
            "[BlackAddress \"[::1]:40001\"]\n"
            "[TimeControl \"-\"]\n"
            "[Termination \"normal\"]\n"
            "[Ending \"checkmate\"]\n"
            "\n"
            "1. f3 e5 2. g4 Qh4# 0-1\n"
            "\n");
}

// Every ending: its result, the Termination PGN readers know and the exact
// reason, and each record read back by pgn-extract.
TEST(GameRecord, EachEndingsTags) {
  struct Case {
    GameEnding how;
    const std::vector<std::string>* moves;
    GameResult result;
    std::string timeControl;
    std::string want;  // Result, TimeControl, Termination, Ending
  };
  const std::vector<Case> cases = {
      {GameEnding::Checkmate, &FoolsMate, BlackWins, "", "0-1 - normal checkmate"},
      {GameEnding::Stalemate, &Stalemate, Draw, "", "1/2-1/2 - normal stalemate"},
      {GameEnding::Resignation, &Opening, WhiteWins, "", "1-0 - normal resignation"},
      {GameEnding::Time, &Opening, WhiteWins, "300+3", "1-0 300+3 time forfeit time"},
      {GameEnding::Abandonment, &Opening, WhiteWins, "", "1-0 - abandoned abandonment"},
      {GameEnding::Repetition, &Opening, Draw, "", "1/2-1/2 - normal threefold repetition"},
      {GameEnding::FiftyMoves, &Opening, Draw, "", "1/2-1/2 - normal fifty-move rule"},
      {GameEnding::Material, &Opening, Draw, "60+0", "1/2-1/2 60+0 normal insufficient material"},
      {GameEnding::Agreement, &Opening, Draw, "", "1/2-1/2 - normal agreement"},
      {GameEnding::PlayerLeft, &Opening, GameOngoing, "", "* - abandoned player left"},
      {GameEnding::ServerStopped, &Opening, GameOngoing, "", "* - unterminated server stopped"},
  };
  auto tag = [](const std::string& pgn, const std::string& name) {
    const std::string open = "[" + name + " \"";
    const std::size_t at = pgn.find(open);
    if (at == std::string::npos) return std::string("(none)");
    const std::size_t from = at + open.size();
    return pgn.substr(from, pgn.find("\"]", from) - from);
  };
  for (const Case& c : cases) {
    FinishedGame g = gameOf(*c.moves, c.result, c.how);
    g.TimeControl = c.timeControl;
    const Expected<std::string> pgn = FinishedGamePGN(g);
    ASSERT_TRUE(pgn.ok()) << c.want;
    EXPECT_EQ(tag(pgn.Value, "Result") + " " + tag(pgn.Value, "TimeControl") + " " +
                  tag(pgn.Value, "Termination") + " " + tag(pgn.Value, "Ending"),
              c.want);
    const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(pgn.Value);
    EXPECT_TRUE(!replay.Installed || replay.Ok) << c.want << "\n" << replay.Output;
  }
}

TEST(GameRecord, EndingOfTheRoomsGame) {
  auto played = [](const std::vector<std::string>& moves) {
    Game g = NewGame();
    for (const std::string& m : moves) EXPECT_TRUE(g.MakeMove(m).ok()) << m;
    return g;
  };
  Game resigned = played(Opening);
  resigned.Over = true;
  resigned.Result = WhiteWins;
  struct Case {
    Game game;
    bool stopping;
    GameEnding want;
  };
  const std::vector<Case> cases = {
      {played(FoolsMate), false, GameEnding::Checkmate},
      {played(Stalemate), false, GameEnding::Stalemate},
      {resigned, false, GameEnding::Resignation},
      {played(Opening), false, GameEnding::PlayerLeft},
      {played(Opening), true, GameEnding::ServerStopped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GameEndingText(EndingOf(c.game, c.stopping)), GameEndingText(c.want));
  }
}

TEST(GameRecords, AppendedOneAfterAnotherAndReadBack) {
  TempDir dir;
  Expected<std::unique_ptr<GameRecords>> records = OpenGameRecords(dir.Path, "");
  ASSERT_TRUE(records.ok()) << records.Err->Message;
  EXPECT_EQ(records.Value->Path, dir.Path + "/games.pgn");
  const std::vector<FinishedGame> games = {
      gameOf(FoolsMate, BlackWins, GameEnding::Checkmate),
      gameOf(Opening, WhiteWins, GameEnding::Resignation),
      gameOf(Opening, GameOngoing, GameEnding::PlayerLeft),
  };
  std::string want;
  for (const FinishedGame& g : games) {
    EXPECT_EQ(AppendGameRecord(*records.Value, g), std::nullopt);
    want += FinishedGamePGN(g).Value;
  }
  EXPECT_EQ(records.Value->Written.load(), 3u);
  EXPECT_EQ(records.Value->WritesFailed.load(), 0u);
  EXPECT_EQ(ReadFile(records.Value->Path), want);
  const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(want);
  EXPECT_TRUE(!replay.Installed || replay.Ok) << replay.Output;

  // A second start appends to what the first left.
  records.Value.reset();
  records = OpenGameRecords(dir.Path, "");
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(AppendGameRecord(*records.Value, games[0]), std::nullopt);
  EXPECT_EQ(ReadFile(records.Value->Path), want + FinishedGamePGN(games[0]).Value);
}

TEST(GameRecords, ADirectoryThatCannotTakeThemFailsAtOnce) {
  TempDir dir;
  const std::string file = dir.Path + "/plain";
  std::ofstream(file) << "not a directory\n";
  struct Case {
    std::string dir;
    std::string node;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir.Path + "/missing", "",
       "cannot write game records to " + dir.Path + "/missing/games.pgn: No such file or directory"},
      {file, "n1", "cannot write game records to " + file + "/n1.pgn: Not a directory"},
  };
  for (const Case& c : cases) {
    const Expected<std::unique_ptr<GameRecords>> records = OpenGameRecords(c.dir, c.node);
    ASSERT_FALSE(records.ok()) << c.want;
    EXPECT_EQ(records.Err->Message, c.want);
  }
}

// A write that fails (here the disk is always full) is said and counted, and
// the next game is written as usual once there is room.
TEST(GameRecords, AFailedWriteIsCounted) {
  TempDir dir;
  ASSERT_EQ(::symlink("/dev/full", (dir.Path + "/n1.pgn").c_str()), 0);
  Expected<std::unique_ptr<GameRecords>> records = OpenGameRecords(dir.Path, "n1");
  ASSERT_TRUE(records.ok()) << records.Err->Message;
  const std::optional<Error> err =
      AppendGameRecord(*records.Value, gameOf(Opening, WhiteWins, GameEnding::Resignation));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, "game record of n1-game-7 not written: No space left on device");
  EXPECT_EQ(records.Value->WritesFailed.load(), 1u);
  EXPECT_EQ(records.Value->Written.load(), 0u);
}

TEST(GameRecords, TheOption) {
  auto dirOf = [](std::vector<std::string_view> args) {
    const Expected<ServerOptions> o = ParseServerArgs(args);
    return o.ok() ? "record=" + o.Value.RecordDir : "error: " + o.Err->Message;
  };
  EXPECT_EQ(dirOf({":9000"}), "record=");
  EXPECT_EQ(dirOf({"--record", "/var/lib/chess", ":9000"}), "record=/var/lib/chess");
  EXPECT_EQ(dirOf({"--record"}), "error: --record needs a value");
  EXPECT_EQ(dirOf({"--record", ""}), "error: --record needs a directory");
  EXPECT_EQ(dirOf({"--record", "a", "--record", "b"}), "error: --record given twice");
}

}  // namespace
}  // namespace chess
