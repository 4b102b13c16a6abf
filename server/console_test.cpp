// The operator console: line reading, the commands, and how it ends.
#include "server/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/test_support.h"

namespace chess {
namespace {

using testing::runConsoleScript;
using testing::ServerHarness;
using testing::TestClient;

const std::string Banner =
    "=== CHESS SERVER ===\n"
    "Listening on 127.0.0.1:0\n"
    "Type 'status' to show active games, 'quit' to exit.\n\n";

// Every line a ConsoleReader gives for `input`, in brackets, then <end>.
std::string readAllLines(const std::string& input) {
  std::FILE* file = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), file);
  std::fflush(file);
  std::rewind(file);
  ConsoleReader reader(fileno(file));
  std::string all;
  for (int i = 0; i < 10; ++i) {
    std::optional<std::string> line = reader.readLine();
    if (!line) break;
    all += "[" + *line + "]";
  }
  std::fclose(file);
  return all + "<end>";
}

TEST(ConsoleReader, Lines) {
  const std::string longest(MaxConsoleLineBytes - 1, 'x');  // with its lf: the limit
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "<end>"},
      {"two lines", "status\nquit\n", "[status][quit]<end>"},
      {"cr before lf dropped", "status\r\n\r\n", "[status][]<end>"},
      {"only the last cr goes", "a\r\r\n", "[a\r]<end>"},
      {"last line without lf", "a\nstatus", "[a][status]<end>"},
      {"last line with cr, no lf", "status\r", "[status]<end>"},
      {"blank lines", "\n \n", "[][ ]<end>"},
      {"longest line", longest + "\nq\n", "[" + longest + "][q]<end>"},
      {"longest last line without lf", longest, "[" + longest + "]<end>"},
      {"one byte over the limit ends input", "a\n" + longest + "x\nq\n", "[a]<end>"},
      {"over the limit without lf", "a\n" + longest + "x", "[a]<end>"},
      {"far over the limit", std::string(200000, 'y') + "\nq\n", "<end>"},
  };
  for (const Case& c : cases) {
    const std::string got = readAllLines(c.input);
    // Long expectations are compared by size first to keep failures readable.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Console, Scripts) {
  struct Case {
    std::string name;
    std::string script;
    std::string want;  // after the banner
  };
  const std::string unknownTail = " (try 'status' or 'quit')\n";
  const std::vector<Case> cases = {
      {"end of input at once", "", ""},
      {"blank lines print nothing", "\n   \n\t \r\n", ""},
      {"status on a fresh server", "status\n", "Active games: 0 | Waiting: 0\n"},
      {"status with white space", "\xC2\xA0 status \xE3\x80\x80\n",
       "Active games: 0 | Waiting: 0\n"},
      {"q", "q\nstatus\n", "Server shutting down.\n"},
      {"quit with spaces", "  quit  \nstatus\n", "Server shutting down.\n"},
      {"quit after crlf", "quit\r\n", "Server shutting down.\n"},
      {"last line without lf", "status", "Active games: 0 | Waiting: 0\n"},
      {"not commands", "Q\nQUIT\nQuit\nexit\nqq\nStatus\n  hello world  \n",
       "Unknown: Q" + unknownTail + "Unknown: QUIT" + unknownTail + "Unknown: Quit" + unknownTail +
           "Unknown: exit" + unknownTail + "Unknown: qq" + unknownTail + "Unknown: Status" +
           unknownTail + "Unknown: hello world" + unknownTail},
      {"an overlong line ends the console like end of input",
       "status\n" + std::string(MaxConsoleLineBytes, 'z') + "\nstatus\nquit\n",
       "Active games: 0 | Waiting: 0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runConsoleScript(c.script), Banner + c.want) << c.name;
  }
}

TEST(Console, StatusListsRoomsAndTheWaitingPlayer) {
  ServerHarness harness;
  ASSERT_TRUE(harness.start());
  TestClient black(harness.port());
  black.send("HELLO\n");
  ASSERT_EQ(black.read(26), "CHESS-SERVER v1.0\nWAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\n");
  ASSERT_EQ(white.read(39), "CHESS-SERVER v1.0\nMATCHED game-1 WHITE\n");
  TestClient third(harness.port());
  third.send("HELLO\n");
  ASSERT_EQ(third.read(26), "CHESS-SERVER v1.0\nWAITING\n");
  ASSERT_TRUE(harness.waitFor("  Player-2 waiting for opponent...\n"));
  ASSERT_TRUE(harness.waitFor("[=] Game: Player-1 (W) vs Player-1 (B)\n"));

  harness.type("status");
  ASSERT_TRUE(harness.waitFor("Active games: 1 | Waiting: 1\n  Player-1 vs Player-1 (move 1)\n"));

  // White's move starts move 2, as the status line of the board says.
  white.send("e2e4\n");
  ASSERT_TRUE(harness.waitFor("  e2e4: BLACK to move\n"));
  harness.type("status");
  EXPECT_TRUE(harness.waitFor("Active games: 1 | Waiting: 1\n  Player-1 vs Player-1 (move 2)\n"));

  // After the room ends it is gone, and the count of rooms is kept: the next
  // pair meets in game-2.
  white.send("QUIT\n");
  ASSERT_TRUE(harness.waitFor("[=] Game ended: Player-1 vs Player-1\n"));
  harness.type("status");
  EXPECT_TRUE(harness.waitFor("Active games: 0 | Waiting: 1\n"));
  TestClient fourth(harness.port());
  fourth.send("HELLO\n");
  EXPECT_EQ(fourth.read(39), "CHESS-SERVER v1.0\nMATCHED game-2 WHITE\n");
}

TEST(Console, QuitDropsEveryConnectionWithoutAMessage) {
  ServerHarness harness;
  ASSERT_TRUE(harness.start());
  TestClient lobby(harness.port());  // greeted, never says Hello
  TestClient black(harness.port());
  black.send("HELLO\n");
  ASSERT_EQ(black.read(26), "CHESS-SERVER v1.0\nWAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\n");
  ASSERT_EQ(white.read(39), "CHESS-SERVER v1.0\nMATCHED game-1 WHITE\n");
  TestClient waiting(harness.port());
  waiting.send("HELLO\n");
  ASSERT_EQ(waiting.read(26), "CHESS-SERVER v1.0\nWAITING\n");

  harness.type("quit");
  ASSERT_TRUE(harness.waitFor("Server shutting down.\n"));
  harness.stop();  // Start has returned: no server thread runs any more
  EXPECT_EQ(lobby.readToClose(), "CHESS-SERVER v1.0\n");
  EXPECT_EQ(black.readToClose(), "MATCHED game-1 BLACK\n" + testing::initialBlock());
  EXPECT_EQ(white.readToClose(), testing::initialBlock());
  EXPECT_EQ(waiting.readToClose(), "");
  // And nobody can connect any more.
  TestClient late(harness.port());
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace chess
