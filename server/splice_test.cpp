// The relay's copier between two loopback TCP pairs, as a relay uses it: a
// player (P) connected to the near socket, the far socket connected to the
// room's node (R). Every case runs with splice, with recv/send, and with
// recv/send for lines and splice for bursts (the server's way).
#include "server/splice.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <tuple>

#include "testkit/testkit.h"

namespace chess {
namespace {

using testkit::Fd;

// Exactly `n` bytes, or fewer when the stream ends or nothing comes for the
// kit's wait.
std::string readN(int fd, std::size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n && testkit::PollFor(fd, POLLIN, testkit::WaitMs)) {
    const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
  }
  return got;
}

// Everything up to the end of the stream; "<no end>" when it does not come.
std::string readToEnd(int fd) {
  std::string got;
  char buf[65536];
  while (testkit::PollFor(fd, POLLIN, testkit::WaitMs)) {
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) return got;
    got.append(buf, static_cast<std::size_t>(k));
  }
  return got + "<no end>";
}

void resetClose(Fd& fd) {
  const linger now{1, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  fd.Reset();
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
  return s;
}

class RelayCopierTest : public ::testing::TestWithParam<CopyWay> {
 protected:
  void SetUp() override {
    // A write to a peer that has gone must fail, not end the test binary (the
    // server ignores SIGPIPE too).
    ::signal(SIGPIPE, SIG_IGN);
    std::tie(p_, near_) = testkit::LoopbackPair();
    std::tie(far_, r_) = testkit::LoopbackPair();
    ASSERT_GE(p_.Get(), 0);
    ASSERT_GE(far_.Get(), 0);
  }

  // Hands near and far to the copier, `first` to go to the player first.
  void start(std::string first = "") {
    copier_.Copy(near_.Release(), far_.Release(), std::move(first), [this] {
      ++doneCalls_;
      done_.set_value();
    });
  }

  bool ended() {
    return doneFuture_.wait_for(std::chrono::milliseconds(testkit::WaitMs)) ==
           std::future_status::ready;
  }

  RelayCopier copier_{GetParam()};
  Fd p_, near_, far_, r_;
  std::promise<void> done_;
  std::future<void> doneFuture_ = done_.get_future();
  std::atomic<int> doneCalls_{0};
};

TEST_P(RelayCopierTest, CopiesBothWaysWithTheFirstBytesFirst) {
  start("MATCHED n1-game-1 black\n");
  EXPECT_EQ(readN(p_.Get(), 24), "MATCHED n1-game-1 black\n");
  testkit::WriteAll(p_.Get(), "e7e5\n");
  EXPECT_EQ(readN(r_.Get(), 5), "e7e5\n");
  testkit::WriteAll(r_.Get(), "board\n");
  EXPECT_EQ(readN(p_.Get(), 6), "board\n");
  r_.Reset();
  EXPECT_EQ(readToEnd(p_.Get()), "");
  ASSERT_TRUE(ended());
  // The first bytes were read by the relay itself and are written from user
  // space; the rest went the chosen way.
  if (GetParam() == CopyWay::Splice) {
    EXPECT_EQ(copier_.TEST_SplicedBytes(), 11u);
    EXPECT_EQ(copier_.TEST_CopiedBytes(), 24u);
  } else {
    EXPECT_EQ(copier_.TEST_SplicedBytes(), 0u);
    EXPECT_EQ(copier_.TEST_CopiedBytes(), 35u);
  }
}

TEST_P(RelayCopierTest, LargeStreamsBothWaysArriveWholeThroughPartialWrites) {
  // Small buffers, so that the copier's writes stop short and wait again.
  const int small = 4096;
  for (int fd : {near_.Get(), far_.Get()}) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  start();
  const std::string down = pattern(2 << 20, 'A');
  const std::string up = pattern(1 << 20, 'a');
  std::thread room([&] {
    testkit::WriteAll(r_.Get(), down);
    ::shutdown(r_.Get(), SHUT_WR);
  });
  std::thread player([&] {
    testkit::WriteAll(p_.Get(), up);
    ::shutdown(p_.Get(), SHUT_WR);
  });
  const std::string atRoom = readToEnd(r_.Get());
  const std::string atPlayer = readToEnd(p_.Get());
  room.join();
  player.join();
  EXPECT_EQ(atRoom.size(), up.size());
  EXPECT_TRUE(atRoom == up);
  EXPECT_EQ(atPlayer.size(), down.size());
  EXPECT_TRUE(atPlayer == down);
  EXPECT_TRUE(ended());
  EXPECT_EQ(doneCalls_.load(), 1);
}

TEST_P(RelayCopierTest, ThePlayersEndIsPassedOnAndTheRoomStillSpeaks) {
  start();
  testkit::WriteAll(p_.Get(), "QUIT\n");
  ::shutdown(p_.Get(), SHUT_WR);
  EXPECT_EQ(readToEnd(r_.Get()), "QUIT\n");
  testkit::WriteAll(r_.Get(), "last words\n");
  EXPECT_EQ(readN(p_.Get(), 11), "last words\n");
  EXPECT_EQ(doneCalls_.load(), 0);
  r_.Reset();
  EXPECT_EQ(readToEnd(p_.Get()), "");
  EXPECT_TRUE(ended());
}

TEST_P(RelayCopierTest, TheRoomsEndReachesThePlayerWithItsLastBytes) {
  start();
  testkit::WriteAll(r_.Get(), "final board\n");
  r_.Reset();
  EXPECT_EQ(readToEnd(p_.Get()), "final board\n");
  EXPECT_TRUE(ended());
  EXPECT_EQ(doneCalls_.load(), 1);
}

TEST_P(RelayCopierTest, APlayerGoneEndsThePair) {
  start();
  // The room is writing when the player vanishes.
  std::thread room([&] { testkit::WriteAll(r_.Get(), pattern(1 << 20, 'x')); });
  resetClose(p_);
  EXPECT_TRUE(ended());
  EXPECT_NE(readToEnd(r_.Get()), "<no end>");
  room.join();
  EXPECT_EQ(doneCalls_.load(), 1);
}

TEST_P(RelayCopierTest, ARoomGoneEndsThePair) {
  start();
  resetClose(r_);
  EXPECT_EQ(readToEnd(p_.Get()), "");
  EXPECT_TRUE(ended());
  EXPECT_EQ(doneCalls_.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, RelayCopierTest,
                         ::testing::Values(CopyWay::Splice, CopyWay::ReadWrite, CopyWay::Lines),
                         [](const auto& info) {
                           switch (info.param) {
                             case CopyWay::Splice: return "Splice";
                             case CopyWay::ReadWrite: return "ReadWrite";
                             case CopyWay::Lines: break;
                           }
                           return "Lines";
                         });

// Lines go by recv and send; a burst that fills the copier's buffer is carried
// on by splice, and what follows the burst is read as lines again.
TEST(RelayCopierLines, ABurstGoesBySpliceAndTheLinesAfterItByRecv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto [p, near] = testkit::LoopbackPair();
  auto [far, r] = testkit::LoopbackPair();
  const int big = 1 << 20;
  ::setsockopt(near.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // The burst is waiting in the near socket before the copier takes it, so
  // that its first read fills the buffer.
  const std::string burst = pattern(200 * 1024, 'a');
  testkit::WriteAll(p.Get(), burst);
  for (int i = 0; i < testkit::WaitMs; ++i) {
    int queued = 0;
    if (::ioctl(near.Get(), FIONREAD, &queued) == 0 && queued >= 128 * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::promise<void> done;  // outlives the copier, whose thread sets it
  RelayCopier copier(CopyWay::Lines);
  // The copier counts bytes after the call that moved them returns, so a
  // reader may hold them a moment before they are counted.
  const auto countedBy = [&copier](std::uint64_t bytes) {
    for (int i = 0; i < testkit::WaitMs; ++i) {
      if (copier.TEST_SplicedBytes() + copier.TEST_CopiedBytes() >= bytes) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  copier.Copy(near.Release(), far.Release(), "", [&done] { done.set_value(); });
  EXPECT_EQ(readN(r.Get(), burst.size()), burst);
  countedBy(burst.size());
  const std::uint64_t spliced = copier.TEST_SplicedBytes();
  EXPECT_GT(spliced, 0u);
  // The burst ends with the copier's next splice finding the socket empty;
  // a line sent before that call would still go by splice.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  testkit::WriteAll(p.Get(), "e2e4\n");
  EXPECT_EQ(readN(r.Get(), 5), "e2e4\n");
  testkit::WriteAll(r.Get(), "board\n");
  EXPECT_EQ(readN(p.Get(), 6), "board\n");
  countedBy(burst.size() + 11);
  EXPECT_EQ(copier.TEST_SplicedBytes(), spliced);
  EXPECT_EQ(copier.TEST_SplicedBytes() + copier.TEST_CopiedBytes(), burst.size() + 11);
  r.Reset();
  EXPECT_EQ(readToEnd(p.Get()), "");
  EXPECT_EQ(done.get_future().wait_for(std::chrono::milliseconds(testkit::WaitMs)),
            std::future_status::ready);
}

}  // namespace
}  // namespace chess
