// A server as a fleet node: the node's name on the wire and on the console,
// the health listener, the PROXY protocol header and the drain word.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "server/proxy_header.h"
#include "server/server.h"
#include "server/test_support.h"

namespace chess {
namespace {

using testing::initialBlock;
using testing::ServerHarness;
using testing::TestClient;

// Each client gets this line once, in answer to its HELLO. The reads of Greeting.size() + 8 below
// add the 8 bytes of "WAITING\n", so they stop exactly there and leave a later MATCHED line for
// the next read.
const std::string Greeting = "CHESS-SERVER v1.0\n";

TEST(FleetNode, NamePrefixesRoomIDsOnTheWireAndPlayersOnTheConsole) {
  ServerHarness harness;
  harness.configure([](ServerOptions& s) { s.Node = "n1"; });
  ASSERT_TRUE(harness.start());
  // The banner shows the address as configured, so the port is still 0 here although the clients
  // dial the real one from port(). The node line has to stand between the listening line and the
  // hint.
  EXPECT_NE(harness.output().find("Listening on 127.0.0.1:0\nNode n1\nType 'status'"),
            std::string::npos);
  TestClient black(harness.port());
  black.send("HELLO\n");
  // Reading WAITING before the second client connects settles the colours: the one who waited is
  // Black and the newcomer is White.
  ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\n");
  const std::string whiteWants = Greeting + "MATCHED n1-game-1 WHITE\n" + initialBlock();
  EXPECT_EQ(white.read(whiteWants.size()), whiteWants);
  // Black's greeting was already consumed with WAITING, so its remaining bytes start at MATCHED,
  // while White's start at the greeting.
  const std::string blackWants = "MATCHED n1-game-1 BLACK\n" + initialBlock();
  EXPECT_EQ(black.read(blackWants.size()), blackWants);
  ASSERT_TRUE(harness.waitFor("[=] Game: "));
  harness.type("status");
  // The status is written a line at a time: wait for its last line.
  ASSERT_TRUE(harness.waitFor("  n1-Player-1 vs n1-Player-1 (move 1)\n"));
  // Both players of the first pair are expected as n1-Player-1, so only the peer address tells the
  // two connect lines apart. The comparison is exact: a stray line or a changed order fails it.
  EXPECT_EQ(harness.afterBanner(), "[+] n1-Player-1 connected (" + black.peerText() +
                                       ")\n"
                                       "  n1-Player-1 waiting for opponent...\n"
                                       "[+] n1-Player-1 connected (" +
                                       white.peerText() +
                                       ")\n"
                                       "[=] Game: n1-Player-1 (W) vs n1-Player-1 (B)\n"
                                       "Active games: 1 | Waiting: 0\n"
                                       "  n1-Player-1 vs n1-Player-1 (move 1)\n");
}

// The health listener's answer to one connection.
std::string askHealth(ServerHarness& harness) {
  // The probe sends nothing, and reading up to the close returns the whole answer, so the callers'
  // equality checks also catch extra bytes and a listener that fails to close.
  TestClient probe(harness.server().HealthPort());
  return probe.readToClose();
}

TEST(FleetNode, HealthAnswersOneLineAndPrintsNothing) {
  ServerHarness harness;
  harness.configure([](ServerOptions& s) { s.HealthAddress = "127.0.0.1:0"; });
  ASSERT_TRUE(harness.start());
  EXPECT_NE(harness.output().find("\nHealth on 127.0.0.1:0\n"), std::string::npos);
  // The health address asks for port 0, and the banner repeats that 0. This checks that a real
  // port was bound, since askHealth dials it.
  ASSERT_NE(harness.server().HealthPort(), 0);
  EXPECT_EQ(askHealth(harness), "OK rooms=0 waiting=0\n");

  TestClient a(harness.port());
  a.send("HELLO\n");
  ASSERT_EQ(a.read(Greeting.size() + 8), Greeting + "WAITING\n");
  // Nothing but the WAITING line just read precedes this probe, so the waiting count must already
  // include the player when that line goes out.
  EXPECT_EQ(askHealth(harness), "OK rooms=0 waiting=1\n");
  TestClient b(harness.port());
  b.send("HELLO\n");
  ASSERT_EQ(b.readLine(), Greeting);
  // The greeting alone does not show that the pair was made. Waiting for the console's game line
  // keeps the next probe from counting too early.
  ASSERT_TRUE(harness.waitFor("[=] Game: "));
  EXPECT_EQ(askHealth(harness), "OK rooms=1 waiting=0\n");
  // A probe that sends a line, or closes at once, is still no player.
  {
    // Only the line is checked here, not how the connection ends: a socket closed with unread
    // input, such as this HELLO, may be reset.
    TestClient talker(harness.server().HealthPort());
    talker.send("HELLO\n");
    EXPECT_EQ(talker.readLine(), "OK rooms=1 waiting=0\n");
  }
  { TestClient silent(harness.server().HealthPort()); }
  EXPECT_EQ(askHealth(harness), "OK rooms=1 waiting=0\n");
  // Only the two players ever show on the console.
  const std::string console = harness.afterBanner();
  EXPECT_EQ(console, "[+] Player-1 connected (" + a.peerText() +
                         ")\n  Player-1 waiting for opponent...\n" + "[+] Player-1 connected (" +
                         b.peerText() + ")\n" + "[=] Game: Player-1 (W) vs Player-1 (B)\n");
}

// A PROXY protocol version 2 header for TCP over IPv4 from 192.0.2.9:4242.
std::string v2Header(unsigned char versionCommand = 0x21, unsigned char family = 0x11) {
  // The explicit 12 is needed because the signature holds a zero byte: built from the bare
  // literal, the string would end after its first 4 bytes.
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(versionCommand);
  h += static_cast<char>(family);
  // The body is source address, destination address, source port, destination port, with the ports
  // high byte first: 0x10 0x92 is 4242. IPv6 gives 16 + 16 + 4 = 36 bytes, and any other family
  // value gets the IPv4 body of 4 + 4 + 2 + 2 = 12, again with an explicit length because of its
  // zero bytes.
  const std::string body = family == 0x21 ? std::string(16, '\x20') + std::string(16, '\x01') +
                                                std::string("\x10\x92\x1f\x90", 4)
                                          : std::string(
                                                "\xc0\x00\x02\x09\x7f\x00\x00\x01"
                                                "\x10\x92\x1f\x90",
                                                12);
  // The two length bytes, high one first, count only the body. With the 16 bytes before it, a
  // header is 28 bytes long for the 12-byte body and 52 for the 36-byte one.
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xFF);
  return h + body;
}

// Runs the parser alone, without a server, on one buffer per case. Incomplete means that more
// bytes could still finish the header; Invalid means that none could, so a caller need not go on
// reading.
TEST(ProxyHeader, ParsesEveryFormAndRefusesTheRest) {
  using State = ProxyHeader::State;
  struct Case {
    std::string name;
    std::string data;
    State want;
    std::size_t length;  // when Complete
    std::string source;  // "" for none
  };
  const std::string v1 = "PROXY TCP4 203.0.113.7 10.0.0.1 4242 8080\r\n";
  // Several cases sit on a boundary. Port 65536 is one more than 16 bits hold. The overlong v1
  // line has 111 bytes and no line end, and must be Invalid, not Incomplete, or it could be fed
  // for ever. The overlong v2 header is refused for its declared length of 512 alone, as no body
  // follows. LOCAL and the unix socket are Complete without a source, yet their length still
  // covers the body to be skipped.
  const std::vector<Case> cases = {
      {"v1 TCP4", v1 + "HELLO\n", State::Complete, v1.size(), "203.0.113.7:4242"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 4242 8080\r\n", State::Complete, 38,
       "[2001:db8::1]:4242"},
      {"v1 UNKNOWN", "PROXY UNKNOWN whatever follows\r\n", State::Complete, 32, ""},
      {"v1 cut short", v1.substr(0, 20), State::Incomplete, 0, ""},
      {"one byte", "P", State::Incomplete, 0, ""},
      {"v1 family mismatch", "PROXY TCP4 2001:db8::1 ::1 1 2\r\n", State::Invalid, 0, ""},
      {"v1 bad port", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 80\r\n", State::Invalid, 0, ""},
      {"v1 missing field", "PROXY TCP4 1.2.3.4 5.6.7.8 80\r\n", State::Invalid, 0, ""},
      {"v1 bare line feed", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", State::Invalid, 0, ""},
      {"v1 too long", "PROXY TCP4 " + std::string(100, '1'), State::Invalid, 0, ""},
      {"v2 TCP4", v2Header() + "HELLO\n", State::Complete, 28, "192.0.2.9:4242"},
      {"v2 TCP6", v2Header(0x21, 0x21), State::Complete, 52,
       "[2020:2020:2020:2020:2020:2020:2020:2020]:4242"},
      {"v2 LOCAL", v2Header(0x20), State::Complete, 28, ""},
      {"v2 unix socket", v2Header(0x21, 0x31), State::Complete, 28, ""},
      {"v2 cut short", v2Header().substr(0, 20), State::Incomplete, 0, ""},
      {"v2 signature cut short", v2Header().substr(0, 7), State::Incomplete, 0, ""},
      {"v2 version 3", v2Header(0x31), State::Invalid, 0, ""},
      {"v2 command 2", v2Header(0x22), State::Invalid, 0, ""},
      {"v2 too long", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x02\x00", 16), State::Invalid, 0,
       ""},
      {"no header", "HELLO\n", State::Invalid, 0, ""},
      {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", State::Invalid, 0, ""},
  };
  for (const Case& c : cases) {
    const ProxyHeader h = parseProxyHeader(c.data);
    EXPECT_EQ(h.What, c.want) << c.name;
    // The 0 and "" in the other cases are only fillers: length and source are checked for a
    // complete header alone.
    if (c.want != State::Complete) continue;
    EXPECT_EQ(h.Length, c.length) << c.name;
    std::string source;
    // Without a source the text stays "", which is what the table holds for such cases. IPv6 gets
    // brackets so that its colons stay apart from the port's.
    if (h.Source) {
      const auto a = h.Source->address();
      source = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
               std::to_string(h.Source->port());
    }
    EXPECT_EQ(source, c.source) << c.name;
  }
}

TEST(FleetNode, ProxyHeaderGivesTheRealPeerAndABadOneIsClosed) {
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // sent one after another, a little apart
    std::string received;            // by the client, up to the close or WAITING
    std::string console;             // the console line it gives; "" for none
  };
  const std::string v1 = "PROXY TCP4 203.0.113.7 10.0.0.1 4242 8080\r\n";
  // The pieces cut a header at awkward places: v1 inside the word TCP4, and v2 after 14 bytes,
  // just before its length field. PEER stands for the client's own address, known only once it has
  // connected.
  const std::vector<Case> cases = {
      {"v1 with HELLO in the same write",
       {v1 + "HELLO\n"},
       Greeting + "WAITING\n",
       "[+] Player-1 connected (203.0.113.7:4242)\n"},
      {"v1 in pieces",
       {v1.substr(0, 9), v1.substr(9), "HELLO\n"},
       Greeting + "WAITING\n",
       "[+] Player-1 connected (203.0.113.7:4242)\n"},
      {"v1 TCP6",
       {"PROXY TCP6 2001:db8::7 ::1 4242 8080\r\nHELLO\n"},
       Greeting + "WAITING\n",
       "[+] Player-1 connected ([2001:db8::7]:4242)\n"},
      {"v2",
       {v2Header() + "HELLO\n"},
       Greeting + "WAITING\n",
       "[+] Player-1 connected (192.0.2.9:4242)\n"},
      {"v2 in pieces",
       {v2Header().substr(0, 14), v2Header().substr(14), "HELLO\n"},
       Greeting + "WAITING\n",
       "[+] Player-1 connected (192.0.2.9:4242)\n"},
      {"HELLO without a header",
       {"HELLO\n"},
       "",
       "[!] connection from PEER closed: no valid PROXY header\n"},
      {"a malformed v1 header",
       {"PROXY TCP4 1.2.3.4\r\nHELLO\n"},
       "",
       "[!] connection from PEER closed: no valid PROXY header\n"},
      {"nothing at all", {}, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh server for each case keeps the player's name at Player-1 and the console free of
    // earlier cases, which the exact comparison at the end relies on.
    ServerHarness harness;
    harness.configure([](ServerOptions& s) { s.ProxyProtocol = true; });
    ASSERT_TRUE(harness.start()) << c.name;
    TestClient client(harness.port());
    for (const std::string& piece : c.sends) {
      client.send(piece);
      // TCP may join writes made back to back. The pause makes it likely that the server reads the
      // pieces separately; the expected result is the same if it does not.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // With nothing to send, the client ends its output, so the server sees the end of the stream
    // rather than a silent peer. That case must close without a console line.
    if (c.sends.empty()) client.shutdownWrite();
    std::string want = c.console;
    if (const std::size_t at = want.find("PEER"); at != std::string::npos) {
      want.replace(at, 4, client.peerText());
    }
    // An accepted client stays connected, so the read is bounded by length, and the waiting line
    // is awaited before the console is compared. A refused one is read to its close, with no wait
    // for the console: its line has to be printed before the client sees that close.
    if (c.received.ends_with("WAITING\n")) {
      EXPECT_EQ(client.read(c.received.size()), c.received) << c.name;
      ASSERT_TRUE(harness.waitFor("waiting for opponent...\n")) << c.name;
      want += "  Player-1 waiting for opponent...\n";
    } else {
      EXPECT_EQ(client.readToClose(), c.received) << c.name;
    }
    EXPECT_EQ(harness.afterBanner(), want) << c.name;
  }
}

// An unfinished v1 header could still become valid, so only the 200 ms deadline can end this
// connection. The console names the socket's own peer, not the address in the partial header.
TEST(FleetNode, TheHelloDeadlineCoversTheProxyHeader) {
  ServerHarness harness;
  harness.configure([](ServerOptions& s) {
    s.ProxyProtocol = true;
    s.HelloTimeout = std::chrono::milliseconds(200);
  });
  ASSERT_TRUE(harness.start());
  TestClient client(harness.port());
  client.send("PROXY TCP4 203.0.113.7");  // and nothing more
  EXPECT_EQ(client.readToClose(), "");
  EXPECT_EQ(harness.afterBanner(),
            "[!] connection from " + client.peerText() + " closed: no valid PROXY header\n");
}

TEST(FleetNode, DrainLetsRoomsFinishAndReportsTheEnd) {
  ServerHarness harness;
  harness.configure([](ServerOptions& s) {
    s.Node = "n1";
    s.HealthAddress = "127.0.0.1:0";
  });
  ASSERT_TRUE(harness.start());
  TestClient black(harness.port());
  black.send("HELLO\n");
  ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\n");
  ASSERT_EQ(white.readLine(), Greeting);
  ASSERT_TRUE(harness.waitFor("[=] Game: "));
  TestClient waiter(harness.port());
  waiter.send("HELLO\n");
  ASSERT_EQ(waiter.read(Greeting.size() + 8), Greeting + "WAITING\n");
  // Black's waiting line is already on the console, so the 2 asks for the second such line, the
  // waiter's. Without it, drain could be typed before the waiter's line was out.
  ASSERT_TRUE(harness.waitFor("waiting for opponent...\n", 2));

  harness.type("drain");
  // The word is handled by the server in its own time. The checks below hold only once draining
  // has begun; before that a newcomer could still connect.
  ASSERT_TRUE(harness.waitFor("Draining: "));
  // The waiting player is let go; a newcomer finds the port closed, so that a
  // balancer retries it elsewhere; the health line turns.
  EXPECT_EQ(waiter.readToClose(), "");
  EXPECT_FALSE(TestClient(harness.port()).connected());
  // The health listener outlives the player port: it answers while the room plays on, and again
  // after the node has drained.
  EXPECT_EQ(askHealth(harness), "DRAINING rooms=1 waiting=0\n");
  // The room plays on.
  white.send("e2e4\n");
  EXPECT_TRUE(harness.waitFor("  e2e4: BLACK to move\n"));
  // This ends the last room, which is what brings the Drained line.
  white.send("QUIT\n");
  ASSERT_TRUE(harness.waitFor("Drained: "));
  EXPECT_EQ(askHealth(harness), "DRAINING rooms=0 waiting=0\n");
  const std::string console = harness.afterBanner();
  // Matching the end of the console leaves out the first pair's lines but still shows that nothing
  // follows Drained, and that letting the waiter go prints no line of its own.
  const std::string tail = "[+] n1-Player-2 connected (" + waiter.peerText() +
                           ")\n"
                           "  n1-Player-2 waiting for opponent...\n"
                           "Draining: no new players; 1 games in play will finish.\n"
                           "  e2e4: BLACK to move\n"
                           "[=] Game ended: n1-Player-1 vs n1-Player-1\n"
                           "Drained: no games left in play.\n";
  EXPECT_TRUE(console.ends_with(tail)) << console;
}

// With an abandonment limit an idle room cannot hold a drain up for ever: its
// silent mover abandons it (here before anyone moved, so it is aborted and
// the players see only the close), and the node reports Drained.
TEST(FleetNode, DrainWithAnIdleRoomEndsOnceItsMoverHasAbandoned) {
  ServerHarness harness;
  harness.configure([](ServerOptions& s) {
    s.Node = "n1";
    s.AbandonAfter = std::chrono::milliseconds(300);
  });
  ASSERT_TRUE(harness.start());
  EXPECT_NE(harness.output().find(
                "\nThe side to move abandons the game after 300 ms without a line\n"),
            std::string::npos);
  TestClient black(harness.port());
  black.send("HELLO\n");
  ASSERT_EQ(black.read(Greeting.size() + 8), Greeting + "WAITING\n");
  TestClient white(harness.port());
  white.send("HELLO\n");
  // Without this wait, drain could arrive while Black was still alone and let it go, leaving no
  // room to be abandoned.
  ASSERT_TRUE(harness.waitFor("[=] Game: "));
  harness.type("drain");
  // Nobody types QUIT or moves: the close comes from the 300 ms limit on White, who is to move.
  // Reading to the close shows that neither player is sent anything after the opening block.
  EXPECT_EQ(white.readToClose(), Greeting + "MATCHED n1-game-1 WHITE\n" + initialBlock());
  EXPECT_EQ(black.readToClose(), "MATCHED n1-game-1 BLACK\n" + initialBlock());
  ASSERT_TRUE(harness.waitFor("Drained: no games left in play.\n"));
  const std::string console = harness.afterBanner();
  EXPECT_NE(console.find("[=] n1-game-1: n1-Player-1 (WHITE) sent nothing for 300 ms before "
                         "both sides had moved: aborted\n"
                         "[=] Game ended: n1-Player-1 vs n1-Player-1\n"),
            std::string::npos)
      << console;
}

TEST(FleetNode, DrainIsAWordOfFleetNodesOnly) {
  // A server without the fleet options answers as it always did.
  const std::string out = testing::runConsoleScript("drain\n");
  EXPECT_TRUE(out.ends_with("'quit' to exit.\n\nUnknown: drain (try 'status' or 'quit')\n")) << out;
  // An idle node reports the end at once.
  ServerHarness harness;
  // A node name alone is enough to make drain a known word; no health or lobby address is set.
  harness.configure([](ServerOptions& s) { s.Node = "n1"; });
  ASSERT_TRUE(harness.start());
  harness.type("drain");
  ASSERT_TRUE(harness.waitFor("Drained: "));
  // With no room in play there is no game end to wait for, so both lines come from the one word.
  EXPECT_EQ(harness.afterBanner(),
            "Draining: no new players; 0 games in play will finish.\n"
            "Drained: no games left in play.\n");
}

}  // namespace
}  // namespace chess
