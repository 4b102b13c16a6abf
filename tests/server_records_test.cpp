// `chess server` with clocks, draw rules and game records, as an operator
// runs it: a clocked game's transcript, a draw agreed, and the records of both
// on disk when the server is killed right after they end.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/test_support.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

using testing::TestClient;
using testing::WaitLimit;

// Pairs two players: Black waits, White comes; both have read their MATCHED
// line and the first board, which `first` receives.
bool pair(TestClient& white, TestClient& black, std::string& first) {
  black.send("HELLO\n");
  if (black.readLine().empty() || black.readLine() != "WAITING\n") return false;
  white.send("HELLO\n");
  if (white.readLine().empty() || !white.readLine().starts_with("MATCHED ")) return false;
  if (!black.readLine().starts_with("MATCHED ")) return false;
  // The first Board block: up to the empty line after its status line.
  for (TestClient* c : {&white, &black}) {
    std::string block;
    for (std::string line = c->readLine(); !line.empty(); line = c->readLine()) {
      block += line;
      if (line == "\n" && block.find(" to move\n\n") != std::string::npos) break;
    }
    first = block;
  }
  return true;
}

// Reads lines until `line` has come; false when the stream ended first.
bool readUntil(TestClient& c, std::string_view line) {
  for (std::string got = c.readLine(); !got.empty(); got = c.readLine()) {
    if (got == line) return true;
  }
  return false;
}

// The PGN games of a file, each from its first tag on.
std::vector<std::string> gamesOf(const std::string& text) {
  std::vector<std::string> games;
  for (std::size_t at = text.find("[Event "); at != std::string::npos;) {
    const std::size_t next = text.find("\n[Event ", at + 1);
    games.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
    at = next == std::string::npos ? next : next + 1;
  }
  return games;
}

TEST(ChessServerRecords, ClockedGamesAreRecordedBeforeTheirConnectionsClose) {
  char dirTemplate[] = "/tmp/chess-records-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const int port = testkit::FreeLoopbackPort();
  testkit::Child chess({CHESS_BINARY, "server", "127.0.0.1:" + std::to_string(port), "--clock",
                        "5+3", "--draw-rules", "--record", dir});
  ASSERT_TRUE(chess.WaitForOutput("Type 'status'", WaitLimit)) << chess.Output();
  EXPECT_NE(chess.Output().find("Clocks 300+3 (seconds + increment) for every game\n"
                                "Draw rules and draw offers on\n"
                                "Game records appended to " + dir + "/games.pgn\n"),
            std::string::npos)
      << chess.Output();

  {  // Fool's mate, with clocks in every status line.
    TestClient white(static_cast<std::uint16_t>(port)), black(static_cast<std::uint16_t>(port));
    std::string first;
    ASSERT_TRUE(pair(white, black, first));
    EXPECT_NE(first.find("  Move 1 | White 5:00  Black 5:00 | WHITE to move\n"), std::string::npos)
        << first;
    white.send("f2f3\n");
    black.send("e7e5\n");
    white.send("g2g4\n");
    black.send("d8h4\n");
    const std::string rest = white.readToClose();
    EXPECT_NE(rest.find("  Move 2 | White 5:00  Black 5:00 | BLACK to move\n"), std::string::npos)
        << rest;
    EXPECT_NE(rest.find("=== CHECKMATE! BLACK WINS! ===\n"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("<no close>"), std::string::npos);
    black.readToClose();
  }
  {  // A move each, then an offer, accepted.
    TestClient white(static_cast<std::uint16_t>(port)), black(static_cast<std::uint16_t>(port));
    std::string first;
    ASSERT_TRUE(pair(white, black, first));
    white.send("e2e4\n");
    black.send("e7e5\n");
    // White offers once Black's move is on its board: a move after the
    // offer would decline it.
    EXPECT_TRUE(readUntil(white, "  Move 2 | White 5:00  Black 5:00 | WHITE to move\n"));
    white.send("DRAW\n");
    EXPECT_TRUE(readUntil(black, "DRAW OFFERED\n"));
    black.send("DRAW\n");
    EXPECT_NE(white.readToClose().find("=== DRAW BY AGREEMENT ===\n"), std::string::npos);
    black.readToClose();
  }
  // Both connections have closed: both records are on disk, whatever happens
  // to the server now.
  chess.Signal(SIGKILL);
  chess.Wait(WaitLimit);

  std::ifstream in(dir + "/games.pgn");
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<std::string> games = gamesOf(text.str());
  ASSERT_EQ(games.size(), 2u) << text.str();
  const std::vector<std::string> want = {"[Result \"0-1\"]", "[Result \"1/2-1/2\"]"};
  for (std::size_t i = 0; i < games.size(); ++i) {
    EXPECT_NE(games[i].find(want[i]), std::string::npos) << games[i];
    EXPECT_NE(games[i].find("[TimeControl \"300+3\"]"), std::string::npos) << games[i];
    EXPECT_NE(games[i].find("[WhiteAddress \"127.0.0.1:"), std::string::npos) << games[i];
    const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(games[i]);
    EXPECT_TRUE(replay.Ok || !replay.Installed) << replay.Output;
  }
  EXPECT_NE(games[0].find("{checkmate}"), std::string::npos) << games[0];
  EXPECT_NE(games[1].find("{agreement}"), std::string::npos) << games[1];
  std::filesystem::remove_all(dir);
}

// Without clocks: a resignation and a player leaving, each on disk when its
// connections close, and the server killed right after.
TEST(ChessServerRecords, ResignationAndLeavingSurviveSigkill) {
  testkit::TempDir dir;
  const int port = testkit::FreeLoopbackPort();
  testkit::Child chess(
      {CHESS_BINARY, "server", "127.0.0.1:" + std::to_string(port), "--record", dir.Path});
  ASSERT_TRUE(chess.WaitForOutput("Type 'status'", WaitLimit)) << chess.Output();
  {  // Black resigns once its move is on the board.
    TestClient white(static_cast<std::uint16_t>(port)), black(static_cast<std::uint16_t>(port));
    std::string first;
    ASSERT_TRUE(pair(white, black, first));
    white.send("e2e4\n");
    black.send("e7e5\n");
    EXPECT_TRUE(readUntil(black, "  Move 2 | WHITE to move\n"));
    black.send("RESIGN\n");
    white.readToClose();
    black.readToClose();
  }
  {  // White leaves with Black to move.
    TestClient white(static_cast<std::uint16_t>(port)), black(static_cast<std::uint16_t>(port));
    std::string first;
    ASSERT_TRUE(pair(white, black, first));
    white.send("d2d4\n");
    EXPECT_TRUE(readUntil(white, "  Move 2 | BLACK to move\n"));
    white.send("QUIT\n");
    white.readToClose();
    black.readToClose();
  }
  chess.Signal(SIGKILL);
  chess.Wait(WaitLimit);
  const std::vector<std::string> games = gamesOf(testkit::ReadFile(dir.Path + "/games.pgn"));
  ASSERT_EQ(games.size(), 2u);
  const std::vector<std::vector<std::string>> want = {
      {"[Result \"1-0\"]", "[Termination \"normal\"]", "1. e4 e5 {resignation} 1-0"},
      {"[Result \"*\"]", "[Termination \"abandoned\"]", "1. d4 {a player left} *"},
  };
  for (std::size_t i = 0; i < games.size(); ++i) {
    for (const std::string& text : want[i]) {
      EXPECT_NE(games[i].find(text), std::string::npos) << text << "\n" << games[i];
    }
    EXPECT_NE(games[i].find("[TimeControl \"-\"]"), std::string::npos) << games[i];
    const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(games[i]);
    EXPECT_TRUE(replay.Ok || !replay.Installed) << replay.Output;
  }
}

// Quit while a room plays: its game is kept as one the server stopped.
TEST(ChessServerRecords, QuitKeepsTheGamesInPlay) {
  testkit::TempDir dir;
  const int port = testkit::FreeLoopbackPort();
  testkit::Child chess({CHESS_BINARY, "server", "127.0.0.1:" + std::to_string(port), "--record",
                        dir.Path, "--node", "n1"});
  ASSERT_TRUE(chess.WaitForOutput("Type 'status'", WaitLimit)) << chess.Output();
  TestClient white(static_cast<std::uint16_t>(port)), black(static_cast<std::uint16_t>(port));
  std::string first;
  ASSERT_TRUE(pair(white, black, first));
  white.send("e2e4\n");
  EXPECT_TRUE(readUntil(black, "  Move 2 | BLACK to move\n"));
  chess.Write("quit\n");
  EXPECT_EQ(chess.Wait(WaitLimit), 0);
  const std::vector<std::string> games = gamesOf(testkit::ReadFile(dir.Path + "/games-n1.pgn"));
  ASSERT_EQ(games.size(), 1u);
  for (const std::string text :
       {"[Room \"n1-game-1\"]", "[Termination \"unterminated\"]", "1. e4 {the server stopped} *"}) {
    EXPECT_NE(games[0].find(text), std::string::npos) << text << "\n" << games[0];
  }
}

TEST(ChessServerRecords, ADirectoryThatCannotBeWrittenStopsTheStart) {
  testkit::TempDir dir;
  const std::string missing = dir.Path + "/missing";
  const testkit::RunResult run =
      testkit::RunChess({"server", "127.0.0.1:0", "--record", missing, "--node", "n1"}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "Error: cannot write " + missing + "/games-n1.pgn: No such file or directory\n");
}

}  // namespace
}  // namespace chess
