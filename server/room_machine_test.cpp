// The room's state machine on its own, driven by hand over socket pairs: the
// test plays the room thread (what epoll would report, and the clock), so the
// edge cases of reading, queueing and waiting writes are exact, with no timing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/protocol.h"
#include "server/room.h"
#include "server/server.h"
#include "server/test_support.h"

namespace chess {
namespace {

using namespace std::chrono_literals;
using testing::blockAfter;
using testing::resignedBlockAfter;

// A room over two socket pairs: the machine holds the server's ends, the test
// the players' ends.
class RoomMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int seat = 0; seat < 2; ++seat) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      server_[seat] = pair[0];
      player_[seat] = pair[1];
    }
    auto room = std::make_shared<GameRoom>();
    room->White = std::make_shared<Player>(Player{"W", asio::ip::tcp::socket(io_)});
    room->Black = std::make_shared<Player>(Player{"B", asio::ip::tcp::socket(io_)});
    room->Game = NewGame();
    machine_ = std::make_unique<RoomMachine>(room, "game-1", server_[0], server_[1], Stall,
                                             abandonAfter_);
  }
  void TearDown() override {
    machine_.reset();
    for (int fd : player_) ::close(fd);
  }

  // A player sends `text`; the room thread is told and runs the room.
  void send(int seat, std::string_view text) {
    ASSERT_EQ(::write(player_[seat], text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    machine_->notice(seat, EPOLLIN);
    advance();
  }
  void advance(std::chrono::milliseconds later = 0ms) {
    machine_->advance(start_ + later, console_, block_);
  }
  // The same as send, `later` after the start.
  void sendAt(std::chrono::milliseconds later, int seat, std::string_view text) {
    ASSERT_EQ(::write(player_[seat], text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    machine_->notice(seat, EPOLLIN);
    advance(later);
  }
  // Everything the player's end has received so far.
  std::string received(int seat) {
    std::string all;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(player_[seat], buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

  static constexpr std::chrono::milliseconds Stall = 1000ms;
  std::chrono::milliseconds abandonAfter_ = 0ms;
  asio::io_context io_;
  int server_[2] = {-1, -1};
  int player_[2] = {-1, -1};
  std::unique_ptr<RoomMachine> machine_;
  RoomClock::time_point start_ = RoomClock::now();
  std::string console_;
  std::string block_;
};

TEST_F(RoomMachineTest, LinesAreTakenWholeHoweverTheyArrive) {
  // A move in three pieces, then two in one write, the second with CR LF.
  send(0, "e2");
  send(0, "e");
  EXPECT_EQ(received(0), "");
  send(0, "4\n");
  send(1, "e7e5\nd7d6\r\n");  // d7d6 waits for White's turn to pass
  send(0, "  d2d4 \n");
  const std::string both = blockAfter({"e2e4"}) + blockAfter({"e2e4", "e7e5"}) +
                           blockAfter({"e2e4", "e7e5", "d2d4"}) +
                           blockAfter({"e2e4", "e7e5", "d2d4", "d7d6"});
  EXPECT_EQ(received(0), both);
  EXPECT_EQ(received(1), both);
  EXPECT_EQ(console_,
            "  e2e4: BLACK to move\n  e7e5: WHITE to move\n"
            "  d2d4: BLACK to move\n  d7d6: WHITE to move\n");
  EXPECT_FALSE(machine_->ended());
}

TEST_F(RoomMachineTest, AMoveSentJustBeforeTheEndIsPlayedThenTheRoomEnds) {
  ASSERT_EQ(::write(player_[0], "e2e4\n", 5), 5);
  ::shutdown(player_[0], SHUT_WR);
  machine_->notice(0, EPOLLIN | EPOLLRDHUP);
  advance();
  EXPECT_TRUE(machine_->ended());
  EXPECT_EQ(received(1), blockAfter({"e2e4"}));
  EXPECT_EQ(console_, "  e2e4: BLACK to move\n");
}

TEST_F(RoomMachineTest, AFloodOutOfTurnWaitsInTheKernel) {
  // Black sends far more than its queue takes: the room holds four lines and
  // at most a line's cap of bytes, and reads nothing more until the queue has
  // room; each move of White's then lets one of Black's be played.
  std::string flood = "a7a6\nb7b6\nc7c6\nd7d6\n";
  for (int i = 0; i < 2000; ++i) flood += "e7e5\n";  // illegal after the first
  send(1, flood);
  int unread = 0;
  ASSERT_EQ(::ioctl(server_[1], FIONREAD, &unread), 0);
  EXPECT_GE(unread, static_cast<int>(flood.size() - MaxLineBytes - 1));
  EXPECT_EQ(console_, "");

  send(0, "e2e4\n");
  EXPECT_EQ(console_, "  e2e4: BLACK to move\n  a7a6: WHITE to move\n");
  EXPECT_FALSE(machine_->ended());
}

TEST_F(RoomMachineTest, AWriteThatWaitsHoldsTheGameUntilTheStallDeadline) {
  // White, to move, never reads and sends typos whose refusals echo them, until
  // the room's write to White waits on a full buffer.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(server_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string typo(3000, 'z');
  for (int i = 0; i < 40 && machine_->stallDeadline() == RoomClock::time_point::max(); ++i) {
    send(0, typo + "\n");
  }
  ASSERT_NE(machine_->stallDeadline(), RoomClock::time_point::max());
  EXPECT_LE(machine_->stallDeadline(), start_ + Stall);

  // Black's lines wait meanwhile, even once it is Black's turn: nothing is
  // played while a write waits.
  send(1, "e7e5\n");
  EXPECT_EQ(console_, "");
  advance(Stall - 1ms);
  EXPECT_FALSE(machine_->ended());
  advance(Stall);
  EXPECT_TRUE(machine_->ended());
  EXPECT_EQ(received(1), "");
}

TEST_F(RoomMachineTest, AResignationSendsTheFinalBoardAndEndsTheRoom) {
  send(0, "e2e4\n");
  send(0, "RESIGN\n");
  EXPECT_TRUE(machine_->ended());
  const std::string want = blockAfter({"e2e4"}) + resignedBlockAfter({"e2e4"}, BlackWins);
  EXPECT_EQ(received(0), want);
  EXPECT_EQ(received(1), want);
}

TEST_F(RoomMachineTest, AdvanceStopsAtItsLineLimitAndGoesOnWhenCalledAgain) {
  // Ten typos and a move in one write, taken four lines at a time.
  const std::string typos = [] {
    std::string all;
    for (int i = 0; i < 10; ++i) all += "zz\n";
    return all + "e2e4\n";
  }();
  ASSERT_EQ(::write(player_[0], typos.data(), typos.size()), static_cast<ssize_t>(typos.size()));
  machine_->notice(0, EPOLLIN);
  const std::string refusal = ErrorLine(NewGame().MakeMove("zz").Err->Message);
  std::string want;
  for (int call = 0; call < 2; ++call) {
    EXPECT_TRUE(machine_->advance(start_, console_, block_, 4));
    want += refusal + refusal + refusal + refusal;
    EXPECT_EQ(received(0), want) << "call " << call;
    want.clear();
  }
  // The last three lines fit in the share: the call ends with nothing left.
  EXPECT_FALSE(machine_->advance(start_, console_, block_, 4));
  EXPECT_EQ(received(0), refusal + refusal + blockAfter({"e2e4"}));
  EXPECT_EQ(console_, "  e2e4: BLACK to move\n");
}

// A connected loopback TCP pair: the room's end (non-blocking) and the
// player's. TCP rather than a socket pair, so that thousands of short replies
// wait in the kernel unread.
struct LoopbackPair {
  int room = -1;
  int player = -1;
  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      player = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(player, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        room = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      }
    }
    ::close(listener);
  }
  ~LoopbackPair() {
    if (player >= 0) ::close(player);
  }
  // Reads exactly `size` bytes from the player's end, or what came within the
  // tests' wait limit.
  std::string read(std::size_t size) const {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + testing::WaitLimit;
    char buf[16384];
    while (got.size() < size && std::chrono::steady_clock::now() < until) {
      pollfd p{player, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(player, buf, std::min(sizeof buf, size - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

std::shared_ptr<GameRoom> newRoom(asio::io_context& io, const std::string& white,
                                  const std::string& black) {
  auto room = std::make_shared<GameRoom>();
  room->White = std::make_shared<Player>(Player{white, asio::ip::tcp::socket(io)});
  room->Black = std::make_shared<Player>(Player{black, asio::ip::tcp::socket(io)});
  room->Game = NewGame();
  return room;
}

TEST(RoomThreads, AFloodingRoomTakesItsShareAndTheOtherRoomsTheirTurn) {
  // Two rooms on one thread. The flooder's White has 2,000 typos waiting before
  // its room starts; the other room's White has its move waiting. The other
  // room's move is played within the flooder's first few shares, and the
  // flooder still gets every refusal and then plays on: what is left unread
  // needs no new event.
  constexpr std::size_t Share = 8;
  constexpr int Typos = 2000;
  asio::io_context io;
  LoopbackPair floodW, floodB, otherW, otherB;
  for (const LoopbackPair* p : {&floodW, &floodB, &otherW, &otherB}) ASSERT_GE(p->room, 0);
  const std::string typos = [] {
    std::string all;
    for (int i = 0; i < Typos; ++i) all += "zz\n";
    return all;
  }();
  ASSERT_EQ(::write(floodW.player, typos.data(), typos.size()), static_cast<ssize_t>(typos.size()));
  ASSERT_EQ(::write(otherW.player, "e2e4\n", 5), 5);

  std::mutex mutex;
  std::string console;
  int refusedBeforeOther = -1;  // the flooder's replies sent when the move was played
  const std::string refusal = ErrorLine(NewGame().MakeMove("zz").Err->Message);
  RoomThreads::Hooks hooks{
      [](const std::string&) {},
      [&](std::string_view lines) {
        std::lock_guard lock(mutex);
        console += lines;
        // On the room thread, between passes: what the flooder got so far is
        // in its kernel buffer, and nothing more is being sent.
        if (refusedBeforeOther < 0 && console.find("  e2e4: BLACK to move\n") != std::string::npos) {
          int unread = 0;
          ::ioctl(floodW.player, FIONREAD, &unread);
          refusedBeforeOther = unread / static_cast<int>(refusal.size());
        }
      }};
  {
    RoomThreads threads(1, std::chrono::seconds(60), hooks, Share);
    threads.start(newRoom(io, "F1", "F2"), "game-1", floodW.room, floodB.room);
    threads.start(newRoom(io, "O1", "O2"), "game-2", otherW.room, otherB.room);

    EXPECT_EQ(otherB.read(blockAfter({"e2e4"}).size()), blockAfter({"e2e4"}));
    std::string all;
    for (int i = 0; i < Typos; ++i) all += refusal;
    EXPECT_EQ(floodW.read(all.size()), all);
    ASSERT_EQ(::write(floodW.player, "e2e4\n", 5), 5);
    EXPECT_EQ(floodB.read(blockAfter({"e2e4"}).size()), blockAfter({"e2e4"}));
  }
  std::lock_guard lock(mutex);
  // At most three shares: the flooder's start, its next turn in that pass, and
  // one more if the other room came in the next pass.
  EXPECT_GE(refusedBeforeOther, 0) << console;
  EXPECT_LE(refusedBeforeOther, static_cast<int>(3 * Share));
  EXPECT_EQ(console,
            "[=] Game: F1 (W) vs F2 (B)\n[=] Game: O1 (W) vs O2 (B)\n  e2e4: BLACK to move\n"
            "  e2e4: BLACK to move\n");
}

}  // namespace
}  // namespace chess

namespace chess {
namespace {

// Rooms with an abandonment limit of 5 s, the clock played by the test.
class AbandoningRoomTest : public RoomMachineTest {
 protected:
  AbandoningRoomTest() { abandonAfter_ = Limit; }
  static constexpr std::chrono::milliseconds Limit = 5000ms;
};

TEST_F(AbandoningRoomTest, TheSideToMoveThatSendsNothingLosesOrTheRoomIsAborted) {
  struct Step {
    std::chrono::milliseconds at;
    int seat;
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::chrono::milliseconds lastLine;  // the silent mover's time counts from here
    std::string white, black;            // what each player has received at the end
    std::string console;                 // what the room printed
  };
  const std::string two = blockAfter({"e2e4"}) + blockAfter({"e2e4", "e7e5"});
  const std::string whiteLost = resignedBlockAfter({"e2e4", "e7e5"}, BlackWins);
  const std::vector<Case> cases = {
      {"White never moves", {}, 0ms, "", "",
       "[=] game-1: W (WHITE) sent nothing for 5 s before both sides had moved: aborted\n"},
      {"Black never moves", {{1000ms, 0, "e2e4\n"}}, 1000ms, blockAfter({"e2e4"}),
       blockAfter({"e2e4"}),
       "  e2e4: BLACK to move\n"
       "[=] game-1: B (BLACK) sent nothing for 5 s before both sides had moved: aborted\n"},
      {"White stops after a move each",
       {{100ms, 0, "e2e4\n"}, {200ms, 1, "e7e5\n"}},
       200ms, two + whiteLost, two + whiteLost,
       "  e2e4: BLACK to move\n  e7e5: WHITE to move\n"
       "[=] game-1: W (WHITE) sent nothing for 5 s and loses: BLACK wins\n"},
      {"a refused line is a sign of life",
       {{100ms, 0, "e2e4\n"}, {200ms, 1, "e7e5\n"}, {4000ms, 0, "d2d5\n"}},
       4000ms, two + "ERROR illegal move: d2d5\n" + whiteLost, two + whiteLost,
       "  e2e4: BLACK to move\n  e7e5: WHITE to move\n"
       "[=] game-1: W (WHITE) sent nothing for 5 s and loses: BLACK wins\n"},
      {"lines out of turn are not the mover's",
       {{100ms, 0, "e2e4\n"}, {200ms, 0, "d2d4\n"}, {4000ms, 0, "g1f3\n"}},
       100ms, blockAfter({"e2e4"}), blockAfter({"e2e4"}),
       "  e2e4: BLACK to move\n"
       "[=] game-1: B (BLACK) sent nothing for 5 s before both sides had moved: aborted\n"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    console_.clear();
    advance();  // the room's first step, when the room thread adopts it
    for (const Step& step : c.steps) sendAt(step.at, step.seat, step.text);
    advance(c.lastLine + Limit - 1ms);
    EXPECT_FALSE(machine_->ended()) << c.name;
    EXPECT_EQ(machine_->abandonDeadline(), start_ + c.lastLine + Limit) << c.name;
    advance(c.lastLine + Limit);
    EXPECT_TRUE(machine_->ended()) << c.name;
    EXPECT_EQ(received(0), c.white) << c.name;
    EXPECT_EQ(received(1), c.black) << c.name;
    EXPECT_EQ(console_, c.console) << c.name;
  }
}

// White's time counts from the pairing, not from when its room thread first
// ran the room.
TEST_F(AbandoningRoomTest, TheFirstMoversTimeCountsFromThePairing) {
  machine_->room()->Paired = start_ - 2000ms;
  advance();
  EXPECT_EQ(machine_->abandonDeadline(), start_ + Limit - 2000ms);
  advance(Limit - 2001ms);
  EXPECT_FALSE(machine_->ended());
  advance(Limit - 2000ms);
  EXPECT_TRUE(machine_->ended());
}

// Without a limit a silent mover keeps its room: nothing changes.
TEST_F(RoomMachineTest, WithoutALimitNobodyAbandons) {
  advance();
  send(0, "e2e4\n");
  send(1, "e7e5\n");
  EXPECT_EQ(machine_->abandonDeadline(), RoomClock::time_point::max());
  advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(machine_->ended());
}

}  // namespace
}  // namespace chess
