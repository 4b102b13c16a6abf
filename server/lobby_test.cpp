// The lobby over real loopback connections: the handshake, names and pairing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "server/test_support.h"

namespace chess {
namespace {

using testing::blockAfter;
using testing::initialBlock;
using testing::ServerHarness;
using testing::TestClient;

const std::string Greeting = "CHESS-SERVER v1.0\n";

TEST(Lobby, FirstLines) {
  const std::string refused = Greeting + "ERROR expected HELLO\n";
  struct Case {
    std::string name;
    std::string sent;
    bool endStream;    // the client closes its sending side after `sent`
    std::string want;  // everything the client receives, up to the close
    bool waits;        // accepted: the client then waits (no close)
  };
  const std::vector<Case> cases = {
      {"lower case", "hello\n", false, refused, false},
      {"hello world", "HELLO WORLD\n", false, refused, false},
      {"empty line", "\n", false, refused, false},
      {"longest line allowed is still refused", std::string(MaxLineBytes, 'H') + "\n", false,
       refused, false},
      {"HELLO then junk on the line", "HELLO\tx\n", false, refused, false},
      {"connect and close", "", true, Greeting, false},
      {"HELLO without line feed", "HELLO", true, Greeting, false},
      {"endless first line", std::string(MaxLineBytes + 1, 'H'), false, Greeting, false},
      {"spaces around", "  HELLO \t\n", false, Greeting + "WAITING\n", true},
      {"carriage return", "HELLO\r\n", false, Greeting + "WAITING\n", true},
      {"unicode spaces", "\xE3\x80\x80HELLO\xC2\xA0\n", false, Greeting + "WAITING\n", true},
  };
  for (const Case& c : cases) {
    ServerHarness harness;
    ASSERT_TRUE(harness.start());
    TestClient client(harness.port());
    client.send(c.sent);
    if (c.endStream) client.shutdownWrite();
    const std::string connected = "[+] Player-1 connected (" + client.peerText() + ")\n";
    if (c.waits) {
      EXPECT_EQ(client.read(c.want.size()), c.want) << c.name;
      EXPECT_TRUE(harness.waitFor("  Player-1 waiting for opponent...\n")) << c.name;
      EXPECT_EQ(harness.afterBanner(), connected + "  Player-1 waiting for opponent...\n")
          << c.name;
    } else {
      EXPECT_EQ(client.readToClose(), c.want) << c.name;
      // Turned away or dropped: the console shows the connection only.
      EXPECT_EQ(harness.afterBanner(), connected) << c.name;
    }
  }
}

TEST(Lobby, PairsInOrderOfArrivalAndNamesAfterTheNextRoom) {
  ServerHarness harness;
  ASSERT_TRUE(harness.start());
  // Connects before any room exists, says Hello only later: still Player-1.
  TestClient early(harness.port());
  ASSERT_EQ(early.readLine(), Greeting);

  TestClient a(harness.port());
  a.send("HELLO\n");
  ASSERT_EQ(a.read(Greeting.size() + 8), Greeting + "WAITING\n");
  ASSERT_TRUE(harness.waitFor("waiting for opponent...\n"));
  TestClient b(harness.port());
  b.send("HELLO\n");
  const std::string bWant = Greeting + "MATCHED game-1 WHITE\n" + initialBlock();
  const std::string aWant = "MATCHED game-1 BLACK\n" + initialBlock();
  EXPECT_EQ(b.read(bWant.size()), bWant);
  EXPECT_EQ(a.read(aWant.size()), aWant);
  ASSERT_TRUE(harness.waitFor("[=] Game: "));

  // game-1 exists now: the next ones are Player-2.
  TestClient c(harness.port());
  c.send("HELLO\n");
  ASSERT_EQ(c.read(Greeting.size() + 8), Greeting + "WAITING\n");
  ASSERT_TRUE(harness.waitFor("waiting for opponent...\n", 2));
  TestClient d(harness.port());
  d.send("HELLO\n");
  const std::string dWant = Greeting + "MATCHED game-2 WHITE\n" + initialBlock();
  EXPECT_EQ(d.read(dWant.size()), dWant);
  EXPECT_EQ(c.read(aWant.size()), "MATCHED game-2 BLACK\n" + initialBlock());
  ASSERT_TRUE(harness.waitFor("[=] Game: ", 2));

  // The early client finally says Hello: it waits under its old name, and the
  // next newcomer is Player-3 and plays White against it in game-3.
  early.send("HELLO\n");
  ASSERT_EQ(early.readLine(), "WAITING\n");
  ASSERT_TRUE(harness.waitFor("waiting for opponent...\n", 3));
  TestClient e(harness.port());
  e.send("HELLO\n");
  EXPECT_EQ(e.read(Greeting.size() + 21), Greeting + "MATCHED game-3 WHITE\n");
  EXPECT_EQ(early.readLine(), "MATCHED game-3 BLACK\n");
  ASSERT_TRUE(harness.waitFor("[=] Game: ", 3));

  EXPECT_EQ(harness.afterBanner(), "[+] Player-1 connected (" + early.peerText() +
                                       ")\n"
                                       "[+] Player-1 connected (" +
                                       a.peerText() +
                                       ")\n"
                                       "  Player-1 waiting for opponent...\n"
                                       "[+] Player-1 connected (" +
                                       b.peerText() +
                                       ")\n"
                                       "[=] Game: Player-1 (W) vs Player-1 (B)\n"
                                       "[+] Player-2 connected (" +
                                       c.peerText() +
                                       ")\n"
                                       "  Player-2 waiting for opponent...\n"
                                       "[+] Player-2 connected (" +
                                       d.peerText() +
                                       ")\n"
                                       "[=] Game: Player-2 (W) vs Player-2 (B)\n"
                                       "  Player-1 waiting for opponent...\n"
                                       "[+] Player-3 connected (" +
                                       e.peerText() +
                                       ")\n"
                                       "[=] Game: Player-3 (W) vs Player-1 (B)\n");
}

TEST(Lobby, LinesSentBeforePairingArePlayedInTheRoom) {
  // Both clients send a move right behind their Hello, in the same write: the
  // lobby has taken those bytes in already and must hand them on.
  ServerHarness harness;
  ASSERT_TRUE(harness.start());
  TestClient black(harness.port());
  black.send("HELLO\ne7e5\n");
  ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\ne2e4\n");
  ASSERT_TRUE(harness.waitFor("  e7e5: WHITE to move\n"));
  white.send("QUIT\n");
  const std::string game = initialBlock() + blockAfter({"e2e4"}) + blockAfter({"e2e4", "e7e5"});
  EXPECT_EQ(white.readToClose(), Greeting + "MATCHED game-1 WHITE\n" + game);
  EXPECT_EQ(black.readToClose(), "MATCHED game-1 BLACK\n" + game);
}

// A waiting player whose connection has ended, however it ended, is dropped
// when the next player arrives: the newcomer waits in its place and is paired
// with the one after it. No room is ever made for the ghost.
TEST(Lobby, NobodyIsPairedWithAWaitingPlayerThatLeft) {
  struct Way {
    std::string name;
    std::string sent;
    void (*leave)(TestClient&);
  };
  const std::vector<Way> ways = {
      {"closed", "HELLO\n", [](TestClient& c) { c.close(); }},
      {"reset", "HELLO\n", [](TestClient& c) { c.resetClose(); }},
      {"half-closed after early lines", "HELLO\ne7e5\n", [](TestClient& c) { c.shutdownWrite(); }},
  };
  for (const Way& way : ways) {
    ServerHarness harness;
    ASSERT_TRUE(harness.start());
    TestClient ghost(harness.port());
    ghost.send(way.sent);
    ASSERT_EQ(ghost.read(Greeting.size() + 8), Greeting + "WAITING\n") << way.name;
    way.leave(ghost);
    ASSERT_TRUE(harness.waitFor("  Player-1 waiting for opponent...\n")) << way.name;

    TestClient black(harness.port());
    black.send("HELLO\n");
    EXPECT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n") << way.name;
    ASSERT_TRUE(harness.waitFor("  Player-1 waiting for opponent...\n", 2)) << way.name;
    TestClient white(harness.port());
    white.send("HELLO\nf2f3\n");
    EXPECT_EQ(white.read(Greeting.size() + 21 + initialBlock().size()),
              Greeting + "MATCHED game-1 WHITE\n" + initialBlock())
        << way.name;
    EXPECT_EQ(black.read(21 + initialBlock().size()), "MATCHED game-1 BLACK\n" + initialBlock())
        << way.name;
    EXPECT_EQ(black.read(blockAfter({"f2f3"}).size()), blockAfter({"f2f3"})) << way.name;
    harness.type("status");
    ASSERT_TRUE(harness.waitFor("Active games: 1 | Waiting: 0\n")) << way.name;
    EXPECT_EQ(harness.afterBanner().find("[=] Game ended"), std::string::npos)
        << way.name << ": " << harness.afterBanner();
  }
}

// A newcomer whose connection has ended by the time its Hello line is read is
// dropped before pairing, and the player who waits keeps waiting for the next
// newcomer: a stream of HELLO-then-close connections pairs with nobody.
TEST(Lobby, ANewcomerThatLeftIsNotPairedAndTheWaitingPlayerKeepsWaiting) {
  struct Way {
    std::string name;
    std::string sent;
    bool closeToo;  // closed at once, or only half-closed (it can still read)
  };
  const std::vector<Way> ways = {
      {"half-closed after HELLO", "HELLO\n", false},
      {"half-closed after early lines", "HELLO\ne2e4\n", false},
      {"closed after HELLO", "HELLO\n", true},
  };
  for (const Way& way : ways) {
    ServerHarness harness;
    ASSERT_TRUE(harness.start());
    TestClient black(harness.port());
    black.send("HELLO\n");
    ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n") << way.name;
    ASSERT_TRUE(harness.waitFor("  Player-1 waiting for opponent...\n")) << way.name;

    TestClient ghost(harness.port());
    const std::string ghostConnected = "[+] Player-1 connected (" + ghost.peerText() + ")\n";
    ghost.sendThenEnd(way.sent, way.closeToo);
    // A half-closed ghost still reads: it is let go after its greeting alone.
    if (!way.closeToo) {
      EXPECT_EQ(ghost.readToClose(), Greeting) << way.name;
    }
    // Its lobby has begun before the next player's, so the console's lines
    // come in the order the test reads them.
    ASSERT_TRUE(harness.waitFor(ghostConnected)) << way.name;

    TestClient white(harness.port());
    white.send("HELLO\n");
    EXPECT_EQ(white.read(Greeting.size() + 21 + initialBlock().size()),
              Greeting + "MATCHED game-1 WHITE\n" + initialBlock())
        << way.name;
    EXPECT_EQ(black.read(21 + initialBlock().size()), "MATCHED game-1 BLACK\n" + initialBlock())
        << way.name;
    ASSERT_TRUE(harness.waitFor("[=] Game: ")) << way.name;
    harness.type("status");
    ASSERT_TRUE(harness.waitFor("Active games: 1 | Waiting: 0\n")) << way.name;
    const std::string console = harness.afterBanner();
    EXPECT_EQ(console.find("[=] Game ended"), std::string::npos) << way.name << ": " << console;
    EXPECT_NE(console.find("[+] Player-1 connected (" + white.peerText() +
                           ")\n[=] Game: Player-1 (W) vs Player-1 (B)\n"),
              std::string::npos)
        << way.name << ": " << console;
  }
}

// A waiting player that is still there is paired as always, and what it sent
// before its pairing is played in its room.
TEST(Lobby, WaitingPlayerStillConnectedIsPairedWithItsEarlyLines) {
  ServerHarness harness;
  ASSERT_TRUE(harness.start());
  TestClient black(harness.port());
  black.send("HELLO\n");
  ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
  black.send("e7e5\n");
  ASSERT_TRUE(harness.waitFor("  Player-1 waiting for opponent...\n"));
  TestClient white(harness.port());
  white.send("HELLO\nf2f3\n");
  EXPECT_EQ(black.read(21 + initialBlock().size()), "MATCHED game-1 BLACK\n" + initialBlock());
  EXPECT_EQ(black.read(blockAfter({"f2f3"}).size()), blockAfter({"f2f3"}));
  EXPECT_EQ(black.read(blockAfter({"f2f3", "e7e5"}).size()), blockAfter({"f2f3", "e7e5"}));
}

// A connection that has not sent its Hello line within the deadline is closed
// as one that closed without a word would be: nothing more on the console
// than its connect line, and the server goes on serving.
TEST(Lobby, HelloMustComeBeforeTheDeadline) {
  ServerHarness harness;
  harness.configure([](ServerOptions& s) { s.HelloTimeout = std::chrono::milliseconds(600); });
  ASSERT_TRUE(harness.start());
  TestClient silent(harness.port());
  TestClient partial(harness.port());
  partial.send("HEL");
  EXPECT_EQ(silent.readToClose(), Greeting);
  EXPECT_EQ(partial.readToClose(), Greeting);
  // In time, even just in time, is in time; after Hello the deadline is gone.
  TestClient black(harness.port());
  black.send("HELLO\n");
  EXPECT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  TestClient white(harness.port());
  white.send("HELLO\n");
  EXPECT_EQ(white.read(Greeting.size() + 21), Greeting + "MATCHED game-1 WHITE\n");
  ASSERT_TRUE(harness.waitFor("[=] Game: "));
  // The connect lines may come in any order: each lobby task prints its own.
  std::vector<std::string> lines;
  std::istringstream console(harness.afterBanner());
  for (std::string line; std::getline(console, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> want = {
      "  Player-1 waiting for opponent...",
      "[+] Player-1 connected (" + black.peerText() + ")",
      "[+] Player-1 connected (" + partial.peerText() + ")",
      "[+] Player-1 connected (" + silent.peerText() + ")",
      "[+] Player-1 connected (" + white.peerText() + ")",
      "[=] Game: Player-1 (W) vs Player-1 (B)",
  };
  std::vector<std::string> sortedWant = want;
  std::sort(sortedWant.begin(), sortedWant.end());
  EXPECT_EQ(lines, sortedWant);
}

// With a cap per source, one address holds at most that many connections at
// once, counted by the address a PROXY header names; one more is closed
// before its greeting, the console says so once, and a slot is free again
// once a connection that held it has gone, whether from the lobby or a room.
TEST(Lobby, ACapPerSourceClosesOneMoreAtOnceAndSaysSoOnce) {
  ServerHarness harness;
  harness.configure([](ServerOptions& s) {
    s.ProxyProtocol = true;
    s.MaxPerSource = 2;
  });
  ASSERT_TRUE(harness.start());
  ASSERT_TRUE(harness.waitFor("At most 2 connections at once from one address\n"));
  auto from = [](const std::string& address) {
    return "PROXY TCP4 " + address + " 10.0.0.1 4242 8080\r\n";
  };
  const std::string a = "203.0.113.7", b = "198.51.100.1";
  TestClient black(harness.port());
  black.send(from(a) + "HELLO\n");
  ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
  TestClient white(harness.port());
  white.send(from(a) + "HELLO\n");
  ASSERT_EQ(white.read(Greeting.size() + 21), Greeting + "MATCHED game-1 WHITE\n");
  // A third and a fourth from the same address: closed without a word.
  for (int i = 0; i < 2; ++i) {
    TestClient over(harness.port());
    over.send(from(a) + "HELLO\n");
    EXPECT_EQ(over.readToClose(), "") << i;
  }
  // Another address is not touched by the first one's cap.
  TestClient other(harness.port());
  other.send(from(b) + "HELLO\n");
  EXPECT_EQ(other.read(Greeting.size() + 8), Greeting + "WAITING\n");
  // The room ends: its two slots are free again (the room gives them back
  // just after it has closed the connections, so the test asks a few times).
  white.send("QUIT\n");
  EXPECT_EQ(white.readToClose(), initialBlock());
  EXPECT_EQ(black.readToClose(), "MATCHED game-1 BLACK\n" + initialBlock());
  std::string got;
  for (int attempt = 0; attempt < 200 && got.empty(); ++attempt) {
    TestClient again(harness.port());
    again.send(from(a) + "HELLO\n");
    got = again.readLine();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, Greeting);
  const std::string console = harness.afterBanner();
  const std::string report =
      "[!] 203.0.113.7 is at its cap of 2 connections: 1 more closed (said at most once a "
      "minute)\n";
  EXPECT_NE(console.find(report), std::string::npos) << console;
  EXPECT_EQ(console.find(report), console.rfind("[!] ")) << console;
  // Only the connections taken up show: three from the first address, one
  // from the other.
  auto count = [&console](const std::string& text) {
    int n = 0;
    for (std::size_t at = console.find(text); at != std::string::npos;
         at = console.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(" connected (203.0.113.7:4242)\n"), 3) << console;
  EXPECT_EQ(count(" connected (198.51.100.1:4242)\n"), 1) << console;
}

TEST(Lobby, RoomThatEndsAtOnceLeavesTheServerServing) {
  // The waiting player's QUIT arrives with its Hello, so the room the next
  // player starts ends before its game loop first waits. Once, that room's end
  // took RoomMutex while the lobby still held it, and the whole server froze.
  for (int threads : {1, 2}) {
    ServerHarness harness;
    ASSERT_TRUE(harness.start("127.0.0.1:0", threads));
    TestClient black(harness.port());
    black.send("HELLO\nQUIT\n");
    ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
    TestClient white(harness.port());
    white.send("HELLO\n");
    EXPECT_EQ(white.readToClose(), Greeting + "MATCHED game-1 WHITE\n" + initialBlock());
    EXPECT_EQ(black.readToClose(), "MATCHED game-1 BLACK\n" + initialBlock());
    ASSERT_TRUE(harness.waitFor("[=] Game ended: Player-1 vs Player-1\n")) << threads;
    // Still serving: the console answers and a new pair is matched.
    harness.type("status");
    ASSERT_TRUE(harness.waitFor("Active games: 0 | Waiting: 0\n")) << threads;
    TestClient c(harness.port());
    c.send("HELLO\n");
    EXPECT_EQ(c.read(Greeting.size() + 8), Greeting + "WAITING\n") << threads;
  }
}

TEST(Lobby, EveryConnectionSendsWithoutDelay) {
  // Without TCP_NODELAY each small notice to the player who does not move
  // waits for the peer's delayed acknowledgement (about 40 ms).
  ServerHarness harness;
  ASSERT_TRUE(harness.start());
  TestClient black(harness.port());
  black.send("HELLO\n");
  ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\n");
  ASSERT_EQ(white.read(Greeting.size() + 21), Greeting + "MATCHED game-1 WHITE\n");
  TestClient waiting(harness.port());
  waiting.send("HELLO\n");
  ASSERT_EQ(waiting.read(Greeting.size() + 8), Greeting + "WAITING\n");

  // The server runs in this process, so its ends of the three connections
  // are among this process's descriptors: the sockets whose local port is the
  // listener's and that have a peer. (A room's connections belong to its room
  // thread, not to the records.)
  std::vector<std::string> got;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        local.ss_family != AF_INET ||
        ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != harness.port() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    int on = 0;
    socklen_t len = sizeof on;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    got.push_back(on != 0 ? "nodelay" : "delayed");
  }
  EXPECT_EQ(got, std::vector<std::string>(3, "nodelay"));
}

}  // namespace
}  // namespace chess

namespace chess {
namespace {

// A loopback socket made now, connected later: at the descriptor limit the
// test can make no new one.
struct RawClient {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~RawClient() { ::close(fd); }
  bool connectTo(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{static_cast<time_t>(testing::WaitLimit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  void send(std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Exactly `n` bytes, or what came before the end of the stream.
  std::string read(std::size_t n) {
    std::string got(n, '\0');
    const ssize_t r = ::recv(fd, got.data(), n, MSG_WAITALL);
    got.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return got;
  }
  // Whether the stream ends (nothing more comes before it), waiting for it.
  bool ends() {
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }
  // Whether the server has ended the stream, looked at without waiting.
  bool endedNow() {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
};

// At the descriptor limit the connection that has waited longest without its
// Hello line is closed to make room for a newcomer; the others stay. (With
// none such, a newcomer is turned away: RoomTest's descriptor test.)
TEST(Lobby, AtTheDescriptorLimitTheOldestSilentConnectionMakesRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // At the limit the sanitizers' runtime opens descriptors of its own (a pipe
  // to test whether memory can be read, when a type check misses its cache):
  // it takes the one freed for the newcomer, so the server rightly closes more
  // connections, and the check itself may fail for want of one. The release
  // build runs this test.
  GTEST_SKIP() << "the sanitizers take descriptors of their own at the open-file limit";
#endif
  ServerHarness harness;
  ASSERT_TRUE(harness.start());
  // Every part of the server runs once before the shortage (a sanitizer's
  // first look at a type needs a descriptor; see RoomTest's descriptor test).
  {
    TestClient black(harness.port());
    black.send("HELLO\n");
    ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
    TestClient white(harness.port());
    white.send("HELLO\ne2e4\nQUIT\n");
    white.readToClose();
    black.readToClose();
  }
  RawClient oldest, older, newcomer;
  ASSERT_TRUE(oldest.connectTo(harness.port()));
  ASSERT_EQ(oldest.read(Greeting.size()), Greeting);
  ASSERT_TRUE(older.connectTo(harness.port()));
  ASSERT_EQ(older.read(Greeting.size()), Greeting);

  // Use up every descriptor the process may open.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::dup(newcomer.fd);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  const int filled = errno;
  const bool connected = newcomer.connectTo(harness.port());
  newcomer.send("HELLO\n");
  const std::string got = newcomer.read(Greeting.size() + 8);
  const bool oldestEnded = oldest.ends();
  const bool olderEnded = older.endedNow();
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(filled, EMFILE);
  ASSERT_TRUE(connected);
  EXPECT_EQ(got, Greeting + "WAITING\n");
  EXPECT_TRUE(oldestEnded);
  EXPECT_FALSE(olderEnded);
  harness.type("status");
  EXPECT_TRUE(harness.waitFor("Active games: 0 | Waiting: 1\n"));
  EXPECT_NE(harness.afterBanner().find("[!] at the open-file limit: 1 connections that had not "
                                       "said HELLO closed to make room (said at most once a "
                                       "minute)\n"),
            std::string::npos)
      << harness.afterBanner();
}

}  // namespace
}  // namespace chess
