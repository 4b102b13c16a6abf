// The drain word of a fleet node, and the health line that shows it to the
// load balancer.
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <future>

#include "server/acceptor.h"
#include "server/async.h"
#include "server/console.h"
#include "server/fleet_link.h"
#include "server/records.h"
#include "server/server.h"

namespace chess {

bool Server::isFleetNode() const {
  return !options_.Node.empty() || !options_.HealthAddress.empty() || options_.ProxyProtocol ||
         usesLobby();
}

HealthState Server::healthState() {
  const ServerStatus status = Status(false);
  HealthState state{static_cast<std::int64_t>(status.RoomsInPlay),
                    static_cast<std::int64_t>(status.Waiting), status.Draining, std::nullopt};
  if (options_.ProxyProtocol) state.Proxy = metrics_.Proxy.recent(std::chrono::steady_clock::now());
  return state;
}

std::string Server::HealthLine() {
  return HealthText(healthState());
}

std::string Server::MetricsText() {
  const ServerStatus status = Status(false);
  MetricsGauges gauges{static_cast<std::int64_t>(status.RoomsInPlay),
                       static_cast<std::int64_t>(status.Waiting),
                       console_ ? console_->droppedEver() : 0,
                       std::nullopt,
                       0,
                       status.Draining};
  if (usesLobby()) gauges.RedisReachable = metrics_.RedisUp.load(std::memory_order_relaxed) == 1;
  if (fleet_) gauges.RelayConnections = fleet_->RelayedOut();
  // The recorder counts its failed writes itself; the metrics show its count.
  if (recorder_) {
    metrics_.RecordWritesFailed.store(recorder_->Failed.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
  }
  return chess::MetricsText(metrics_, gauges);
}

void Server::drain() {
  // 1. No newcomer: with the listener closed, a balancer's connection attempt
  // is refused and retried on another node, which the player never notices
  // (a newcomer told "go away" after connecting would have to reconnect by
  // hand). The lobby turns away whoever was already between accept and Hello.
  acceptor_->closeListener();
  // 2. The waiting player would wait for ever on a node nobody joins: it is
  // offered to the other nodes for a moment (with the shared lobby up), then
  // let go (its client sees the connection close before any game), and the
  // node can empty.
  bool already = false;
  {
    std::lock_guard lock(RoomMutex);
    already = draining_;
    draining_ = true;
  }
  // Pairing pairs nobody here from now on; the line below comes once it has
  // taken the drain.
  std::promise<void> released;
  asio::post(*pairingStrand_, [this, &released] {
    runPairing(Drain{});
    released.set_value();
  });
  released.get_future().wait();
  std::size_t rooms = 0;
  {
    std::lock_guard lock(RoomMutex);
    rooms = Rooms.size() + static_cast<std::size_t>(relayedOut());
  }
  printWaiting("Draining: no new players; " + std::to_string(rooms) +
               " games in play will finish.\n");
  // 3. One line once the last room has ended.
  if (!already) asio::co_spawn(acceptor_->executor(), reportDrained(), failLoudly);
}

asio::awaitable<void> Server::reportDrained() {
  // Polled rather than signalled by the rooms, so that the room's own path
  // stays as it is; a tenth of a second is nothing next to a deploy. This
  // node's games are its rooms and its players relayed to rooms elsewhere,
  // and a player pairing still holds may yet be paired: restarting on Drained
  // must cut none of them.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(RoomMutex);
      if (Rooms.empty() && relayedOut() == 0 && pairingHolds_ == 0) break;
    }
    tick.expires_after(std::chrono::milliseconds(100));
    auto [ec] = co_await tick.async_wait(asTuple);
    if (ec) co_return;
  }
  print("Drained: no games left in play.\n");
}

}  // namespace chess
