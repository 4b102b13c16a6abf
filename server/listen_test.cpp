// Addresses: parsing, listening, errors, and naming peers.
#include "server/listen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "server/test_support.h"

namespace chess {
namespace {

using testing::ServerHarness;
using testing::TestClient;

// The third address is IPv4 mapped into IPv6, as a dual-stack socket reports it, so it must come
// out without the ::ffff: prefix and without brackets.
TEST(EndpointText, HostAndPortInTheUsualNotation) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  const std::string got = endpointText({make_address("127.0.0.1"), 5}) + " " +
                          endpointText({make_address("::1"), 65535}) + " " +
                          endpointText({make_address("::ffff:10.1.2.3"), 80}) + " " +
                          endpointText({make_address("2001:db8::7"), 0});
  EXPECT_EQ(got, "127.0.0.1:5 [::1]:65535 10.1.2.3:80 [2001:db8::7]:0");
}

// "localhost:00" parses to port 0, so both digits give way to the bound port, while ":9000" keeps
// its own port although 7 is passed as bound.
TEST(WithBoundPort, OnlyAPortLeftToTheSystemIsReplaced) {
  const std::string got = withBoundPort("127.0.0.1:0", 43125) + " " + withBoundPort(":0", 7) + " " +
                          withBoundPort("", 7) + " " + withBoundPort("[::1]:", 7) + " " +
                          withBoundPort("localhost:00", 7) + " " + withBoundPort(":9000", 7);
  EXPECT_EQ(got, "127.0.0.1:43125 :7 :7 [::1]:7 localhost:7 :9000");
}

// What Run returns for an address it cannot listen on.
std::string startError(const std::string& addr) {
  ServerHarness harness;
  // The results in angle brackets cannot be taken for a real message, so an address that starts by
  // surprise fails its comparison with a readable value.
  if (harness.start(addr)) return "<started>";
  harness.stop();
  return harness.startError() ? harness.startError()->Message : "<no error>";
}

TEST(ServerListen, AddressesThatCannotBeListenedOn) {
  struct Case {
    std::string addr;
    std::string want;
  };
  // The first five fail in parsing, before a socket is opened. "::1:0" needs brackets, as its host
  // cannot be told from its port. The last one parses and fails at the bind with the system's own
  // text; its host is not empty, so no IPv4 attempt follows.
  const std::vector<Case> cases = {
      {"localhost", "failed to listen on localhost: missing port in address"},
      {":99999", "failed to listen on :99999: invalid port \"99999\""},
      {"127.0.0.1:-5", "failed to listen on 127.0.0.1:-5: invalid port \"-5\""},
      {"127.0.0.1:abc", "failed to listen on 127.0.0.1:abc: invalid port \"abc\""},
      {"::1:0", "failed to listen on ::1:0: too many colons in address"},
      // Not an address of this machine.
      {"192.0.2.1:0", "failed to listen on 192.0.2.1:0: Cannot assign requested address"},
  };
  for (const Case& c : cases) EXPECT_EQ(startError(c.addr), c.want) << c.addr;
}

TEST(ServerListen, UnknownHostFails) {
  const std::string got = startError("no-such-host.invalid:0");
  // The resolver's wording differs between systems, so only the prefix is compared, and then that
  // some reason follows it.
  EXPECT_TRUE(got.starts_with("failed to listen on no-such-host.invalid:0: ")) << got;
  EXPECT_NE(got, "failed to listen on no-such-host.invalid:0: ") << got;
}

TEST(ServerListen, AddressInUse) {
  ServerHarness first;
  ASSERT_TRUE(first.start("127.0.0.1:0"));
  // The system picks the first port, so the clash is with this test's own server and not with
  // whatever else runs on the machine. Address reuse does not let a second socket bind a port that
  // is still being listened on.
  const std::string addr = "127.0.0.1:" + std::to_string(first.port());
  EXPECT_EQ(startError(addr), "failed to listen on " + addr + ": Address already in use");
  // The first server is unaffected.
  TestClient client(first.port());
  EXPECT_EQ(client.readLine(), "CHESS-SERVER v1.0\n");
}

TEST(ServerListen, AnEmptyHostTakesIPv4AndIPv6) {
  ServerHarness harness;
  // An empty host opens the IPv6 socket with v6_only off, so one port serves both clients; the ::1
  // client needs a machine with IPv6 loopback.
  ASSERT_TRUE(harness.start(":0"));
  EXPECT_NE(harness.port(), 0);
  TestClient v4(harness.port(), "127.0.0.1");
  TestClient v6(harness.port(), "::1");
  ASSERT_TRUE(v4.connected());
  ASSERT_TRUE(v6.connected());
  EXPECT_EQ(v4.readLine() + v6.readLine(), "CHESS-SERVER v1.0\nCHESS-SERVER v1.0\n");
  // The banner shows the address as typed; the console names an IPv4 peer
  // of the dual-stack listener in plain IPv4.
  EXPECT_TRUE(harness.waitFor(" connected (", 2));
  const std::string out = harness.output();
  EXPECT_TRUE(out.starts_with("=== CHESS SERVER ===\nListening on :0\n")) << out;
  EXPECT_NE(out.find("(127.0.0.1:" + std::to_string(v4.localPort()) + ")\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("([::1]:" + std::to_string(v6.localPort()) + ")\n"), std::string::npos) << out;
}

TEST(ServerStart, PreparesTheProcessForManyConnections) {
  // A low soft limit of open files is raised to the hard limit, and a write to
  // a peer that has gone can no longer end the process with SIGPIPE.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit may not exceed the hard one, hence the minimum: a hard limit of 4096 gives 256,
  // one of 100 stays 100.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct sigaction before {};
  sigaction(SIGPIPE, nullptr, &before);
  // Back to the default action first, so that finding SIG_IGN below shows that the start set it
  // and not something earlier in the process.
  signal(SIGPIPE, SIG_DFL);
  {
    ServerHarness harness;
    ASSERT_TRUE(harness.start());
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    struct sigaction pipe {};
    sigaction(SIGPIPE, nullptr, &pipe);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);
  }
  // Limits and signal actions belong to the whole process, so they are put back for the tests that
  // run after this one, once the harness is gone.
  setrlimit(RLIMIT_NOFILE, &saved);
  sigaction(SIGPIPE, &before, nullptr);
}

TEST(ServerListen, NamedAndBracketedHosts) {
  struct Case {
    std::string addr;
    std::string connectTo;
  };
  const std::vector<Case> cases = {
      {"localhost:0", "127.0.0.1"},
      {"[::1]:0", "::1"},
      {"127.0.0.1:0", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    ServerHarness harness;
    ASSERT_TRUE(harness.start(c.addr)) << c.addr;
    TestClient client(harness.port(), c.connectTo);
    ASSERT_TRUE(client.connected()) << c.addr;
    // The kernel completes a connect before the server accepts it, so it is the greeting that
    // shows the connection is really served.
    EXPECT_EQ(client.readLine(), "CHESS-SERVER v1.0\n") << c.addr;
  }
}

}  // namespace
}  // namespace chess
