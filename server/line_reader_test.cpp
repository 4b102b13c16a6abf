#include "server/line_reader.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "server/test_support.h"

namespace chess {
namespace {

using testing::TestClient;
using testing::WaitLimit;

// The server end of one loopback connection, read with a LineReader on an
// io_context that the test runs itself.
class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_ = std::make_unique<TestClient>(acceptor.local_endpoint().port());
    ASSERT_TRUE(client_->connected());
    conn_ = std::make_unique<asio::ip::tcp::socket>(acceptor.accept());
    conn_->non_blocking(true);
  }

  // One readLine: the line in brackets, or <fail>.
  std::string readOne(LineReader& reader) {
    std::string result = "<no result>";
    asio::co_spawn(io_, reader.readLine(*conn_),
                   [&](std::exception_ptr, std::optional<std::string> line) {
                     result = line ? "[" + *line + "]" : "<fail>";
                   });
    io_.run_for(WaitLimit);
    io_.restart();
    return result;
  }

  // readLine until the first failure (at most `limit` calls).
  std::string readAll(LineReader& reader, int limit = 10) {
    std::string all;
    for (int i = 0; i < limit; ++i) {
      const std::string one = readOne(reader);
      all += one;
      if (one == "<fail>" || one == "<no result>") break;
    }
    return all;
  }

  // Sends from another thread, so sends larger than the socket buffers cannot
  // block the test.
  void sendInBackground(std::string text, bool thenShutdown) {
    sender_ = std::thread([this, text = std::move(text), thenShutdown] {
      client_->send(text);
      if (thenShutdown) client_->shutdownWrite();
    });
  }

  void TearDown() override {
    if (sender_.joinable()) sender_.join();
  }

  asio::io_context io_;
  std::unique_ptr<TestClient> client_;
  std::unique_ptr<asio::ip::tcp::socket> conn_;
  std::thread sender_;
};

TEST_F(LineReaderTest, LinesUntilTheStreamEnds) {
  const std::string longest(MaxLineBytes, 'x');
  struct Case {
    std::string name;
    std::string sent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two lines", "a\nb\n", "[a][b]<fail>"},
      {"nothing", "", "<fail>"},
      {"empty lines", "\n\n", "[][]<fail>"},
      {"untrimmed, cr kept", " e2e4\r\n", "[ e2e4\r]<fail>"},
      {"last line without lf is dropped", "a\nHELLO", "[a]<fail>"},
      {"longest line allowed", longest + "\nok\n", "[" + longest + "][ok]<fail>"},
      {"one byte too long, lf present", longest + "y\nok\n", "<fail>"},
  };
  for (const Case& c : cases) {
    SetUp();
    sendInBackground(c.sent, true);
    LineReader reader;
    EXPECT_EQ(readAll(reader), c.want) << c.name;
    // Only a line past the cap is told apart from an end of stream.
    EXPECT_EQ(reader.tooLong(), c.name.starts_with("one byte too long")) << c.name;
    TearDown();
  }
}

TEST_F(LineReaderTest, OverlongLineFailsWithoutWaitingForItsEnd) {
  // The client keeps the connection open: the reader must give up on its own.
  sendInBackground(std::string(MaxLineBytes + 1, 'x'), false);
  LineReader reader;
  EXPECT_EQ(readOne(reader), "<fail>");
  EXPECT_TRUE(reader.tooLong());
}

TEST_F(LineReaderTest, NeverReadsTheSocketAgainAfterAFailure) {
  sendInBackground(std::string(MaxLineBytes + 1, 'x'), false);
  LineReader reader;
  ASSERT_EQ(readOne(reader), "<fail>");
  sender_.join();
  client_->send("good\n");
  // Wait until the bytes have arrived, then check they stay unread.
  asio::ip::tcp::socket::wait_type readable = asio::ip::tcp::socket::wait_read;
  conn_->non_blocking(false);
  conn_->wait(readable);
  const std::size_t before = conn_->available();
  EXPECT_EQ(readOne(reader), "<fail>");
  EXPECT_EQ(conn_->available(), before);
  EXPECT_GE(before, 5u);
}

TEST_F(LineReaderTest, TheHelloReadLeavesTheRestInTheConnection) {
  // The lobby reads Hello and nothing after it; the room's reader goes on from
  // there, with a line split between what was sent at first and later.
  sendInBackground("HELLO\ne2e4\ne7", false);
  LineReader lobby;
  ASSERT_EQ(readOne(lobby), "[HELLO]");
  sender_.join();
  conn_->non_blocking(false);
  conn_->wait(asio::ip::tcp::socket::wait_read);
  EXPECT_EQ(conn_->available(), 7u);  // "e2e4\ne7", all still there
  conn_->non_blocking(true);
  LineReader room;
  client_->send("e5\nd2d4\n");
  client_->shutdownWrite();
  EXPECT_EQ(readAll(room), "[e2e4][e7e5][d2d4]<fail>");
}

TEST_F(LineReaderTest, LeavingTheRestStillReadsALineThatComesInPieces) {
  // Only what has been seen is taken while no line feed has come, so bytes
  // arriving between the look and the read are not taken past the line.
  std::thread sender([&] {
    for (const char* piece : {"HE", "LL", "O\ne2", "e4\n"}) {
      client_->send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client_->shutdownWrite();
  });
  LineReader lobby;
  EXPECT_EQ(readOne(lobby), "[HELLO]");
  sender.join();
  LineReader room;
  EXPECT_EQ(readAll(room), "[e2e4]<fail>");
}

TEST_F(LineReaderTest, ClosingTheConnectionEndsAPendingRead) {
  LineReader reader;
  std::string result = "<no result>";
  asio::co_spawn(io_, reader.readLine(*conn_),
                 [&](std::exception_ptr, std::optional<std::string> line) {
                   result = line ? *line : "<fail>";
                 });
  io_.poll();  // the read is now waiting for bytes
  conn_->close();
  io_.run_for(WaitLimit);
  EXPECT_EQ(result, "<fail>");
}

}  // namespace
}  // namespace chess
