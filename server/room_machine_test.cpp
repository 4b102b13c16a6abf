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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "server/records.h"
#include "server/room.h"
#include "server/test_support.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

using namespace std::chrono_literals;
using testing::blockAfter;
using testing::resignedBlockAfter;

std::shared_ptr<GameRoom> newRoom(const std::string& white, const std::string& black,
                                  const RoomRules& rules = {}) {
  return NewGameRoom(white, black, rules);
}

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
    machine_ = std::make_unique<RoomMachine>(newRoom("W", "B", rules_), "game-1", server_[0],
                                             server_[1], Stall, abandonAfter_);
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
  RoomRules rules_;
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
  EXPECT_EQ(machine_->endReason(), RoomEnd::Stalled);
  EXPECT_EQ(received(1), "");
}

TEST_F(RoomMachineTest, AResignationSendsTheFinalBoardAndEndsTheRoom) {
  send(0, "e2e4\n");
  send(0, "RESIGN\n");
  EXPECT_TRUE(machine_->ended());
  const std::string want = blockAfter({"e2e4"}) + resignedBlockAfter({"e2e4"}, White);
  EXPECT_EQ(received(0), want);
  EXPECT_EQ(received(1), want);
}

// Each way a room ends, as the machine tells it (and the game, when it has a
// result).
TEST_F(RoomMachineTest, TellsHowTheRoomEnded) {
  struct Case {
    std::string name;
    std::string white, black;  // what each sends, in turn: White's first
    bool whiteHangsUp;         // then White's stream ends
    bool stop;                 // then the room is stopped
    RoomEnd end;
    EndReason game;
  };
  const std::string endless(MaxLineBytes + 1, 'e');
  const std::vector<Case> cases = {
      {"a mate", "f2f3\ng2g4\n", "e7e5\nd8h4\n", false, false, RoomEnd::GameOver,
       EndReason::Checkmate},
      {"White resigns", "RESIGN\n", "", false, false, RoomEnd::GameOver, EndReason::Resignation},
      {"Black quits", "", "QUIT\n", false, false, RoomEnd::PlayerLeft, EndReason::None},
      {"White's stream ends", "e2e4\n", "", true, false, RoomEnd::PlayerLeft, EndReason::None},
      {"an endless line", endless, "", false, false, RoomEnd::LineCap, EndReason::None},
      {"stopped", "", "", false, true, RoomEnd::Stopped, EndReason::None},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    EXPECT_EQ(machine_->endReason(), RoomEnd::None) << c.name;
    // Alternate the lines, White first, each side's in order.
    std::vector<std::string> lines[2];
    for (int seat = 0; seat < 2; ++seat) {
      const std::string& all = seat == 0 ? c.white : c.black;
      for (std::size_t at = 0; at < all.size();) {
        const std::size_t lf = all.find('\n', at);
        const std::size_t next = lf == std::string::npos ? all.size() : lf + 1;
        lines[seat].push_back(all.substr(at, next - at));
        at = next;
      }
    }
    for (std::size_t i = 0; i < std::max(lines[0].size(), lines[1].size()); ++i) {
      for (int seat = 0; seat < 2; ++seat) {
        if (i < lines[seat].size()) send(seat, lines[seat][i]);
      }
    }
    if (c.whiteHangsUp) {
      ::shutdown(player_[0], SHUT_WR);
      machine_->notice(0, EPOLLRDHUP);
    }
    if (c.stop) machine_->stop();
    advance();
    EXPECT_TRUE(machine_->ended()) << c.name;
    EXPECT_EQ(machine_->endReason(), c.end) << c.name;
    EXPECT_EQ(machine_->room()->Game.End, c.game) << c.name;
  }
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

TEST(RoomThreads, AFloodingRoomTakesItsShareAndTheOtherRoomsTheirTurn) {
  // Two rooms on one thread. The flooder's White has 2,000 typos waiting before
  // its room starts; the other room's White has its move waiting. The other
  // room's move is played within the flooder's first few shares, and the
  // flooder still gets every refusal and then plays on: what is left unread
  // needs no new event.
  constexpr std::size_t Share = 8;
  constexpr int Typos = 2000;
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
    threads.start(newRoom("F1", "F2"), "game-1", floodW.room, floodB.room);
    threads.start(newRoom("O1", "O2"), "game-2", otherW.room, otherB.room);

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
  const std::string whiteLost = resignedBlockAfter({"e2e4", "e7e5"}, White);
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
    const bool lost = c.console.ends_with("wins\n");
    EXPECT_EQ(machine_->endReason(), lost ? RoomEnd::GameOver : RoomEnd::Aborted) << c.name;
    EXPECT_EQ(machine_->room()->Game.End, lost ? EndReason::Abandonment : EndReason::None)
        << c.name;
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

namespace chess {
namespace {

// Sets the room's game to the position of `fen` before its first step.
void startFrom(RoomMachine& m, std::string_view fen) {
  const Expected<FenPosition> pos = ParseFEN(fen);
  ASSERT_TRUE(pos.ok()) << fen;
  m.room()->Game.Board = pos.Value.board;
  m.room()->Game.Turn = pos.Value.SideToMove;
}

// Rooms with clocks of a minute and two seconds' increment, the clock played
// by the test.
class ClockedRoomTest : public RoomMachineTest {
 protected:
  ClockedRoomTest() { rules_.Clock = 60s; rules_.Increment = 2s; }
};

TEST_F(ClockedRoomTest, EachSideFromItsSecondMoveHasItsTimeRunWhileItIsToMove) {
  advance();
  sendAt(1000ms, 0, "e2e4\n");   // free
  sendAt(3000ms, 1, "e7e5\n");   // free
  sendAt(13000ms, 0, "d2d4\n");  // 10 s used, 2 s back
  sendAt(13500ms, 1, "zz\n");    // a refusal stops no clock
  sendAt(18500ms, 1, "d7d6\n");  // 5.5 s used, 2 s back
  const std::string all = received(0);
  const std::vector<std::string> lines = {
      "  Move 2 | White 1:00  Black 1:00 | BLACK to move\n",
      "  Move 2 | White 1:00  Black 1:00 | WHITE to move\n",
      "  Move 3 | White 0:52  Black 1:00 | BLACK to move\n",
      "  Move 3 | White 0:52  Black 0:56 | WHITE to move\n",
  };
  std::size_t at = 0;
  for (const std::string& line : lines) {
    at = all.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << all;
  }
  EXPECT_NE(received(1).find("ERROR"), std::string::npos);
  EXPECT_EQ(machine_->clockDeadline(), start_ + 18500ms + 52000ms);
  EXPECT_EQ(ClockReport(*machine_->room(), start_ + 20500ms), "White 0:50  Black 0:56");
}

// Nobody sends anything: the flag falls at the deadline by the clock alone,
// with the final board to both; against a lone king it is a draw. Before its
// first move a side that never moves has the room aborted.
TEST_F(ClockedRoomTest, TheFlagFallsWithNoByteSent) {
  struct Case {
    std::string name;
    std::string fen;
    std::vector<std::string> moves;  // White's first, one a second
    std::string banner;              // "" for an abort
    GameResult result;
  };
  const std::vector<Case> cases = {
      {"Black runs out", "", {"e2e4", "e7e5", "d2d4"},
       "\n  === BLACK'S TIME IS UP! WHITE WINS! ===\n", WhiteWins},
      {"White cannot mate", "kq6/8/8/8/8/8/8/K7 w - - 0 1", {"a1a2", "b8b7", "a2a3"},
       "\n  === BLACK'S TIME IS UP! WHITE CANNOT MATE: DRAW ===\n", Draw},
      {"Black never moves first", "", {"e2e4"}, "", GameOngoing},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    if (!c.fen.empty()) startFrom(*machine_, c.fen);
    advance();
    std::chrono::milliseconds at = 0ms;
    for (std::size_t i = 0; i < c.moves.size(); ++i) {
      sendAt(at += 1000ms, static_cast<int>(i % 2), c.moves[i] + "\n");
    }
    // The side to move had a minute (its first move: its whole time).
    const RoomClock::time_point deadline = start_ + at + 60000ms;
    EXPECT_EQ(machine_->clockDeadline(), deadline) << c.name;
    received(0);
    received(1);
    machine_->advance(deadline - 1ms, console_, block_);
    EXPECT_FALSE(machine_->ended()) << c.name;
    machine_->advance(deadline, console_, block_);
    EXPECT_TRUE(machine_->ended()) << c.name;
    EXPECT_EQ(machine_->room()->Game.Result, c.result) << c.name;
    const std::string white = received(0);
    EXPECT_EQ(white, received(1)) << c.name;
    if (c.banner.empty()) {
      EXPECT_EQ(machine_->endReason(), RoomEnd::Aborted) << c.name;
      EXPECT_EQ(white, "") << c.name;
      continue;
    }
    EXPECT_EQ(machine_->endReason(), RoomEnd::GameOver) << c.name;
    EXPECT_EQ(machine_->room()->Game.End, EndReason::Time) << c.name;
    EXPECT_TRUE(white.ends_with(c.banner + "\n")) << c.name << white;
  }
}

// Rooms by the draw rules.
class DrawRulesRoomTest : public RoomMachineTest {
 protected:
  DrawRulesRoomTest() { rules_.DrawRules = true; }

  // The Board block after `moves` from `fen`, by the draw rules.
  static std::string ruledBlock(std::string_view fen, const std::vector<std::string>& moves) {
    Game g = NewGame();
    if (!fen.empty()) {
      const Expected<FenPosition> pos = ParseFEN(fen);
      g.Board = pos.Value.board;
      g.Turn = pos.Value.SideToMove;
    }
    g.DrawRules = true;
    for (const std::string& m : moves) {
      if (!g.MakeMove(m).ok()) return "<illegal " + m + ">";
    }
    return BoardBlock(g.Render());
  }
};

TEST_F(DrawRulesRoomTest, ARepetitionOrBareKingsEndTheGameDrawn) {
  struct Case {
    std::string name;
    std::string fen;
    std::vector<std::string> moves;
    EndReason end;
    std::string banner;
  };
  const std::vector<Case> cases = {
      {"threefold", "",
       {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1", "f6g8"}, EndReason::Repetition,
       "\n  === DRAW BY THREEFOLD REPETITION ===\n"},
      {"bare kings", "k7/8/8/8/8/8/1q6/K7 w - - 0 1", {"a1b2"}, EndReason::Material,
       "\n  === DRAW BY INSUFFICIENT MATERIAL ===\n"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    if (!c.fen.empty()) startFrom(*machine_, c.fen);
    for (std::size_t i = 0; i < c.moves.size(); ++i) {
      EXPECT_FALSE(machine_->ended()) << c.name << " " << i;
      send(static_cast<int>(i % 2), c.moves[i] + "\n");
    }
    EXPECT_TRUE(machine_->ended()) << c.name;
    EXPECT_EQ(machine_->endReason(), RoomEnd::GameOver) << c.name;
    EXPECT_EQ(machine_->room()->Game.End, c.end) << c.name;
    EXPECT_EQ(machine_->room()->Game.Result, Draw) << c.name;
    const std::string last = ruledBlock(c.fen, c.moves);
    EXPECT_TRUE(last.ends_with(c.banner + "\n")) << c.name << last;
    EXPECT_TRUE(received(0).ends_with(last)) << c.name;
    EXPECT_TRUE(received(1).ends_with(last)) << c.name;
  }
}

TEST_F(DrawRulesRoomTest, AnOfferIsAcceptedByTheOpponentsDrawAndDeclinedByItsMove) {
  // White offers in its turn, then moves: its offer stands.
  send(0, "DRAW\n");
  EXPECT_EQ(received(1), "DRAW OFFERED\n");
  send(0, "DRAW\n");
  EXPECT_EQ(received(0), "ERROR draw already offered\n");
  send(0, "e2e4\n");
  EXPECT_EQ(received(0), blockAfter({"e2e4"}));
  EXPECT_EQ(received(1), blockAfter({"e2e4"}));
  // Black's move declines it, and it lapses.
  send(1, "e7e5\n");
  EXPECT_EQ(received(0), "DRAW DECLINED\n" + blockAfter({"e2e4", "e7e5"}));
  EXPECT_EQ(received(1), blockAfter({"e2e4", "e7e5"}));
  // Black offers out of turn; White accepts.
  send(1, "DRAW\n");
  EXPECT_EQ(received(0), "DRAW OFFERED\n");
  EXPECT_FALSE(machine_->ended());
  send(0, "DRAW\n");
  EXPECT_TRUE(machine_->ended());
  EXPECT_EQ(machine_->endReason(), RoomEnd::GameOver);
  EXPECT_EQ(machine_->room()->Game.End, EndReason::Agreement);
  Game agreed = NewGame();
  agreed.MakeMove("e2e4");
  agreed.MakeMove("e7e5");
  agreed.AgreeDraw();
  const std::string last = BoardBlock(agreed.Render());
  EXPECT_TRUE(last.ends_with("\n  === DRAW BY AGREEMENT ===\n\n")) << last;
  EXPECT_EQ(received(0), last);
  EXPECT_EQ(received(1), last);
}

// Without the draw rules DRAW is a move text like any other.
TEST_F(RoomMachineTest, WithoutTheDrawRulesDrawIsNoWord) {
  send(0, "DRAW\n");
  EXPECT_EQ(received(0), ErrorLine(NewGame().MakeMove("DRAW").Err->Message));
  EXPECT_EQ(received(1), "");
  EXPECT_FALSE(machine_->ended());
}

}  // namespace
}  // namespace chess

namespace chess {
namespace {

// The record of an ended room: the roster, the room, the addresses, the time
// control, how it ended, and the moves, which an independent reader replays.
TEST(RoomRecord, SaysWhoPlayedWhatAndHowItEnded) {
  struct Case {
    std::string name;
    RoomRules rules;
    std::vector<std::string> moves;
    RoomEnd end;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a mate, clocked", RoomRules{std::chrono::minutes(5), std::chrono::seconds(3), false},
       {"f2f3", "e7e5", "g2g4", "d8h4"}, RoomEnd::GameOver,
       {"[Site \"eu-1\"]", "[White \"Player-2\"]", "[Black \"Player-1\"]", "[Result \"0-1\"]",
        "[Room \"eu-1-game-7\"]", "[WhiteAddress \"127.0.0.1:50000\"]",
        "[BlackAddress \"[::1]:50001\"]", "[TimeControl \"300+3\"]", "[Termination \"normal\"]",
        "1. f3 e5 2. g4 Qh4# {checkmate} 0-1\n"}},
      {"a player left", {}, {"e2e4"}, RoomEnd::PlayerLeft,
       {"[Result \"*\"]", "[TimeControl \"-\"]", "[Termination \"abandoned\"]",
        "1. e4 {a player left} *\n"}},
      {"the server stopped", {}, {"e2e4", "e7e5"}, RoomEnd::ServerStopped,
       {"[Result \"*\"]", "[Termination \"unterminated\"]", "1. e4 e5 {the server stopped} *\n"}},
  };
  for (const Case& c : cases) {
    auto room = NewGameRoom("Player-2", "Player-1", c.rules);
    room->WhiteAddress = "127.0.0.1:50000";
    room->BlackAddress = "[::1]:50001";
    for (const std::string& m : c.moves) ASSERT_TRUE(room->Game.MakeMove(m).ok()) << m;
    const std::string pgn = RoomRecord(*room, "eu-1-game-7", "eu-1", c.end);
    for (const std::string& w : c.want) EXPECT_NE(pgn.find(w), std::string::npos) << c.name << pgn;
    const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(pgn);
    EXPECT_TRUE(replay.Ok || !replay.Installed) << c.name << replay.Output;
  }
}

}  // namespace
}  // namespace chess
