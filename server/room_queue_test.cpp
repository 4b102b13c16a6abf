#include "server/room_queue.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <string>
#include <thread>
#include <vector>

namespace chess {
namespace {

// A room's channels on a strand of an io_context that the test itself steps:
// settle() runs every handler that is ready, so each test sees the state after
// all tasks have done what they can, deterministically, on one thread.
class RoomQueueTest : public ::testing::Test {
 protected:
  RoomQueueTest() : strand_(asio::make_strand(io_)), channels_(strand_) {}

  void settle() {
    while (io_.poll() > 0) {
    }
    io_.restart();
  }

  // A sender task: sends each line in turn, logging the outcome.
  void spawnSender(LineQueue& queue, std::vector<std::string> lines) {
    asio::co_spawn(
        strand_,
        [this, &queue, lines]() -> asio::awaitable<void> {
          for (const std::string& line : lines) {
            const bool queued = co_await queue.send(line, channels_.doneCh);
            log_ += (queued ? "sent " : "dropped ") + line + "\n";
            if (!queued) co_return;
          }
        },
        asio::detached);
  }

  // A receiver task: takes `count` receipts from `queue`, logging each.
  void spawnReceiver(LineQueue& queue, int count) {
    asio::co_spawn(
        strand_,
        [this, &queue, count]() -> asio::awaitable<void> {
          for (int i = 0; i < count; ++i) {
            const Receipt r = co_await queue.receiveOrDone(channels_.doneCh);
            log_ += describe(r) + "\n";
          }
        },
        asio::detached);
  }

  static std::string describe(const Receipt& r) {
    switch (r.What) {
      case Receipt::Line:
        return "got " + r.Text;
      case Receipt::Closed:
        return "got closed";
      case Receipt::Done:
        return "got done";
    }
    return "?";
  }

  // The queue's lines, oldest first, taken out.
  static std::string drain(LineQueue& queue) {
    std::string all;
    while (auto line = queue.tryReceive()) all += *line + " ";
    return all;
  }

  std::string takeLog() { return std::exchange(log_, std::string()); }

  asio::io_context io_;
  asio::any_io_executor strand_;
  RoomChannels channels_;
  std::string log_;
};

TEST_F(RoomQueueTest, HoldsFourLinesAndTheFifthWaitsForRoom) {
  spawnSender(channels_.whiteCh, {"l1", "l2", "l3", "l4", "l5", "l6"});
  settle();
  EXPECT_EQ(takeLog(), "sent l1\nsent l2\nsent l3\nsent l4\n");
  EXPECT_EQ(channels_.whiteCh.size(), 4u);

  // Taking one line lets exactly one more in: l5 is queued, l6 waits.
  spawnReceiver(channels_.whiteCh, 1);
  settle();
  EXPECT_EQ(takeLog(), "got l1\nsent l5\n");
  EXPECT_EQ(channels_.whiteCh.size(), 4u);

  // Everything comes out once and in order. (The receiver takes queued lines
  // without suspending, so the waiting sender gets its turn only when the
  // queue is empty.)
  spawnReceiver(channels_.whiteCh, 5);
  settle();
  EXPECT_EQ(takeLog(), "got l2\ngot l3\ngot l4\ngot l5\nsent l6\ngot l6\n");
}

TEST_F(RoomQueueTest, ReceiverDrainsAClosedQueueBeforeSeeingTheClose) {
  spawnSender(channels_.blackCh, {"a", "b", "c"});
  settle();
  channels_.blackCh.close();
  spawnReceiver(channels_.blackCh, 5);
  settle();
  EXPECT_EQ(takeLog(),
            "sent a\nsent b\nsent c\n"
            "got a\ngot b\ngot c\ngot closed\ngot closed\n");
}

TEST_F(RoomQueueTest, DoneWinsOverQueuedLines) {
  spawnSender(channels_.whiteCh, {"a", "b"});
  settle();
  channels_.doneCh.raise();
  spawnReceiver(channels_.whiteCh, 1);
  settle();
  EXPECT_EQ(takeLog(), "sent a\nsent b\ngot done\n");
}

TEST_F(RoomQueueTest, SenderBlockedOnAFullQueueIsReleasedWhenTheRoomEnds) {
  spawnSender(channels_.whiteCh, {"1", "2", "3", "4", "5", "6"});
  settle();
  EXPECT_EQ(takeLog(), "sent 1\nsent 2\nsent 3\nsent 4\n");
  channels_.doneCh.raise();
  settle();
  // The held line is dropped, not queued, and the sender goes on to stop.
  EXPECT_EQ(takeLog(), "dropped 5\n");
  EXPECT_EQ(drain(channels_.whiteCh), "1 2 3 4 ");
}

TEST_F(RoomQueueTest, SendAfterDoneDropsTheLineAtOnce) {
  channels_.doneCh.raise();
  spawnSender(channels_.whiteCh, {"x"});
  settle();
  EXPECT_EQ(takeLog(), "dropped x\n");
  EXPECT_EQ(channels_.whiteCh.size(), 0u);
}

TEST_F(RoomQueueTest, WaitingReceiverWakesForTheFirstOfLineCloseOrDone) {
  struct Case {
    std::string name;
    void (*act)(RoomChannels&);
    std::string want;
  };
  // Each case: a receiver waits on an empty whiteCh, then one thing happens.
  const std::vector<Case> cases = {
      {"line", [](RoomChannels&) {}, "got w1\n"},
      {"close", [](RoomChannels& c) { c.whiteCh.close(); }, "got closed\n"},
      {"done", [](RoomChannels& c) { c.doneCh.raise(); }, "got done\n"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    RoomChannels channels(strand);
    std::string log;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          log += describe(co_await channels.whiteCh.receiveOrDone(channels.doneCh)) + "\n";
        },
        asio::detached);
    while (io.poll() > 0) {
    }
    io.restart();
    EXPECT_EQ(log, "") << c.name << ": woke before anything happened";
    if (c.name == "line") {
      asio::co_spawn(
          strand,
          [&]() -> asio::awaitable<void> { co_await channels.whiteCh.send("w1", channels.doneCh); },
          asio::detached);
    } else {
      c.act(channels);
    }
    while (io.poll() > 0) {
    }
    EXPECT_EQ(log, c.want) << c.name;
  }
}

TEST_F(RoomQueueTest, TheOtherQueueIsNotTouchedWhileWaiting) {
  // The game loop waits on White's queue; Black's lines arrive meanwhile (each
  // one wakes the waiter, which must go back to waiting without taking them).
  spawnReceiver(channels_.whiteCh, 1);
  spawnSender(channels_.blackCh, {"b1", "b2", "b3", "b4", "b5"});
  settle();
  EXPECT_EQ(takeLog(), "sent b1\nsent b2\nsent b3\nsent b4\n");
  spawnSender(channels_.whiteCh, {"w1"});
  settle();
  EXPECT_EQ(takeLog(), "sent w1\ngot w1\n");
  spawnReceiver(channels_.blackCh, 5);
  settle();
  EXPECT_EQ(takeLog(), "got b1\ngot b2\ngot b3\ngot b4\nsent b5\ngot b5\n");
}

TEST_F(RoomQueueTest, DoneIsRaisedOnceAndStaysRaised) {
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        strand_,
        [this, &woken]() -> asio::awaitable<void> {
          co_await channels_.doneCh.wait();
          ++woken;
        },
        asio::detached);
  }
  settle();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(channels_.doneCh.raised());
  channels_.doneCh.raise();
  channels_.doneCh.raise();
  settle();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(channels_.doneCh.raised());
  // A later wait returns at once.
  asio::co_spawn(
      strand_,
      [this, &woken]() -> asio::awaitable<void> {
        co_await channels_.doneCh.wait();
        ++woken;
      },
      asio::detached);
  settle();
  EXPECT_EQ(woken, 3);
}

// Two senders and one receiver that alternates between the queues, on a strand
// served by several threads: every line arrives once, in order, and the
// sanitizer builds check that the strand is all the locking needed.
TEST(RoomQueueThreads, NoLineLostOrDuplicatedAcrossThreads) {
  constexpr int Lines = 5000;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  RoomChannels channels(strand);
  auto sender = [&](LineQueue& queue) -> asio::awaitable<void> {
    for (int i = 0; i < Lines; ++i) co_await queue.send(std::to_string(i), channels.doneCh);
    queue.close();
  };
  std::vector<std::string> got[2];
  asio::co_spawn(strand, sender(channels.whiteCh), asio::detached);
  asio::co_spawn(strand, sender(channels.blackCh), asio::detached);
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        bool open[2] = {true, true};
        for (int turn = 0; open[0] || open[1]; turn = 1 - turn) {
          if (!open[turn]) continue;
          LineQueue& queue = turn == 0 ? channels.whiteCh : channels.blackCh;
          const Receipt r = co_await queue.receiveOrDone(channels.doneCh);
          if (r.What == Receipt::Line) {
            got[turn].push_back(r.Text);
          } else {
            open[turn] = false;
          }
        }
        channels.doneCh.raise();
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (std::thread& t : threads) t.join();

  std::vector<std::string> want;
  for (int i = 0; i < Lines; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);
  EXPECT_TRUE(channels.doneCh.raised());
}

}  // namespace
}  // namespace chess
