// The attack on a fleet node's relay port: a node sharing a lobby in a
// redis-server of our own, and idle connections to the port other nodes use
// to hand it their players, while honest newcomers arrive on its public port.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tools/hostile/attacks.h"
#include "tools/hostile/holder.h"

namespace chess::hostile {

using namespace std::chrono_literals;
using tools::Clock;
using tools::Conn;

namespace {

// The relay port from the node's "Shared lobby ..., relay on HOST:PORT" line.
int relayPortOf(tools::ServerProcess& server) {
  const std::size_t at = server.WaitForLine(
      [](std::string_view l) { return l.find(", relay on ") != std::string_view::npos; }, 0, 5000);
  if (!at) return 0;
  const std::string line = server.KeptLine(at - 1);
  const std::size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

}  // namespace

Figures RunRelay(const Options& o) {
  Figures f =
      NewFigures("relay", std::to_string(o.RelayFlood) + " idle connections to a node's relay port",
                 "on the public port while they were held");
  testkit::RedisServer redis;
  if (redis.Port() == 0) {
    f.Failures.push_back(redis.Missing());
    return f;
  }
  const std::unique_ptr<Target> t =
      BeginAttack(f, o,
                  {"--node", "hostile", "--lobby", "127.0.0.1:" + std::to_string(redis.Port()),
                   "--relay", "127.0.0.1:0"});
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  const int relayPort = relayPortOf(t->Server);
  if (relayPort <= 0) {
    f.Failures.push_back("the node did not say where its relay listens");
    StopAfterAttack(f, *t);
    return f;
  }
  t->StartSampling();
  Holders holders;

  // 1. The relay port flooded; honest newcomers on the public port at once.
  const HeldStats opened = holders.Open(o.RelayFlood, relayPort, 0);
  const tools::Usage during = TakenIn(pid, f.Before.fds + static_cast<int>(opened.Opened));
  f.Honest = HonestFor(t->Lobby, 2, o.Quick ? 2000 : 4000);
  CheckHonest(f);
  for (const std::string& w : f.Honest.Why) f.Notes.push_back("  " + w);
  const HeldStats held = holders.Stats();
  f.Key = std::to_string(f.Honest.Completed) + " of " + std::to_string(f.Honest.Started) +
          " honest games; node at " + std::to_string(during.fds) + " descriptors";
  f.Notes.push_back("relay flood: " + std::to_string(opened.Opened) + " connected (" +
                    std::to_string(opened.Failed) + " failed); node " + tools::Describe(during) +
                    "; " + std::to_string(held.ClosedByServer) + " closed by the node, " +
                    std::to_string(held.Held) + " still held");

  // 2. A while later: what the node kept of them.
  std::this_thread::sleep_for(o.Quick ? 3s : 10s);
  const HeldStats later = holders.Stats();
  f.Notes.push_back("after " + std::string(o.Quick ? "3" : "10") +
                    " s more: " + std::to_string(later.ClosedByServer) + " closed by the node, " +
                    std::to_string(later.Held) + " still held" +
                    (later.CloseMs.empty()
                         ? std::string()
                         : " (closed after p50 " + Ms(tools::Percentile(later.CloseMs, 0.5)) +
                               ", max " + Ms(later.CloseMs.back()) + ")"));
  holders.CloseAll();
  return EndAttack(std::move(f), *t, o);
}

}  // namespace chess::hostile
