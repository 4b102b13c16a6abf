// Two nodes sharing a lobby in a redis-server the test starts on loopback: a
// player waiting on one node is paired with a newcomer on the other, and both
// see exactly the bytes of a game on one node.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <thread>

#include "server/shared_lobby.h"
#include "server/test_support.h"

namespace chess {
namespace {

using namespace std::chrono_literals;
using testing::blockAfter;
using testing::initialBlock;
using testing::ServerHarness;
using testing::TestClient;

const std::string Greeting = "CHESS-SERVER v1.0\n";

// The number of offers listed in the lobby, or -1 when Redis does not answer
// (or refuses: a lobby with a password is asked with it).
long long offersListed(std::uint16_t port, const std::string& password = "") {
  redisContext* c = redisConnect("127.0.0.1", port);
  long long n = -1;
  if (c && !c->err && !password.empty()) {
    auto* reply = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password.c_str()));
    if (reply) freeReplyObject(reply);
  }
  if (c && !c->err) {
    auto* reply = static_cast<redisReply*>(redisCommand(c, "ZCARD chess:offers"));
    if (reply && reply->type == REDIS_REPLY_INTEGER) n = reply->integer;
    if (reply) freeReplyObject(reply);
  }
  if (c) redisFree(c);
  return n;
}

bool waitForOffers(std::uint16_t port, long long n, const std::string& password = "") {
  for (auto until = std::chrono::steady_clock::now() + testing::WaitLimit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (offersListed(port, password) == n) return true;
  }
  return false;
}

// The relay port a node printed in its banner ("relay on 127.0.0.1:PORT").
std::uint16_t relayPort(ServerHarness& node) {
  const std::string out = node.output();
  const std::size_t at = out.find("relay on 127.0.0.1:");
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(out.substr(at + 19)));
}

class FleetLobbyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.Installed()) GTEST_SKIP() << redis_.Missing();
    ASSERT_NE(redis_.Port(), 0) << redis_.Missing();
    for (int i = 0; i < 2; ++i) {
      nodes_[i] = std::make_unique<ServerHarness>();
      const std::string name = i == 0 ? "n1" : "n2";
      const std::string lobby = "127.0.0.1:" + std::to_string(redis_.Port());
      nodes_[i]->configure(
          [name, lobby, after = offerAfter_, drain = drainOffer_](ServerOptions& s) {
            s.Node = name;
            s.Lobby = lobby;
            s.RelayAddress = "127.0.0.1:0";
            s.OfferAfter = after;
            s.DrainOffer = drain;
          });
      ASSERT_TRUE(nodes_[i]->start());
    }
  }

  // `c` says HELLO, waits, and is offered to the other nodes.
  void waitOffered(TestClient& c) {
    c.send("HELLO\n");
    ASSERT_EQ(c.read(Greeting.size() + 8), Greeting + "WAITING\n");
    ASSERT_TRUE(waitForOffers(redis_.Port(), 1));
  }

  std::chrono::milliseconds offerAfter_ = 50ms;
  std::chrono::milliseconds drainOffer_ = 1s;
  testing::TestRedis redis_;
  std::unique_ptr<ServerHarness> nodes_[2];
};

// Nodes that wait long before offering: a test that needs a player to find
// nobody on either node has that long to bring them in, even on a slow host.
class FleetLobbySlowOfferTest : public FleetLobbyTest {
 protected:
  FleetLobbySlowOfferTest() { offerAfter_ = 1s; }
};

// Nodes whose drain offers the waiting player for as long as a test may wait.
class FleetLobbyDrainTest : public FleetLobbyTest {
 protected:
  FleetLobbyDrainTest() {
    drainOffer_ = std::chrono::duration_cast<std::chrono::milliseconds>(testing::WaitLimit);
  }
};

// White and Black, just paired in `room`, see every byte of a game on one
// node: the opening, e2e4 and e7e5.
void meetAndPlay(TestClient& white, TestClient& black, const std::string& room) {
  const std::string whiteWants = Greeting + "MATCHED " + room + " WHITE\n" + initialBlock();
  EXPECT_EQ(white.read(whiteWants.size()), whiteWants);
  const std::string blackWants = "MATCHED " + room + " BLACK\n" + initialBlock();
  EXPECT_EQ(black.read(blackWants.size()), blackWants);
  white.send("e2e4\n");
  for (TestClient* c : {&white, &black}) {
    EXPECT_EQ(c->read(blockAfter({"e2e4"}).size()), blockAfter({"e2e4"}));
  }
  black.send("e7e5\n");
  for (TestClient* c : {&white, &black}) {
    EXPECT_EQ(c->read(blockAfter({"e2e4", "e7e5"}).size()), blockAfter({"e2e4", "e7e5"}));
  }
}

TEST_F(FleetLobbyTest, AWaiterOnOneNodeIsPairedWithANewcomerOnTheOtherByteForByte) {
  TestClient black(nodes_[0]->port());
  ASSERT_NO_FATAL_FAILURE(waitOffered(black));

  // The newcomer on n2 has nobody there: it claims n1's player, and plays in
  // n1's room through the relay, seeing what a newcomer on n1 would see.
  TestClient white(nodes_[1]->port());
  white.send("HELLO\n");
  meetAndPlay(white, black, "n1-game-1");
  // The end comes through the relay too: the player on n2 leaves.
  white.send("QUIT\n");
  EXPECT_EQ(white.readToClose(), "");
  EXPECT_EQ(black.readToClose(), "");
  EXPECT_EQ(offersListed(redis_.Port()), 0);

  ASSERT_TRUE(nodes_[0]->waitFor("[=] Game ended: n2-Player-1 vs n1-Player-1\n"));
  EXPECT_NE(nodes_[0]->output().find("[=] Game: n2-Player-1 (W) vs n1-Player-1 (B)\n"),
            std::string::npos);
  EXPECT_NE(nodes_[1]->output().find("  n2-Player-1 plays on 127.0.0.1:"), std::string::npos);
}

// Rooms of two nodes spread: the claiming node hosts when it has fewer rooms,
// the waiting player then playing there through the relay, byte for byte.
TEST_F(FleetLobbyTest, ARoomOfTwoNodesLivesOnTheNodeWithFewerRooms) {
  // n1 hosts a room of its own players.
  TestClient a(nodes_[0]->port()), b(nodes_[0]->port());
  a.send("HELLO\n");
  ASSERT_EQ(a.read(Greeting.size() + 8), Greeting + "WAITING\n");
  b.send("HELLO\n");
  ASSERT_EQ(b.readLine(), Greeting);
  ASSERT_EQ(b.readLine(), "MATCHED n1-game-1 WHITE\n");
  ASSERT_TRUE(waitForOffers(redis_.Port(), 0));

  // The next player waiting on n1 is claimed by a newcomer on n2, which has
  // no room: the room lives on n2.
  TestClient black(nodes_[0]->port());
  ASSERT_NO_FATAL_FAILURE(waitOffered(black));
  TestClient white(nodes_[1]->port());
  white.send("HELLO\n");
  meetAndPlay(white, black, "n2-game-1");
  // The relayed player on n1 leaves: the room on n2 ends for both.
  black.send("QUIT\n");
  EXPECT_EQ(black.readToClose(), "");
  EXPECT_EQ(white.readToClose(), "");
  EXPECT_EQ(offersListed(redis_.Port()), 0);

  ASSERT_TRUE(nodes_[1]->waitFor("[=] Game ended: n2-Player-1 vs n1-Player-2\n"));
  EXPECT_NE(nodes_[1]->output().find("[+] n1-Player-2 relayed by 127.0.0.1:"), std::string::npos);
  EXPECT_NE(nodes_[0]->output().find("  n1-Player-2 plays on 127.0.0.1:"), std::string::npos);
}

TEST_F(FleetLobbySlowOfferTest, TwoPlayersWaitingAloneOnTwoNodesArePaired) {
  TestClient first(nodes_[0]->port());
  first.send("HELLO\n");
  ASSERT_EQ(first.read(Greeting.size() + 8), Greeting + "WAITING\n");
  TestClient second(nodes_[1]->port());
  second.send("HELLO\n");
  ASSERT_EQ(second.read(Greeting.size() + 8), Greeting + "WAITING\n");
  // Whoever offered first is Black in its own node's room; the other is White.
  const std::string a = first.readLine(), b = second.readLine();
  const bool onFirst = a == "MATCHED n1-game-1 BLACK\n";
  EXPECT_EQ(a, onFirst ? "MATCHED n1-game-1 BLACK\n" : "MATCHED n2-game-1 WHITE\n");
  EXPECT_EQ(b, onFirst ? "MATCHED n1-game-1 WHITE\n" : "MATCHED n2-game-1 BLACK\n");
  EXPECT_EQ(first.read(initialBlock().size()), initialBlock());
  EXPECT_EQ(second.read(initialBlock().size()), initialBlock());
  first.send("QUIT\n");
  EXPECT_EQ(first.readToClose(), "");
  EXPECT_EQ(second.readToClose(), "");
  EXPECT_TRUE(waitForOffers(redis_.Port(), 0));
}

TEST_F(FleetLobbyTest, TheRelayTakesOnlyALiveOfferOfItsOwnNode) {
  const std::uint16_t port = relayPort(*nodes_[0]);
  ASSERT_NE(port, 0);
  TestClient waiting(nodes_[0]->port());
  waiting.send("HELLO\n");
  ASSERT_EQ(waiting.read(Greeting.size() + 8), Greeting + "WAITING\n");
  ASSERT_TRUE(waitForOffers(redis_.Port(), 1));
  // Closed without a word: lines that are not a relay, and offers nobody made.
  for (std::string_view line : {"HELLO\n", "RELAY\n", "RELAY n1/1 \x1b[2J\n", "RELAY n1/1 x y\n",
                                "RELAY n1/1-0000000000000000 n2-Player-9\n"}) {
    TestClient intruder(port);
    intruder.send(line);
    EXPECT_EQ(intruder.readToClose(), "") << line;
  }
  // The waiting player was not touched, and is still offered.
  EXPECT_EQ(offersListed(redis_.Port()), 1);
  TestClient newcomer(nodes_[0]->port());
  newcomer.send("HELLO\n");
  const std::string wants = Greeting + "MATCHED n1-game-1 WHITE\n" + initialBlock();
  EXPECT_EQ(newcomer.read(wants.size()), wants);
  EXPECT_EQ(waiting.readLine(), "MATCHED n1-game-1 BLACK\n");
  // Paired here, so its offer is taken back (by the lobby's own thread, soon).
  EXPECT_TRUE(waitForOffers(redis_.Port(), 0));
}

TEST_F(FleetLobbyTest, AClaimOnANodeThatIsGoneLeavesTheNewcomerWaitingHere) {
  // An offer whose node no longer listens (its time to live not yet over).
  SharedLobby lobby("127.0.0.1", redis_.Port(), 1s);
  ASSERT_FALSE(lobby.Offer("dead/1-0", "127.0.0.1:1", 3s));
  TestClient newcomer(nodes_[1]->port());
  newcomer.send("HELLO\n");
  EXPECT_EQ(newcomer.read(Greeting.size() + 8), Greeting + "WAITING\n");
}

// A claim whose relay cannot be dialled says so on the console, once, and the
// newcomer waits on its own node.
TEST_F(FleetLobbyTest, AClaimWhoseRelayCannotBeDialledSaysSo) {
  SharedLobby lobby("127.0.0.1", redis_.Port(), 1s);
  ASSERT_FALSE(lobby.Offer("dead/1-0", "127.0.0.1:1", 3s));
  TestClient newcomer(nodes_[1]->port());
  newcomer.send("HELLO\n");
  EXPECT_EQ(newcomer.read(Greeting.size() + 8), Greeting + "WAITING\n");
  EXPECT_TRUE(nodes_[1]->waitFor(
      "[!] relay 127.0.0.1:1 of offer dead/1-0 unreachable (Connection refused): n2-Player-1 "
      "waits here\n"));
}

// A node's player who plays in a room on another node is this node's game in
// play: drain waits for it before it reports Drained.
TEST_F(FleetLobbyTest, DrainWaitsForThisNodesPlayersRelayedElsewhere) {
  TestClient black(nodes_[0]->port());
  ASSERT_NO_FATAL_FAILURE(waitOffered(black));
  TestClient white(nodes_[1]->port());
  white.send("HELLO\n");
  const std::string whiteWants = Greeting + "MATCHED n1-game-1 WHITE\n" + initialBlock();
  ASSERT_EQ(white.read(whiteWants.size()), whiteWants);
  ASSERT_TRUE(nodes_[1]->waitFor(" plays on 127.0.0.1:"));

  nodes_[1]->type("drain");
  ASSERT_TRUE(nodes_[1]->waitFor("Draining: no new players; 1 games in play will finish.\n"));
  // The game goes on through the relay, and the node has not drained.
  white.send("e2e4\n");
  const std::string blackWants =
      "MATCHED n1-game-1 BLACK\n" + initialBlock() + blockAfter({"e2e4"});
  EXPECT_EQ(black.read(blackWants.size()), blackWants);
  EXPECT_EQ(white.read(blockAfter({"e2e4"}).size()), blockAfter({"e2e4"}));
  EXPECT_EQ(nodes_[1]->output().find("Drained"), std::string::npos) << nodes_[1]->output();
  white.send("QUIT\n");
  EXPECT_EQ(white.readToClose(), "");
  EXPECT_EQ(black.readToClose(), "");
  EXPECT_TRUE(nodes_[1]->waitFor("Drained: no games left in play.\n"));
}

// A drain offers its waiting player to the other nodes before it lets it go:
// claimed meanwhile, the player plays on the other node, which hosts the room
// (a draining node hosts none), and the drained node waits for that game.
TEST_F(FleetLobbyDrainTest, DrainOffersTheWaitingPlayerToTheOtherNodesFirst) {
  TestClient black(nodes_[0]->port());
  ASSERT_NO_FATAL_FAILURE(waitOffered(black));
  nodes_[0]->type("drain");
  ASSERT_TRUE(nodes_[0]->waitFor("Draining: no new players; 0 games in play will finish.\n"));

  TestClient white(nodes_[1]->port());
  white.send("HELLO\n");
  meetAndPlay(white, black, "n2-game-1");
  ASSERT_TRUE(nodes_[0]->waitFor(" plays on 127.0.0.1:"));
  EXPECT_EQ(nodes_[0]->output().find("Drained"), std::string::npos) << nodes_[0]->output();
  white.send("QUIT\n");
  EXPECT_EQ(white.readToClose(), "");
  EXPECT_EQ(black.readToClose(), "");
  EXPECT_TRUE(nodes_[0]->waitFor("Drained: no games left in play.\n"));
}

// The relay listener takes only so many connections that have not yet named
// an offer, and each only for a short while: a relay port exposed by mistake
// cannot take the node's descriptors.
TEST(FleetRelayListener, PendingConnectionsAreCappedAndHaveADeadline) {
  for (const bool capped : {true, false}) {
    ServerHarness node;
    node.configure([capped](ServerOptions& s) {
      s.Node = "n1";
      s.Lobby = "127.0.0.1:1";  // nobody answers there: the relay listener still opens
      s.RelayAddress = "127.0.0.1:0";
      s.MaxPendingRelays = capped ? 2 : 64;
      s.RelayLineTimeout = capped ? std::chrono::minutes(1) : std::chrono::milliseconds(200);
    });
    ASSERT_TRUE(node.start());
    const std::uint16_t port = relayPort(node);
    ASSERT_NE(port, 0);
    if (capped) {
      TestClient first(port), second(port);
      // Until they are taken up, the cap may not count them yet.
      ASSERT_TRUE(first.connected());
      ASSERT_TRUE(second.connected());
      TestClient third(port);
      EXPECT_EQ(third.readToClose(), "");
      EXPECT_TRUE(
          node.waitFor("[!] relay listener: 1 connections closed over the cap of 2 "
                       "that have not named an offer (is the relay port reachable "
                       "from outside the fleet?)\n"));
    } else {
      TestClient silent(port);
      EXPECT_EQ(silent.readToClose(), "");
    }
  }
}

TEST(FleetRelayListener, ARelayHostNameIsLookedUpAtStartAndEveryInterfaceRefused) {
  ServerHarness node;
  node.configure([](ServerOptions& s) {
    s.Node = "n1";
    s.Lobby = "127.0.0.1:1";
    s.RelayAddress = "localhost:0";
  });
  ASSERT_TRUE(node.start());
  EXPECT_NE(node.output().find(", relay on 127.0.0.1:"), std::string::npos) << node.output();
  EXPECT_NE(node.output().find(" (localhost)\n"), std::string::npos) << node.output();
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--node", "n1", "--lobby", "h:1", "--relay", "0.0.0.0:9100"},
       "--relay 0.0.0.0:9100 names every interface, which other nodes cannot dial: give this "
       "node's own fleet-side address, as in 10.0.0.7:9100"},
      {{"--node", "n1", "--lobby", "h:1", "--relay", "[::]:9100"},
       "--relay [::]:9100 names every interface, which other nodes cannot dial: give this "
       "node's own fleet-side address, as in 10.0.0.7:9100"},
      {{"--node", "n1", "--lobby", "h:1", "--relay", "relay.internal:9100"}, ""},
  };
  for (const Case& c : cases) {
    const Expected<ServerOptions> o = ParseServerArgs(c.args);
    EXPECT_EQ(o.ok() ? "" : o.Err->Message, c.want);
  }
}

TEST(FleetLobbyDown, NodesPairLocallyAndSaySoOnce) {
  ServerHarness node;
  node.configure([](ServerOptions& s) {
    s.Node = "n1";
    s.Lobby = "127.0.0.1:1";  // nobody answers there
    s.RelayAddress = "127.0.0.1:0";
    s.OfferAfter = 10ms;
  });
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(node.waitFor("[!] Shared lobby 127.0.0.1:1 unreachable ("));
  TestClient black(node.port());
  black.send("HELLO\n");
  ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
  std::this_thread::sleep_for(100ms);  // past OfferAfter
  TestClient white(node.port());
  white.send("HELLO\n");
  const std::string wants = Greeting + "MATCHED n1-game-1 WHITE\n" + initialBlock();
  EXPECT_EQ(white.read(wants.size()), wants);
  EXPECT_EQ(black.readLine(), "MATCHED n1-game-1 BLACK\n");
  const std::string out = node.output();
  EXPECT_EQ(out.find("unreachable"), out.rfind("unreachable")) << out;
}

TEST(FleetLobbyPassword, AWrongOneIsOneLineAndLocalPairingTheRightOneOffers) {
  testing::TestRedis redis("lobby-secret");
  if (!redis.Installed()) GTEST_SKIP() << redis.Missing();
  ASSERT_NE(redis.Port(), 0) << redis.Missing();
  const auto port = static_cast<std::uint16_t>(redis.Port());
  const std::string lobby = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string password;
    bool offers;  // the lobby lets it in: its waiting player is offered
  };
  for (const Case& c : {Case{"wrong", false}, Case{"", false}, Case{"lobby-secret", true}}) {
    SCOPED_TRACE(c.password);
    ServerHarness node;
    node.configure([&](ServerOptions& s) {
      s.Node = "n1";
      s.Lobby = lobby;
      s.RelayAddress = "127.0.0.1:0";
      s.LobbyPassword = c.password;
    });
    ASSERT_TRUE(node.start());
    TestClient black(node.port());
    black.send("HELLO\n");
    ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
    if (c.offers) {
      EXPECT_TRUE(waitForOffers(port, 1, "lobby-secret"));
    } else {
      ASSERT_TRUE(node.waitFor("[!] Shared lobby " + lobby + " unreachable (the lobby refused "));
      EXPECT_EQ(offersListed(port, "lobby-secret"), 0);
    }
    // Either way the next player here is paired here, byte for byte.
    TestClient white(node.port());
    white.send("HELLO\n");
    const std::string wants = Greeting + "MATCHED n1-game-1 WHITE\n" + initialBlock();
    EXPECT_EQ(white.read(wants.size()), wants);
    EXPECT_EQ(black.readLine(), "MATCHED n1-game-1 BLACK\n");
    const std::string out = node.output();
    EXPECT_EQ(out.find("unreachable"), out.rfind("unreachable")) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace chess
