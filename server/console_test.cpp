// The operator console: line reading, the commands, and how it ends.
#include "server/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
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

// The commands without a server: which runs for each word, with and without
// the drain word.
TEST(RunConsole, EachWordRunsItsCommand) {
  struct Case {
    std::string script;
    bool withDrain;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"status\n\ndrain\nquit\nstatus\n", true, "status drain quit "},
      {"drain\n", false, "print:Unknown: drain (try 'status' or 'quit')\n "},
      {"status", false, "status "},
  };
  for (const Case& c : cases) {
    std::FILE* file = std::tmpfile();
    std::fwrite(c.script.data(), 1, c.script.size(), file);
    std::fflush(file);
    std::rewind(file);
    std::string calls;
    auto note = [&calls](const char* what) { return [&calls, what] { calls += what; }; };
    ConsoleCommands commands{
        note("quit "), note("status "), nullptr,
        [&calls](std::string_view line) { calls += "print:" + std::string(line) + " "; }};
    if (c.withDrain) commands.Drain = note("drain ");
    ConsoleReader reader(fileno(file));
    RunConsole(reader, commands);
    std::fclose(file);
    EXPECT_EQ(calls, c.want) << c.script;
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

// A gate for a console sink: lines pass only while it is open.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
};

TEST(ConsoleWriter, LinesFromManyThreadsComeWholeAndInTheirOrder) {
  std::vector<std::string> got;
  {
    ConsoleWriter writer([&](std::string_view line) { got.emplace_back(line); }, false, 1 << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          writer.post("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(writer.flush(testing::WaitLimit));
  }
  ASSERT_EQ(got.size(), 2000u);
  std::vector<int> next(4, 0);
  for (const std::string& line : got) {
    const int t = line[7] - '0';
    ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(next[t]) + "\n");
    ++next[t];
  }
}

// An output that stops: posting never waits; what does not fit is dropped,
// and once the output moves again the count follows the lines kept, before
// anything posted later. The operator's own lines wait instead.
TEST(ConsoleWriter, AStoppedOutputDropsAndCountsLinesAndNeverBlocksAPoster) {
  Gate gate;
  std::mutex mutex;
  std::string got;
  ConsoleWriter writer(
      [&](std::string_view line) {
        gate.pass();
        std::lock_guard lock(mutex);
        got.append(line);
      },
      false, 40);
  gate.close();
  writer.post("first\n");  // the writer takes it, then waits at the gate
  for (int i = 0; i < 20; ++i) writer.post("line " + std::to_string(i) + "\n");  // 7 bytes each
  std::thread operatorLine([&] { writer.postWaiting("Active games: 0 | Waiting: 0\n"); });
  gate.open();
  operatorLine.join();
  EXPECT_TRUE(writer.flush(testing::WaitLimit));
  writer.post("later\n");
  EXPECT_TRUE(writer.flush(testing::WaitLimit));
  std::lock_guard lock(mutex);
  // "first" holds 6 of the 40 bytes: lines 0 to 3 fit beside it, the other 16
  // are dropped (how many the writer had already taken decides the split).
  // A batch's report counts the drops before the writer took it, and drops
  // after that go in the next one: when the writer took its first batch
  // between two posts, the count comes in two reports.
  const std::size_t report = got.find("[!] ");
  ASSERT_NE(report, std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("first\nline 0\n")) << got;
  EXPECT_NE(got.find("Active games: 0 | Waiting: 0\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("later\n")) << got;
  EXPECT_EQ(got.find("\nline ", report), std::string::npos) << got;  // kept lines come first
  const int kept =
      static_cast<int>(std::count(got.begin(), got.begin() + static_cast<long>(report), '\n')) - 1;
  int dropped = 0;
  for (std::size_t at = report; at != std::string::npos; at = got.find("[!] ", at + 1)) {
    const int count = std::stoi(got.substr(at + 4));
    const std::string line = ConsoleWriter::droppedLine(static_cast<std::uint64_t>(count));
    EXPECT_EQ(got.substr(at, line.size()), line) << got;
    dropped += count;
  }
  EXPECT_EQ(kept + dropped, 20) << got;
}

// A console nobody reads holds up no room: a whole game is played while the
// console's output is stopped, and its lines follow, in order, once it moves.
TEST(Console, AStoppedOutputStallsNoRoom) {
  Gate gate;
  ServerHarness harness;
  harness.hook([&](ServerTestHooks& s) {
    s.ConsoleOutput = [&gate, sink = s.ConsoleOutput](std::string_view line) {
      gate.pass();
      sink(line);
    };
  });
  ASSERT_TRUE(harness.start());
  gate.close();
  TestClient black(harness.port());
  black.send("HELLO\n");
  ASSERT_EQ(black.read(26), "CHESS-SERVER v1.0\nWAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\nf2f3\ng2g4\n");
  black.send("e7e5\nd8h4\n");
  const std::string mate = testing::blockAfter({"f2f3", "e7e5", "g2g4", "d8h4"});
  EXPECT_TRUE(white.readToClose().ends_with(mate));
  EXPECT_TRUE(black.readToClose().ends_with(mate));
  gate.open();
  ASSERT_TRUE(harness.waitFor("[=] Game ended: Player-1 vs Player-1\n"));
  EXPECT_NE(harness.afterBanner().find("  f2f3: BLACK to move\n  e7e5: WHITE to move\n"
                                       "  g2g4: BLACK to move\n  d8h4: WHITE to move\n"),
            std::string::npos)
      << harness.afterBanner();
}

}  // namespace
}  // namespace chess
