// Tests of chess-load: the real executable against a small server of this test
// that speaks the line protocol and can be told to misbehave in one room.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/game.h"
#include "protocol/protocol.h"
#include "testkit/testkit.h"

namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// How the fake server misbehaves, in the room named by FaultyRoom only (0: in
// every room). Move numbers count accepted moves from 1.
struct Faults {
  int FaultyRoom = 0;
  int CorruptAfterMove = 0;  // that move's block has its move number raised by one
  int DropAfterMove = 0;     // the room closes both connections instead of that block
  int RefuseMove = 0;        // that move is answered with an ERROR line, not played
  bool RefuseHello = false;  // every first line gets the refusal
  bool SameRoomID = false;   // every room is called game-1
  bool IgnoreQuit = false;   // QUIT leaves both connections open
};

// A server on 127.0.0.1 with an ephemeral port, run by one thread of its own:
// greeting, HELLO, pairing in arrival order, MakeMove and Board blocks. It reads
// both players of a room and plays whatever line arrives, which is enough for a
// client that only moves in turn.
class FakeServer {
 public:
  // Listens on 127.0.0.1 and, with `addresses` > 1, on the same port of
  // 127.0.0.2 and up as well.
  // `node`, when given, starts every room ID ("n1-game-1"), as a fleet node does.
  explicit FakeServer(Faults faults, int addresses = 1, std::string node = "")
      : faults_(faults), node_(std::move(node)) {
    acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptors_[0].local_endpoint().port();
    for (int a = 2; a <= addresses; ++a) {
      acceptors_.emplace_back(
          io_, tcp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(a)), port));
    }
    accepted_ = std::vector<std::atomic<int>>(acceptors_.size());
    for (std::size_t a = 0; a < acceptors_.size(); ++a)
      asio::co_spawn(io_, acceptLoop(a), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptors_[0].local_endpoint().port());
  }

  // Connections accepted on 127.0.0.1, 127.0.0.2, ...
  std::vector<int> Accepted() const {
    std::vector<int> counts;
    for (const auto& n : accepted_) counts.push_back(n.load());
    return counts;
  }

  // Connections that ended without sending a single byte.
  int Silent() const { return silent_.load(); }

 private:
  struct Peer {
    explicit Peer(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::string in;
  };
  struct Room {
    int number = 0;
    std::shared_ptr<Peer> white, black;
    chess::Game game = chess::NewGame();
    int moves = 0;
    bool ended = false;
  };

  static void send(Peer& p, const std::string& text) {
    asio::error_code ignored;
    asio::write(p.sock, asio::buffer(text), ignored);
  }

  bool faulty(const Room& r) const {
    return faults_.FaultyRoom == 0 || faults_.FaultyRoom == r.number;
  }

  static void end(Room& r) {
    r.ended = true;
    asio::error_code ignored;
    r.white->sock.close(ignored);
    r.black->sock.close(ignored);
  }

  static asio::awaitable<std::optional<std::string>> readLine(Peer& p) {
    auto [ec, n] =
        co_await asio::async_read_until(p.sock, asio::dynamic_buffer(p.in), '\n', nothrow);
    if (ec) co_return std::nullopt;
    std::string line = p.in.substr(0, n);
    p.in.erase(0, n);
    co_return std::string(chess::TrimSpace(line));
  }

  asio::awaitable<void> acceptLoop(std::size_t a) {
    for (;;) {
      auto [ec, sock] = co_await acceptors_[a].async_accept(nothrow);
      if (ec) co_return;
      ++accepted_[a];
      sock.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, lobby(std::make_shared<Peer>(std::move(sock))), asio::detached);
    }
  }

  asio::awaitable<void> lobby(std::shared_ptr<Peer> p) {
    send(*p, std::string(chess::GreetingText) + "\n");
    auto line = co_await readLine(*p);
    if (!line) {
      if (p->in.empty()) ++silent_;
      co_return;
    }
    if (*line != chess::HelloWord || faults_.RefuseHello) {
      send(*p, std::string(chess::RefusalText) + "\n");
      co_return;
    }
    if (!waiting_) {
      waiting_ = p;
      send(*p, std::string(chess::WaitingWord) + "\n");
      co_return;
    }
    auto room = std::make_shared<Room>();
    room->number = ++roomCount_;
    room->white = p;
    room->black = std::exchange(waiting_, nullptr);
    const std::string id = (node_.empty() ? "" : node_ + "-") + "game-" +
                           std::to_string(faults_.SameRoomID ? 1 : room->number);
    send(*room->white, chess::MatchedLine(id, "WHITE"));
    send(*room->black, chess::MatchedLine(id, "BLACK"));
    const std::string block = chess::BoardBlock(room->game.Render());
    send(*room->white, block);
    send(*room->black, block);
    asio::co_spawn(io_, forward(room, room->white), asio::detached);
    asio::co_spawn(io_, forward(room, room->black), asio::detached);
  }

  asio::awaitable<void> forward(std::shared_ptr<Room> r, std::shared_ptr<Peer> p) {
    while (!r->ended) {
      auto line = co_await readLine(*p);
      if (r->ended) co_return;
      if (!line) co_return end(*r);
      if (*line == chess::QuitWord) {
        if (!faults_.IgnoreQuit) end(*r);
        co_return;
      }
      const int move = r->moves + 1;
      if (faulty(*r) && move == faults_.RefuseMove) {
        send(*p, chess::ErrorLine("illegal move: " + *line));
        continue;
      }
      auto played = r->game.MakeMove(*line);
      if (!played.ok()) {
        send(*p, chess::ErrorLine(played.Err->Message));
        continue;
      }
      r->moves = move;
      if (faulty(*r) && move == faults_.DropAfterMove) co_return end(*r);
      std::string block = chess::BoardBlock(r->game.Render());
      if (faulty(*r) && move == faults_.CorruptAfterMove) {
        auto at = block.find("Move ") + 5;
        block[at] = static_cast<char>(block[at] + 1);
      }
      send(*r->white, block);
      send(*r->black, block);
    }
  }

  Faults faults_;
  std::string node_;
  asio::io_context io_;
  std::vector<tcp::acceptor> acceptors_;
  std::vector<std::atomic<int>> accepted_;
  std::thread thread_;
  std::shared_ptr<Peer> waiting_;
  int roomCount_ = 0;
  std::atomic<int> silent_{0};
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs chess-load with `args`, collecting standard output and standard error.
// Gives up on it after a minute (the tool is always given a shorter --timeout).
Outcome runLoad(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {CHESS_LOAD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  chess::testkit::ChildOptions options;
  options.SeparateErrors = true;
  chess::testkit::Child load(argv, options);
  Outcome o;
  if (!load.Running()) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return o;
  }
  load.CloseInput();
  o.status = load.Wait(std::chrono::minutes(1));
  if (load.TimedOut()) ADD_FAILURE() << "chess-load did not finish; killed it";
  o.out = load.Output();
  o.err = load.Errors();
  return o;
}

// The report without its measured lines (times, rates, memory), with the error
// lines sorted: the threads of the tool find errors in no fixed order.
std::string stable(const std::string& out) {
  std::istringstream in(out);
  std::vector<std::string> head, errors;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("setup: ") || line.starts_with("moves/s: ") ||
        line.starts_with("latency") || line.starts_with("server VmRSS: ") ||
        line.starts_with("server CPU: ")) {
      continue;
    }
    (line.starts_with("error: ") ? errors : head).push_back(line);
  }
  std::sort(errors.begin(), errors.end());
  std::string s;
  for (auto& l : head) s += l + "\n";
  for (auto& l : errors) s += l + "\n";
  return s;
}

std::vector<std::string> withAddress(const std::string& address, std::vector<std::string> args) {
  args.insert(args.begin(), address);
  if (std::find(args.begin(), args.end(), "--timeout") == args.end()) {
    args.push_back("--timeout");
    args.push_back("20");
  }
  return args;
}

// Rooms that the server plays correctly, in the tool's different modes.
struct GoodRun {
  const char* name;
  std::vector<std::string> args;
  std::string report;
};

// gtest shows a parameter by its name, not as a dump of its bytes.
void PrintTo(const GoodRun& run, std::ostream* os) {
  *os << run.name;
}

class LoadGoodRuns : public testing::TestWithParam<GoodRun> {};

TEST_P(LoadGoodRuns, EveryGameCompletes) {
  FakeServer server({});
  // The fake server runs in this process, so --pid weighs it.
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--pid", std::to_string(getpid())});
  Outcome o = runLoad(withAddress(server.Address(), args));
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(stable(o.out), GetParam().report);
  EXPECT_EQ(o.err, "");
  // The measured lines are there and well formed.
  EXPECT_TRUE(
      std::regex_search(o.out, std::regex("\nsetup: [0-9.]+ s \\(connect retries: [0-9]+\\)\n")))
      << o.out;
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex("\nmoves/s: [0-9]+ \\([0-9.]+ s\\)\nlatency: p50 [0-9.]+ ms, "
                        "p99 [0-9.]+ ms, max [0-9.]+ ms\n")))
      << o.out;
  EXPECT_TRUE(
      std::regex_search(o.out, std::regex("\nserver CPU: [0-9.]+ s \\([0-9]+% of the play time\\): "
                                          "[0-9.]+ us per move\n")))
      << o.out;
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex("\nserver VmRSS: [0-9]+ kB before, [0-9]+ kB held: -?[0-9]+ "
                        "bytes per room\n")))
      << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LoadGoodRuns,
    testing::Values(
        GoodRun{
            "FlatOut",
            {"--rooms", "4", "--moves", "10"},
            "connections: 8\nrooms: 4\nmoves per room: 10\ngames completed: 4 of 4\nmoves: 40\n"},
        // An odd count ends with Black to move, so White's QUIT arrives out of turn.
        GoodRun{
            "OddMovesOneAtATime",
            {"--rooms", "5", "--moves", "7", "--threads", "3", "--inflight", "1"},
            "connections: 10\nrooms: 5\nmoves per room: 7\ngames completed: 5 of 5\nmoves: 35\n"},
        GoodRun{
            "Paced",
            {"--rooms", "3", "--moves", "6", "--rate", "200"},
            "connections: 6\nrooms: 3\nmoves per room: 6\ngames completed: 3 of 3\nmoves: 18\n"},
        GoodRun{
            "SpreadSourcesAndHold",
            {"--rooms", "6", "--moves", "4", "--src", "3", "--hold", "0.05", "--threads", "2"},
            "connections: 12\nrooms: 6\nmoves per room: 4\ngames completed: 6 of 6\nmoves: 24\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadTool, FloodingRoomsSendJunkAndTheRoomsBesideThemAreMeasuredApart) {
  // Rooms 1 and 3 share the first of two room threads; room 1 floods. Its
  // refusals are checked byte for byte like every block.
  FakeServer server({});
  Outcome o = runLoad(withAddress(server.Address(), {"--rooms", "4", "--moves", "6", "--flood", "1",
                                                     "--flood-lines", "20", "--room-threads", "2",
                                                     "--inflight", "1", "--threads", "1"}));
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(stable(o.out),
            "connections: 8\nrooms: 4\nmoves per room: 6\ngames completed: 4 of 4\nmoves: 24\n"
            "flooding rooms: 1 (20 junk lines before each White move)\n");
  // Room 3 beside it, rooms 2 and 4 elsewhere: each side's moves of each room.
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex("\nlatency beside the flooding rooms: p50 [0-9.]+ ms, p99 [0-9.]+ ms, "
                        "max [0-9.]+ ms \\(6 moves\\)\nlatency on other room threads: p50 "
                        "[0-9.]+ ms, p99 [0-9.]+ ms, max [0-9.]+ ms \\(12 moves\\)\n")))
      << o.out;
}

TEST(LoadTool, PlaysTheRoomsOfAFleetNode) {
  FakeServer server({}, 1, "n1");
  Outcome o = runLoad(withAddress(server.Address(), {"--rooms", "3", "--moves", "4"}));
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(stable(o.out),
            "connections: 6\nrooms: 3\nmoves per room: 4\ngames completed: 3 of 3\nmoves: 12\n");
}

TEST(LoadTool, NoMovesOnlyMatchesAndQuits) {
  FakeServer server({});
  Outcome o = runLoad(withAddress(server.Address(), {"--rooms", "2", "--moves", "0"}));
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(stable(o.out),
            "connections: 4\nrooms: 2\nmoves per room: 0\ngames completed: 2 of 2\nmoves: 0\n");
}

// A server fault in one room, and the report that names it.
struct FaultyRun {
  const char* name;
  Faults faults;
  std::vector<std::string> args;
  std::string report;
};

void PrintTo(const FaultyRun& run, std::ostream* os) {
  *os << run.name;
}

class LoadFaults : public testing::TestWithParam<FaultyRun> {};

TEST_P(LoadFaults, AreReportedAndFailTheRun) {
  FakeServer server(GetParam().faults);
  Outcome o = runLoad(withAddress(server.Address(), GetParam().args));
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(stable(o.out), GetParam().report);
  EXPECT_EQ(o.err, "");
}

const std::string afterMove5 = "\"  Move 4 | WHITE to move\", want \"  Move 3 | WHITE to move\"";

INSTANTIATE_TEST_SUITE_P(
    Server, LoadFaults,
    testing::Values(
        FaultyRun{
            "CorruptBlock",
            {.FaultyRoom = 1, .CorruptAfterMove = 4},
            {"--rooms", "1", "--moves", "10"},
            "connections: 2\nrooms: 1\nmoves per room: 10\ngames completed: 0 of 1\nmoves: 3\n"
            "error: game-1 BLACK: the Board block after move 4 differs at line 13: got " +
                afterMove5 +
                "\n"
                "error: game-1 WHITE: the Board block after move 4 differs at line 13: got " +
                afterMove5 + "\n"},
        FaultyRun{
            "RoomDropped",
            {.FaultyRoom = 1, .DropAfterMove = 3},
            {"--rooms", "2", "--moves", "10", "--threads", "1", "--inflight", "1"},
            "connections: 4\nrooms: 2\nmoves per room: 10\ngames completed: 1 of 2\nmoves: 12\n"
            "error: game-1 BLACK: connection closed by the server while expecting the Board block "
            "after "
            "move 3 (after 0 of its 315 bytes)\n"
            "error: game-1 WHITE: connection closed by the server while expecting the Board block "
            "after "
            "move 3 (after 0 of its 315 bytes)\n"},
        FaultyRun{"MoveRefused",
                  {.FaultyRoom = 1, .RefuseMove = 2},
                  {"--rooms", "1", "--moves", "4"},
                  "connections: 2\nrooms: 1\nmoves per room: 4\ngames completed: 0 of 1\nmoves: 1\n"
                  "error: game-1 BLACK: the Board block after move 2 differs at line 1: got "
                  "\"ERROR illegal move: g8f6\", want \"BOARD\"\n"
                  "error: game-1 WHITE: connection closed by the server while expecting the Board "
                  "block after "
                  "move 2 (after 0 of its 315 bytes)\n"},
        FaultyRun{
            "HelloRefused",
            {.RefuseHello = true},
            {"--rooms", "1", "--moves", "4"},
            "connections: 2\nrooms: 0\nmoves per room: 4\ngames completed: 0 of 1\nmoves: 0\n"
            "error: connection 0: expected MATCHED [NODE-]game-N WHITE|BLACK, got \"ERROR expected "
            "HELLO\"\n"
            "error: connection 1: expected MATCHED [NODE-]game-N WHITE|BLACK, got \"ERROR expected "
            "HELLO\"\n"},
        FaultyRun{"LeftOpenAfterQuit",
                  {.IgnoreQuit = true},
                  // One thread: with both connections on one worker, both time out
                  // together; on two, closing the first could end the second first.
                  {"--rooms", "1", "--moves", "2", "--timeout", "0.5", "--threads", "1"},
                  "connections: 2\nrooms: 1\nmoves per room: 2\ngames completed: 1 of 1\nmoves: 2\n"
                  "error: game-1 BLACK: timed out\n"
                  "error: game-1 WHITE: timed out\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadTool, SpreadsConnectionsOverDestinations) {
  FakeServer server({}, 3);
  Outcome o =
      runLoad(withAddress(server.Address(), {"--rooms", "6", "--moves", "2", "--dst", "3"}));
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(stable(o.out),
            "connections: 12\nrooms: 6\nmoves per room: 2\ngames completed: 6 of 6\nmoves: 12\n");
  EXPECT_EQ(server.Accepted(), (std::vector<int>{4, 4, 4}));
}

TEST(LoadTool, ReportsTwoConnectionsOnOneSide) {
  FakeServer server({.SameRoomID = true});
  Outcome o = runLoad(withAddress(server.Address(), {"--rooms", "2", "--moves", "2"}));
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find(": two connections were given this side\n"), std::string::npos) << o.out;
}

TEST(LoadTool, GivesUpOnAnAddressNobodyListensOn) {
  std::string address;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    address = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  Outcome o = runLoad({address, "--rooms", "1", "--timeout", "0.3"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(stable(o.out),
            "connections: 2\nrooms: 0\nmoves per room: 100\ngames completed: 0 of 1\nmoves: 0\n"
            "error: connection 0: cannot connect to " +
                address +
                ": Connection refused\n"
                "error: connection 1: cannot connect to " +
                address + ": Connection refused\n");
}

// Lobby connections greet and say nothing; --pid weighs a process around the hold.
TEST(LoadTool, LobbyConnectionsNeverSendAByte) {
  FakeServer server({});
  Outcome o = runLoad(withAddress(
      server.Address(), {"--lobby", "6", "--hold", "0.05", "--pid", std::to_string(getpid())}));
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(stable(o.out), "lobby connections: 6\nheld: 6 of 6\n");
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex("\nserver VmRSS: [0-9]+ kB before, [0-9]+ kB held: -?[0-9]+ "
                        "bytes per lobby connection\n")))
      << o.out;
  // The tool has closed them all; the server notices each end in its own time.
  for (int i = 0; i < 500 && server.Silent() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.Silent(), 6);
}

struct UsageCase {
  std::vector<std::string> args;
  int status;
  std::string firstLine;
};

TEST(LoadTool, RefusesBadArguments) {
  const std::vector<UsageCase> cases = {
      {{}, 2, "chess-load: no server address given"},
      {{"127.0.0.1:1", "--rooms", "0"},
       2,
       "chess-load: bad value for --rooms: 0 (want 1..1000000)"},
      {{"127.0.0.1:1", "--moves", "ten"},
       2,
       "chess-load: bad value for --moves: ten (want 0..100000)"},
      {{"127.0.0.1:1", "--rate=0"}, 2, "chess-load: bad value for --rate: 0"},
      {{"127.0.0.1:1", "--hold"}, 2, "chess-load: missing value for --hold"},
      {{"127.0.0.1:1", "--frob", "1"}, 2, "chess-load: unknown option: --frob"},
      {{"127.0.0.1:1", "--rooms", "2", "--flood", "3"},
       2,
       "chess-load: more flooding rooms than rooms: 3"},
      {{"127.0.0.1:1", "127.0.0.1:2"}, 2, "chess-load: more than one address: 127.0.0.1:2"},
      {{"nohost"}, 1, "error: bad address nohost: missing port"},
      {{"127.0.0.1:99999"}, 1, "error: bad address 127.0.0.1:99999: invalid port \"99999\""},
      {{"127.0.0.250:1", "--dst", "10"}, 1, "error: --dst 10 runs past the end of 127.0.0.250:1"},
      {{"127.0.0.1:1", "--rooms", "1000000"},
       1,
       "error: 2000000 connections need about 2000028 open files, but the limit is "},
  };
  for (const UsageCase& c : cases) {
    Outcome o = runLoad(c.args);
    std::string first = o.out.substr(0, o.out.find('\n'));
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_EQ(first.substr(0, c.firstLine.size()), c.firstLine) << o.out;
    if (c.status == 2) {
      EXPECT_NE(o.out.find("\nusage: chess-load HOST:PORT [options]\n"), std::string::npos)
          << o.out;
    }
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
