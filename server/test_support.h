// Helpers for the server's tests: an in-process server on a loopback port with
// its console on a pipe, the test kit's loopback client as these tests read it,
// and the Board blocks they expect. Every wait is bounded, so a broken server
// fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/server.h"
#include "testkit/testkit.h"

namespace chess::testing {

// How long any single wait of a test may take before the test gives up.
inline constexpr std::chrono::seconds WaitLimit{20};

// A server running Run on its own thread, its console fed through a pipe and
// its console lines collected in memory.
class ServerHarness {
 public:
  ServerHarness() = default;
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;
  // Ends the console input and waits for Run to return.
  ~ServerHarness();

  // Starts the server on `addr` and waits for its banner. False (with the
  // error in startError()) when Run failed or no banner came.
  // `threads`: the pool size (0: the server's default).
  bool start(const std::string& addr = "127.0.0.1:0", int threads = 0);
  // Called with the server's options just before it is made (the address
  // and the pool size already set from start's arguments), to shorten its
  // limits or make it a fleet node.
  void configure(std::function<void(ServerOptions&)> change) { configure_ = std::move(change); }
  // Called with the test hooks after the harness has put its own console in
  // them (its ConsoleOutput collects the lines), to wrap or replace them.
  void hook(std::function<void(ServerTestHooks&)> change) { hook_ = std::move(change); }

  // Types a line on the console (a line feed is added).
  void type(std::string_view line);
  // Ends the console input and waits for Run to return.
  void stop();

  // Waits until the console output holds `text` `count` times in all.
  bool waitFor(std::string_view text, int count = 1);
  // All console output so far, and what followed the banner: every line the
  // server printed before the call.
  std::string output();
  std::string afterBanner();

  std::uint16_t port() const { return port_; }
  const std::optional<Error>& startError() const { return startError_; }
  Server& server() { return *server_; }

 private:
  void flushConsole();

  std::unique_ptr<Server> server_;
  std::function<void(ServerOptions&)> configure_;
  std::function<void(ServerTestHooks&)> hook_;
  std::thread thread_;
  int inputWrite_ = -1;
  std::uint16_t port_ = 0;
  std::optional<Error> startError_;
  bool finished_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

// Runs a whole console session: a server on 127.0.0.1:0 whose console reads
// `script` and then the end of input. Returns everything the console printed.
std::string runConsoleScript(std::string_view script);

// The kit's loopback client as the server's tests read it: a read that runs
// out of time returns what came, and readToClose marks a missing close.
class TestClient {
 public:
  // Connects to 127.0.0.1:`port` (or `host`); check connected().
  explicit TestClient(std::uint16_t port, const std::string& host = "127.0.0.1");
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return conn_.Ok(); }
  std::uint16_t localPort() const;
  // Bytes sent that the server's end has not acknowledged yet.
  int unacknowledged() const;
  // "127.0.0.1:PORT": how the server's console names this client.
  std::string peerText() const;

  // Sends all of `text`; errors (a peer that has gone) are ignored.
  void send(std::string_view text);
  // Reads exactly `n` bytes, or fewer when the stream ends or the wait limit
  // passes.
  std::string read(std::size_t n);
  // Reads the next line, line feed included ("" at the end of the stream).
  std::string readLine();
  // Everything until the server closes the connection; "<no close>" is added
  // when the wait limit passes first.
  std::string readToClose();
  // Makes the receive buffer as small as the system allows, so that a client
  // that does not read backs the server's writes up quickly.
  void shrinkReceiveBuffer();
  // Stops sending (the server sees the end of the stream).
  void shutdownWrite();
  // Ends both directions, keeping the descriptor: safe beside a send blocked
  // on another thread, which it wakes.
  void shutdownBoth();
  void close();
  // Closes with a reset instead of an orderly end of stream.
  void resetClose();
  // Sends `text` and the end of the stream together, in one segment, then
  // closes (`closeToo`) or only stops sending: a peer that reads the text
  // finds the end already behind it.
  void sendThenEnd(std::string_view text, bool closeToo);

 private:
  testkit::Conn conn_;
};

// The Board block of the game after `moves` (each must be legal), as the server
// sends it.
std::string blockAfter(const std::vector<std::string>& moves);

// Like blockAfter, then `resigner` (White or Black) resigns.
std::string resignedBlockAfter(const std::vector<std::string>& moves, std::int64_t resigner);

// What the kernel holds on the server's end of a client's connection, found
// among this process's descriptors by the client's port (the server runs in
// the test's process): bytes received that the server has not read yet, and
// bytes it wrote that the client's end has not taken. Found false when no
// such connection is open.
struct ServerEnd {
  bool Found = false;
  int Unread = 0;
  int Unsent = 0;
};
ServerEnd serverEndOf(std::uint16_t clientPort);

// Asks `done` every few milliseconds until it holds, for at most WaitLimit;
// returns its last answer.
bool waitUntil(const std::function<bool()>& done);

// The Board block of the starting position, written out literally.
std::string initialBlock();

// A redis-server of the test's own on a free loopback port (the test kit's).
using TestRedis = testkit::RedisServer;

}  // namespace chess::testing
