// `chess server --record DIR` as a user runs it: games played to their end
// through the real executable, the server killed with SIGKILL at once, and
// every record still there, read by an independent PGN reader.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace chess {
namespace {

using testkit::ReadFile;
using testkit::TempDir;

// The lines of the records that tell one game from another: its room, result,
// how it ended, and its moves; the addresses only by their host.
std::string summary(const std::string& pgn) {
  std::istringstream in(pgn);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[Room ") || line.starts_with("[Result ") ||
        line.starts_with("[Termination ") || line.starts_with("[Ending ") ||
        (!line.empty() && line[0] != '[')) {
      out += line + "\n";
    } else if (line.starts_with("[WhiteAddress ") || line.starts_with("[BlackAddress ")) {
      out += line.substr(0, line.find(':')) + "\n";
    }
  }
  return out;
}

// `chess server 127.0.0.1:PORT` with `options`, once its banner is out; null
// when it did not come up.
std::unique_ptr<testkit::Child> startServer(int port, std::vector<std::string> options) {
  std::vector<std::string> argv = {CHESS_BINARY, "server", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  testkit::ChildOptions child;
  child.DieWithParent = true;
  auto server = std::make_unique<testkit::Child>(argv, child);
  if (!server->WaitForOutput("Type 'status'")) return nullptr;
  return server;
}

// Reads `c` until a line holds `text`; false when the wait or the stream ends.
bool readUntil(testkit::Conn& c, std::string_view text) {
  for (std::string line = c.ReadLine(); !line.empty(); line = c.ReadLine()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// One room from pairing to the server's close: Black waits, White joins, and
// each sends its moves (held by the server until that side is to move); once
// `seen` has come to both, `last` goes from White (or Black). Then
// both read to the end, which comes only once the record is on disk.
void playRoom(int port, const std::string& white, const std::string& black,
              std::string_view seen = "", const std::string& last = "", bool whiteLeaves = true) {
  testkit::Conn b(port);
  ASSERT_TRUE(b.Send("HELLO\n"));
  ASSERT_EQ(b.ReadLine(), "CHESS-SERVER v1.0\n");
  ASSERT_EQ(b.ReadLine(), "WAITING\n");
  testkit::Conn w(port);
  ASSERT_TRUE(w.Send("HELLO\n" + white));
  ASSERT_TRUE(b.Send(black));
  if (!last.empty()) {
    ASSERT_TRUE(readUntil(w, seen)) << w.Describe();
    ASSERT_TRUE(readUntil(b, seen)) << b.Describe();
    ASSERT_TRUE((whiteLeaves ? w : b).Send(last));
  }
  std::string ignored;
  EXPECT_TRUE(w.ReadToClose(ignored)) << w.Describe();
  EXPECT_TRUE(b.ReadToClose(ignored)) << b.Describe();
}

TEST(ServerRecords, EveryEndedGameSurvivesSigkill) {
  TempDir dir;
  const int port = testkit::FreeLoopbackPort();
  const std::unique_ptr<testkit::Child> process = startServer(port, {"--record", dir.Path});
  ASSERT_TRUE(process);
  testkit::Child& server = *process;
  EXPECT_NE(server.Output().find("Game records to " + dir.Path + "/games.pgn\n"),
            std::string::npos);

  playRoom(port, "f2f3\ng2g4\n", "e7e5\nd8h4\n");
  playRoom(port, "e2e4\n", "e7e5\n", "Move 2 | WHITE to move", "RESIGN\n", false);
  playRoom(port, "d2d4\n", "", "Move 2 | BLACK to move", "QUIT\n");
  server.Signal(SIGKILL);
  ASSERT_TRUE(server.Reap(testkit::Patience).has_value());

  const std::string pgn = ReadFile(dir.Path + "/games.pgn");
  EXPECT_EQ(summary(pgn),
            "[Result \"0-1\"]\n[Room \"game-1\"]\n[WhiteAddress \"127.0.0.1\n"
            "[BlackAddress \"127.0.0.1\n[Termination \"normal\"]\n[Ending \"checkmate\"]\n"
            "1. f3 e5 2. g4 Qh4# 0-1\n"
            "[Result \"1-0\"]\n[Room \"game-2\"]\n[WhiteAddress \"127.0.0.1\n"
            "[BlackAddress \"127.0.0.1\n[Termination \"normal\"]\n[Ending \"resignation\"]\n"
            "1. e4 e5 1-0\n"
            "[Result \"*\"]\n[Room \"game-3\"]\n[WhiteAddress \"127.0.0.1\n"
            "[BlackAddress \"127.0.0.1\n[Termination \"abandoned\"]\n[Ending \"player left\"]\n"
            "1. d4 *\n");
  const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(pgn);
  EXPECT_TRUE(!replay.Installed || replay.Ok) << replay.Output;
}

// Quit while a room plays: its game is kept as one the server stopped.
TEST(ServerRecords, QuitKeepsTheGamesInPlay) {
  TempDir dir;
  const int port = testkit::FreeLoopbackPort();
  const std::unique_ptr<testkit::Child> process =
      startServer(port, {"--record", dir.Path, "--node", "n1"});
  ASSERT_TRUE(process);
  testkit::Child& server = *process;
  testkit::Conn b(port);
  ASSERT_TRUE(b.Send("HELLO\n"));
  ASSERT_EQ(b.ReadLine(), "CHESS-SERVER v1.0\n");
  ASSERT_EQ(b.ReadLine(), "WAITING\n");
  testkit::Conn w(port);
  ASSERT_TRUE(w.Send("HELLO\ne2e4\n"));
  ASSERT_TRUE(readUntil(b, "Move 2 | BLACK to move")) << b.Describe();
  server.Write("quit\n");
  EXPECT_EQ(server.Wait(), 0);

  const std::string pgn = ReadFile(dir.Path + "/n1.pgn");
  EXPECT_EQ(summary(pgn),
            "[Result \"*\"]\n[Room \"n1-game-1\"]\n[WhiteAddress \"127.0.0.1\n"
            "[BlackAddress \"127.0.0.1\n[Termination \"unterminated\"]\n"
            "[Ending \"server stopped\"]\n1. e4 *\n");
}

TEST(ServerRecords, ADirectoryThatCannotBeWrittenStopsTheStart) {
  TempDir dir;
  const std::string missing = dir.Path + "/missing";
  const testkit::RunResult run =
      testkit::RunChess({"server", "127.0.0.1:0", "--record", missing, "--node", "n1"}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Error: cannot write game records to " + missing +
                         "/n1.pgn: No such file or directory\n");
}

}  // namespace
}  // namespace chess
