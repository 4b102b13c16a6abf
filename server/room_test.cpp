// Rooms over real loopback connections: moves, refusals, queued lines, the
// ways a room ends, and the server surviving its clients.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "server/test_support.h"

namespace chess {
namespace {

using testing::blockAfter;
using testing::initialBlock;
using testing::resignedBlockAfter;
using testing::ServerHarness;
using testing::TestClient;

const std::string Greeting = "CHESS-SERVER v1.0\n";

// A server with one fresh room: game-1, both players Player-1, the opening
// handshake already read by both clients.
class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.start());
    black_ = std::make_unique<TestClient>(harness_.port());
    black_->send("HELLO\n");
    ASSERT_EQ(black_->read(Greeting.size() + 8), Greeting + "WAITING\n");
    white_ = std::make_unique<TestClient>(harness_.port());
    white_->send("HELLO\n");
    const std::string whiteStart = Greeting + "MATCHED game-1 WHITE\n" + initialBlock();
    const std::string blackStart = "MATCHED game-1 BLACK\n" + initialBlock();
    ASSERT_EQ(white_->read(whiteStart.size()), whiteStart);
    ASSERT_EQ(black_->read(blackStart.size()), blackStart);
    ASSERT_TRUE(harness_.waitFor("[=] Game: Player-1 (W) vs Player-1 (B)\n"));
  }

  // The console lines of the room, from its start line on.
  std::string roomConsole() {
    const std::string all = harness_.afterBanner();
    const std::size_t start = all.find("[=] Game: ");
    return start == std::string::npos ? all : all.substr(start);
  }

  // Waits for the room's end line, then makes sure no second one follows: a
  // status report round trip comes after anything the room still printed.
  void expectEndedOnce() {
    ASSERT_TRUE(harness_.waitFor("[=] Game ended: Player-1 vs Player-1\n"));
    harness_.type("status");
    ASSERT_TRUE(harness_.waitFor("Active games: 0 | Waiting: 0\n"));
    const std::string all = harness_.output();
    std::size_t count = 0;
    for (std::size_t at = all.find("[=] Game ended"); at != std::string::npos;
         at = all.find("[=] Game ended", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << all;
  }

  ServerHarness harness_;
  std::unique_ptr<TestClient> white_;
  std::unique_ptr<TestClient> black_;
};

TEST_F(RoomTest, RefusedLinesGoToTheMoverAloneAndTheTurnStays) {
  // All sent in one go: each refused line is answered in order, then the
  // move with a carriage return is played like one without.
  white_->send("e2e5\nresign\nquit\n\ne7e5\ni2i4\ne9e4\ne2e4x\n  e2e5\t\nRESIGNED\ne2e4\r\n");
  ASSERT_TRUE(harness_.waitFor("  e2e4: BLACK to move\n"));
  white_->send("QUIT\n");
  EXPECT_EQ(white_->readToClose(),
            "ERROR illegal move: e2e5\n"
            "ERROR invalid move format: resign (use e.g. e2e4)\n"
            "ERROR invalid columns\n"
            "ERROR invalid move format:  (use e.g. e2e4)\n"
            "ERROR no WHITE piece on e7\n"
            "ERROR invalid columns\n"
            "ERROR invalid rows\n"
            "ERROR invalid promotion piece: x\n"
            "ERROR illegal move: e2e5\n"
            "ERROR invalid move format: RESIGNED (use e.g. e2e4)\n" +
                blockAfter({"e2e4"}));
  EXPECT_EQ(black_->readToClose(), blockAfter({"e2e4"}));
  expectEndedOnce();
  // Refusals print nothing on the console.
  EXPECT_EQ(roomConsole(),
            "[=] Game: Player-1 (W) vs Player-1 (B)\n"
            "  e2e4: BLACK to move\n"
            "[=] Game ended: Player-1 vs Player-1\n"
            "Active games: 0 | Waiting: 0\n");
}

TEST_F(RoomTest, LinesOutOfTurnWaitAndArePlayedInOrder) {
  black_->send("xx\ne7e5\n\nd7d6\n");  // all before White has moved
  white_->send("e2e4\n");
  ASSERT_TRUE(harness_.waitFor("  e7e5: WHITE to move\n"));
  white_->send("d2d4\n");
  ASSERT_TRUE(harness_.waitFor("  d7d6: WHITE to move\n"));
  black_->send("QUIT\n");
  const std::vector<std::string> e4 = {"e2e4"}, e5 = {"e2e4", "e7e5"},
                                 d4 = {"e2e4", "e7e5", "d2d4"},
                                 d6 = {"e2e4", "e7e5", "d2d4", "d7d6"};
  EXPECT_EQ(white_->readToClose(),
            blockAfter(e4) + blockAfter(e5) + blockAfter(d4) + blockAfter(d6));
  EXPECT_EQ(black_->readToClose(),
            blockAfter(e4) + "ERROR invalid move format: xx (use e.g. e2e4)\n" + blockAfter(e5) +
                blockAfter(d4) + "ERROR invalid move format:  (use e.g. e2e4)\n" + blockAfter(d6));
  expectEndedOnce();
  EXPECT_EQ(roomConsole(),
            "[=] Game: Player-1 (W) vs Player-1 (B)\n"
            "  e2e4: BLACK to move\n"
            "  e7e5: WHITE to move\n"
            "  d2d4: BLACK to move\n"
            "  d7d6: WHITE to move\n"
            "[=] Game ended: Player-1 vs Player-1\n"
            "Active games: 0 | Waiting: 0\n");
}

TEST_F(RoomTest, FoolsMateEndsTheRoomWithTheSixteenLineBlock) {
  white_->send("f2f3\ng2g4\n");
  black_->send("e7e5\nd8h4\n");
  const std::string finalBlock =
      "BOARD\n"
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
      "\n"
      "  !! WHITE IS IN CHECK !!\n"
      "\n"
      "  === CHECKMATE! BLACK WINS! ===\n"
      "\n";
  ASSERT_EQ(std::count(finalBlock.begin(), finalBlock.end(), '\n'), 16);
  ASSERT_EQ(blockAfter({"f2f3", "e7e5", "g2g4", "d8h4"}), finalBlock);
  const std::string game = blockAfter({"f2f3"}) + blockAfter({"f2f3", "e7e5"}) +
                           blockAfter({"f2f3", "e7e5", "g2g4"}) + finalBlock;
  // Both connections are closed by the server, with nothing after the block.
  EXPECT_EQ(white_->readToClose(), game);
  EXPECT_EQ(black_->readToClose(), game);
  expectEndedOnce();
  EXPECT_EQ(roomConsole(),
            "[=] Game: Player-1 (W) vs Player-1 (B)\n"
            "  f2f3: BLACK to move\n"
            "  e7e5: WHITE to move\n"
            "  g2g4: BLACK to move\n"
            "  d8h4: WHITE to move\n"
            "[=] Game ended: Player-1 vs Player-1\n"
            "Active games: 0 | Waiting: 0\n");
}

// Resign and Quit from either side, in and out of turn. `opening` moves are
// played first (and both boards read), then `who` sends `word`.
struct EndCase {
  std::string name;
  std::vector<std::string> opening;
  bool white;
  std::string word;
  bool resigns;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class RoomEndTest : public RoomTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RoomEndTest, EndsTheRoomForBoth) {
  const EndCase& c = GetParam();
  std::vector<std::string> played;
  for (const std::string& move : c.opening) {
    TestClient& mover = played.size() % 2 == 0 ? *white_ : *black_;
    mover.send(move + "\n");
    played.push_back(move);
    const std::string block = blockAfter(played);
    ASSERT_EQ(white_->read(block.size()), block);
    ASSERT_EQ(black_->read(block.size()), block);
  }
  (c.white ? *white_ : *black_).send(c.word + "\n");
  // A resignation is followed by the final board with the result, to both; a
  // quit just closes both connections.
  const std::string last =
      c.resigns ? resignedBlockAfter(played, c.white ? White : Black) : "";
  EXPECT_EQ(white_->readToClose(), last);
  EXPECT_EQ(black_->readToClose(), last);
  expectEndedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    EitherSideAnyTime, RoomEndTest,
    ::testing::Values(EndCase{"WhiteResignsInTurn", {}, true, "RESIGN", true},
                      EndCase{"BlackResignsOutOfTurn", {}, false, "RESIGN", true},
                      EndCase{"WhiteResignsOutOfTurn", {"e2e4"}, true, "RESIGN", true},
                      EndCase{"BlackResignsInTurn", {"e2e4"}, false, "RESIGN", true},
                      EndCase{"WhiteQuitsInTurn", {}, true, "QUIT", false},
                      EndCase{"BlackQuitsOutOfTurn", {}, false, "QUIT", false},
                      EndCase{"WhiteQuitsOutOfTurn", {"e2e4"}, true, "QUIT", false},
                      EndCase{"BlackQuitsInTurn", {"e2e4"}, false, "QUIT", false},
                      EndCase{"ResignWithSpacesAndCr", {}, true, " \tRESIGN\r", true},
                      EndCase{"QuitWithUnicodeSpace", {}, false, "\xE3\x80\x80QUIT", false}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST_F(RoomTest, ResignBehindAFullQueueWaitsUntilTheLoopHasTakenEnoughLines) {
  // Black, out of turn, sends five moves and then resigns. Four wait in the
  // queue, the room holds the fifth and takes nothing behind it, so the
  // resignation is taken only once White's move has let Black's first line be
  // played and the fifth has found room.
  black_->send("e7e6\nd7d6\nc7c6\nb7b6\na7a6\nRESIGN\n");
  // White moves only once the room has read all of it (the outcome below is
  // the same either way; only then does the test tell a queue of five from four).
  ASSERT_TRUE(testing::waitUntil([&] {
    const testing::ServerEnd end = testing::serverEndOf(black_->localPort());
    return end.Found && end.Unread == 0 && black_->unacknowledged() == 0;
  }));
  white_->send("e2e4\n");
  const std::string want = blockAfter({"e2e4"}) + blockAfter({"e2e4", "e7e6"}) +
                           resignedBlockAfter({"e2e4", "e7e6"}, Black);
  EXPECT_EQ(white_->readToClose(), want);
  EXPECT_EQ(black_->readToClose(), want);
  expectEndedOnce();
}

TEST_F(RoomTest, QuitFromThePlayerNotToMoveEndsTheRoomAtOnce) {
  black_->send("e7e5\nQUIT\n");  // White never moves
  EXPECT_EQ(white_->readToClose(), "");
  EXPECT_EQ(black_->readToClose(), "");
  expectEndedOnce();
}

TEST_F(RoomTest, DisconnectEndsTheRoomOnce) {
  white_->close();
  EXPECT_EQ(black_->readToClose(), "");
  expectEndedOnce();
}

TEST_F(RoomTest, BothDisconnectingAtOnceEndTheRoomOnce) {
  std::thread a([&] { white_->close(); });
  std::thread b([&] { black_->close(); });
  a.join();
  b.join();
  expectEndedOnce();
}

TEST_F(RoomTest, AnEndlessLineEndsTheRoomLikeADisconnect) {
  std::thread sender([&] { white_->send(std::string(MaxLineBytes + 1, 'e')); });
  EXPECT_EQ(black_->readToClose(), "");
  EXPECT_EQ(white_->readToClose(), "");
  sender.join();
  expectEndedOnce();
}

TEST_F(RoomTest, PlayerThatVanishesWithMovesInFlightDoesNotHurtTheServer) {
  // White plays and resets its connection at once: the server's writes of the
  // board to White fail (a broken pipe), which must end the room quietly.
  black_->send("e7e5\n");
  white_->send("e2e4\n");
  white_->resetClose();
  EXPECT_EQ(black_->readToClose().find("<no close>"), std::string::npos);
  expectEndedOnce();
  // The server still takes new players.
  TestClient next(harness_.port());
  next.send("HELLO\n");
  EXPECT_EQ(next.read(Greeting.size() + 8), Greeting + "WAITING\n");
}

// A room whose Black never reads: its refused lines come back as errors of a
// line's length each until the room's writes to Black wait on full buffers.
// Whatever that write waits for, the room ends at once when White quits, and
// by itself once Black has taken nothing for the stall deadline.
TEST(HostageRoom, EndsAtOnceWhateverThePlayerWhoDoesNotReadDoes) {
  struct Case {
    std::string name;
    bool whiteQuits;
  };
  for (const Case& c : {Case{"white quits", true}, Case{"black takes nothing", false}}) {
    ServerHarness harness;
    harness.configure([&](ServerOptions& s) {
      s.WriteStallTimeout = c.whiteQuits ? std::chrono::minutes(5) : std::chrono::milliseconds(300);
    });
    ASSERT_TRUE(harness.start());
    TestClient black(harness.port());
    black.shrinkReceiveBuffer();
    black.send("HELLO\n");
    ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
    TestClient white(harness.port());
    white.send("HELLO\ne2e4\n");
    const std::string whiteStart =
        Greeting + "MATCHED game-1 WHITE\n" + initialBlock() + blockAfter({"e2e4"});
    ASSERT_EQ(white.read(whiteStart.size()), whiteStart) << c.name;

    // Far more echo than the buffers of both ends hold; sent from a thread,
    // since the lines themselves back up once the room stops taking them.
    std::thread flood([&] {
      const std::string typo(MaxLineBytes - 1, 'z');
      for (int i = 0; i < 80; ++i) black.send(typo + "\n");
    });
    // However the checks below end, the flood stops before it is joined: a
    // shutdown wakes a send blocked on this other thread, a close would not.
    struct StopFlood {
      TestClient& black;
      std::thread& flood;
      ~StopFlood() {
        black.shutdownBoth();
        flood.join();
      }
    } stopFlood{black, flood};
    if (c.whiteQuits) {
      // Once the room's write to Black waits, Black's lines are no longer
      // taken: they pile up unread on the server's end, behind what it could
      // not send.
      EXPECT_TRUE(testing::waitUntil([&] {
        const testing::ServerEnd end = testing::serverEndOf(black.localPort());
        return end.Found && end.Unsent > 0 && end.Unread > static_cast<int>(2 * MaxLineBytes);
      })) << c.name;
      white.send("QUIT\n");
    }
    EXPECT_EQ(white.readToClose(), "") << c.name;  // the close, not "<no close>"
    ASSERT_TRUE(harness.waitFor("[=] Game ended: Player-1 vs Player-1\n")) << c.name;
    harness.type("status");
    EXPECT_TRUE(harness.waitFor("Active games: 0 | Waiting: 0\n")) << c.name;
  }
}

TEST(Rooms, ManyRoomsPlayAtOnce) {
  // Pairs connect together and play Fool's mate at once on a server with a
  // small pool, so rooms share threads and the room map sees concurrent use.
  constexpr int Pairs = 40;
  ServerHarness harness;
  ASSERT_TRUE(harness.start("127.0.0.1:0", 3));
  const std::string finalBoard = blockAfter({"f2f3", "e7e5", "g2g4", "d8h4"});
  std::vector<std::string> results(2 * Pairs);
  std::vector<std::thread> players;
  for (int i = 0; i < 2 * Pairs; ++i) {
    players.emplace_back([&, i] {
      TestClient client(harness.port());
      client.send("HELLO\n");
      // Each side sends its own two moves as soon as it knows its colour;
      // the second waits in its queue until its turn.
      const std::string greeting = client.readLine();
      std::string line = client.readLine();
      if (line == "WAITING\n") line = client.readLine();
      const bool white = line.ends_with("WHITE\n");
      client.send(white ? "f2f3\ng2g4\n" : "e7e5\nd8h4\n");
      const std::string rest = client.readToClose();
      results[i] =
          greeting == Greeting && rest.ends_with(finalBoard) ? "ok" : "bad: " + line + rest;
    });
  }
  for (std::thread& t : players) t.join();
  std::vector<std::string> want(2 * Pairs, "ok");
  EXPECT_EQ(results, want);
  ASSERT_TRUE(harness.waitFor("[=] Game ended: ", Pairs));
  harness.type("status");
  EXPECT_TRUE(harness.waitFor("Active games: 0 | Waiting: 0\n"));
}

// Out of descriptors, the server turns a newcomer away at once with the one it
// keeps in reserve (a prompt close, not a hang in the backlog), and serves the
// next newcomer as soon as descriptors are free again.
TEST(Accept, AtTheDescriptorLimitNewcomersAreClosedAtOnceAndServiceResumes) {
  ServerHarness harness;
  ASSERT_TRUE(harness.start());
  // First a room played to its end, so that every part of the server has run
  // once before the shortage. In a sanitized build the runtime checks each
  // dynamic type the first time it meets it by probing memory through a pipe;
  // while no descriptor is left that probe fails, and the check reports an
  // invalid vptr where there is none.
  {
    TestClient black(harness.port());
    black.send("HELLO\n");
    ASSERT_EQ(black.readLine(), Greeting);
    ASSERT_EQ(black.readLine(), "WAITING\n");
    TestClient white(harness.port());
    white.send("HELLO\ne2e4\nQUIT\n");
    white.readToClose();
    black.readToClose();
  }
  // The room's players are let go on its thread after their connections
  // close, and that first release of a player must not fall in the shortage
  // either: wait until no connection is counted open, then a little more for
  // the release to finish, and run the console's status once as well.
  harness.type("status");
  ASSERT_TRUE(harness.waitFor("Active games: 0 | Waiting: 0\n"));
  ASSERT_TRUE(testing::waitUntil([&] {
    return harness.server().MetricsText().find("\nchess_connections_open 0\n") != std::string::npos;
  })) << "the warm-up's players were never let go";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Use up every descriptor the process may open, with a client socket made
  // beforehand, so the server's accept fails with EMFILE.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::dup(client);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(harness.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ASSERT_EQ(connected, 0);
  // The close comes while the shortage lasts: no greeting, the end of stream.
  timeval limit{static_cast<time_t>(testing::WaitLimit.count()), 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char greeting[64] = {};
  const ssize_t n = ::recv(client, greeting, Greeting.size(), MSG_WAITALL);
  // The console answers throughout.
  harness.type("status");
  EXPECT_TRUE(harness.waitFor("Active games: 0 | Waiting: 0\n", 2));
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ::close(client);
  EXPECT_EQ(n, 0) << std::string(greeting, n > 0 ? static_cast<std::size_t>(n) : 0);
  // Descriptors are back: the next newcomer is served at once.
  TestClient next(harness.port());
  EXPECT_EQ(next.readLine(), Greeting);
  next.send("HELLO\n");
  EXPECT_EQ(next.readLine(), "WAITING\n");
}

}  // namespace
}  // namespace chess

namespace chess {
namespace {

using testing::ServerHarness;
using testing::TestClient;

// With clocks, the room thread's own timer makes the flag fall while nobody
// sends a byte: Black, to move after its first move, runs out of its time.
TEST(ClockedRoom, TheFlagFallsWithNobodySendingAnything) {
  ServerHarness harness;
  harness.configure([](ServerOptions& o) { o.Rules.Clock = std::chrono::milliseconds(300); });
  ASSERT_TRUE(harness.start());
  TestClient black(harness.port());
  black.send("HELLO\n");
  ASSERT_EQ(black.readLine(), "CHESS-SERVER v1.0\n");
  ASSERT_EQ(black.readLine(), "WAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\ne2e4\n");
  black.send("e7e5\n");
  white.send("d2d4\n");
  const std::string whiteGot = white.readToClose();
  EXPECT_EQ(whiteGot.find("<no close>"), std::string::npos);
  EXPECT_TRUE(whiteGot.ends_with("\n  === BLACK'S TIME IS UP! WHITE WINS! ===\n\n")) << whiteGot;
  const std::string blackGot = black.readToClose();
  EXPECT_TRUE(blackGot.ends_with("\n  === BLACK'S TIME IS UP! WHITE WINS! ===\n\n")) << blackGot;
  EXPECT_TRUE(harness.waitFor("[=] game-1: Player-1 (BLACK) ran out of time: WHITE wins\n"));
  EXPECT_TRUE(harness.waitFor("[=] Game ended: Player-1 vs Player-1\n"));
}

}  // namespace
}  // namespace chess
