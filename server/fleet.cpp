// A server as one node of a fleet behind a load balancer: its command-line
// options, the health listener the balancer checks, and the drain word.
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <chrono>
#include <future>

#include "protocol/address.h"
#include "server/async.h"
#include "server/fleet_link.h"
#include "server/server.h"

namespace chess {

namespace {

constexpr std::size_t MaxNodeNameBytes = 32;

}  // namespace

Expected<ServerOptions> ParseServerArgs(const std::vector<std::string_view>& args) {
  ServerOptions options;
  auto fail = [](std::string message) { return Expected<ServerOptions>{{}, Error{message}}; };
  bool haveAddress = false, haveNode = false, haveHealth = false, haveLobby = false,
       haveRelay = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      if (!haveAddress) options.Address = std::string(arg);
      haveAddress = true;
      continue;
    }
    if (arg == "--proxy-protocol") {
      if (options.ProxyProtocol) return fail("--proxy-protocol given twice");
      options.ProxyProtocol = true;
      continue;
    }
    if (arg != "--node" && arg != "--health" && arg != "--lobby" && arg != "--relay" &&
        arg != "--offer-after" && arg != "--max-per-source" && arg != "--abandon-after") {
      return fail("unknown option " + std::string(arg) +
                  " for chess server (known: --node NAME, --health ADDR, --proxy-protocol, "
                  "--lobby HOST:PORT, --relay HOST:PORT, --offer-after MS, "
                  "--max-per-source N, --abandon-after SECONDS)");
    }
    if (i + 1 >= args.size()) return fail(std::string(arg) + " needs a value");
    const std::string_view value = args[++i];
    if (arg == "--node") {
      if (haveNode) return fail("--node given twice");
      haveNode = true;
      if (!IsPlainName(value, MaxNodeNameBytes)) {
        return fail("invalid node name \"" + std::string(value) +
                    "\": use 1 to 32 letters, digits, '.', '_' or '-'");
      }
      options.Node = std::string(value);
    } else if (arg == "--offer-after") {
      if (options.OfferAfter) return fail("--offer-after given twice");
      int ms = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size() || ms < 0 || ms > 60000) {
        return fail("invalid --offer-after \"" + std::string(value) +
                    "\": use milliseconds from 0 to 60000");
      }
      options.OfferAfter = std::chrono::milliseconds(ms);
    } else if (arg == "--max-per-source" || arg == "--abandon-after") {
      const bool cap = arg == "--max-per-source";
      if (cap ? options.MaxPerSource > 0 : options.AbandonAfter.has_value()) {
        return fail(std::string(arg) + " given twice");
      }
      const int most = cap ? 1000000 : 86400;
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > most) {
        return fail("invalid " + std::string(arg) + " \"" + std::string(value) + "\": use " +
                    (cap ? "a number of connections from 1 to 1000000"
                         : "seconds from 1 to 86400"));
      }
      if (cap) {
        options.MaxPerSource = n;
      } else {
        options.AbandonAfter = std::chrono::seconds(n);
      }
    } else if (arg == "--health") {
      if (haveHealth) return fail("--health given twice");
      haveHealth = true;
      options.HealthAddress = std::string(value);
    } else {
      bool& have = arg == "--lobby" ? haveLobby : haveRelay;
      if (have) return fail(std::string(arg) + " given twice");
      have = true;
      // Both name a host another process connects to: a host is required.
      const Expected<HostPort> hp = SplitHostPort(value);
      if (!hp.ok()) return fail("invalid " + std::string(arg) + " address: " + hp.Err->Message);
      if (hp.Value.Host.empty()) {
        return fail(std::string(arg) + " needs a host the other nodes can reach, as in " +
                    (arg == "--lobby" ? "10.0.0.5:6379" : "10.0.0.7:9100"));
      }
      // The relay address is what the other nodes dial: "every interface" is
      // no address to dial (each node would reach itself).
      asio::error_code notLiteral;
      const asio::ip::address literal = asio::ip::make_address(hp.Value.Host, notLiteral);
      if (arg == "--relay" && !notLiteral && literal.is_unspecified()) {
        return fail("--relay " + std::string(value) +
                    " names every interface, which other nodes cannot dial: give this node's "
                    "own fleet-side address, as in 10.0.0.7:9100");
      }
      (arg == "--lobby" ? options.Lobby : options.RelayAddress) = std::string(value);
    }
  }
  if (haveLobby != haveRelay) return fail("--lobby and --relay go together");
  if (options.OfferAfter && !haveLobby) return fail("--offer-after needs --lobby");
  if (haveLobby && !haveNode) return fail("--lobby needs --node (offers are told apart by node)");
  return {options, std::nullopt};
}

bool Server::isFleetNode() const {
  return !Node.empty() || !HealthAddress.empty() || ProxyProtocol || usesLobby();
}

std::string Server::HealthLine() {
  std::lock_guard lock(RoomMutex);
  return chess::HealthLine(draining_, Rooms.size(), static_cast<std::size_t>(Waiting));
}

asio::awaitable<void> Server::healthLoop() {
  // Runs on the accept thread. The answer is a few dozen bytes on a fresh
  // connection, so the write completes at once; nothing is read and nothing
  // is printed, whoever connects.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, conn] = co_await healthListener_->async_accept(asTuple);
    if (!healthListener_->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    asio::error_code ignored;
    conn.non_blocking(true, ignored);
    asio::write(conn, asio::buffer(HealthLine()), ignored);
    conn.shutdown(asio::socket_base::shutdown_send, ignored);
    conn.close(ignored);
  }
}

void Server::drain() {
  // 1. No newcomer: with the listener closed, a balancer's connection attempt
  // is refused and retried on another node, which the player never notices
  // (a newcomer told "go away" after connecting would have to reconnect by
  // hand). The lobby turns away whoever was already between accept and Hello.
  closeListener();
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
  if (!already) asio::co_spawn(*acceptContext_, reportDrained(), failLoudly);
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
