// The lobby: greets a connection, reads its Hello line and hands the player to
// pairing; and the pairing strand, which runs the pairing machine and carries
// out what it decides (the WAITING line, rooms, closes, relays, Redis calls).
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <random>

#include "server/acceptor.h"
#include "server/async.h"
#include "server/fleet_link.h"
#include "server/line_reader.h"
#include "server/listen.h"
#include "server/proxy_header.h"
#include "server/room.h"
#include "server/server.h"

namespace chess {

asio::awaitable<void> Server::handleClient(asio::ip::tcp::socket conn,
                                           asio::ip::tcp::endpoint peer) {
  // Every notice to a waiting player would stall ~40 ms behind Nagle's
  // algorithm; and the reader and writeNow rely on non-blocking mode.
  metrics_.ConnectionsAccepted.fetch_add(1, std::memory_order_relaxed);
  const std::shared_ptr<void> open = CountOpen(metrics_);
  const auto accepted = std::chrono::steady_clock::now();
  asio::error_code ec;
  conn.set_option(asio::ip::tcp::no_delay(true), ec);
  conn.non_blocking(true, ec);
  // Until its Hello line, this is a connection the server may close to make
  // room for a newcomer at the descriptor limit.
  SilentWatch silent(*acceptor_, conn.native_handle());

  // The Hello deadline counts from the accept: a balancer's PROXY header comes
  // first and must not extend it.
  Deadline deadline(co_await asio::this_coro::executor, options_.HelloTimeout);
  if (options_.ProxyProtocol) {
    // The connection is the balancer's; the header names the player's own
    // address. Anything else is closed at once: such a node cannot tell its
    // players apart, and a connection straight past the balancer is a
    // configuration fault the operator should see (a bare probe that sends
    // nothing is not).
    deadline.watch(conn);
    const ProxyHeader header = co_await readProxyHeader(conn);
    deadline.settle();
    // What the health line reports: a probe that sent nothing is neither.
    if (!header.NothingSent) {
      metrics_.Proxy.note(header.What == ProxyHeader::State::Complete,
                          std::chrono::steady_clock::now());
    }
    if (header.What != ProxyHeader::State::Complete) {
      silent.leave();
      if (!header.NothingSent) {
        metrics_.refused(Refusal::ProxyHeader);
        print("[!] connection from " + endpointText(peer) + " closed: no valid PROXY header\n");
      }
      closeQuietly(conn);
      co_return;
    }
    if (header.Source) peer = *header.Source;
  }
  // One address may hold only so many connections (the real one, behind a
  // balancer): one more is closed before its greeting.
  std::shared_ptr<void> slot;
  if (options_.MaxPerSource > 0) {
    slot = acceptor_->takeSourceSlot(peer);
    if (!slot) {
      metrics_.refused(Refusal::PerSource);
      silent.leave();
      closeQuietly(conn);
      co_return;
    }
  }

  // 1. Name the player after the next room's number.
  const std::string node = options_.Node.empty() ? "" : options_.Node + "-";
  std::string playerID;
  {
    std::lock_guard lock(RoomMutex);
    playerID = node + "Player-" + std::to_string(RoomCount + 1);
  }
  print("[+] " + playerID + " connected (" + endpointText(peer) + ")\n");
  // With a cap the player carries its slot: the count goes back when the last
  // reference to the player goes, which is when its connection has closed.
  // It also carries the count of open connections, which goes down then.
  auto player = std::shared_ptr<Player>(new Player{playerID, std::move(conn)},
                                        [slot, open](Player* p) { delete p; });
  player->Address = endpointText(peer);

  // 2. Greet, and read the one Hello line, which must come within
  // HelloTimeout: a connection that says nothing must not hold a descriptor
  // for free. When the deadline passes first, the read is cancelled and fails
  // like the read of a client that closed without a word.
  writeNow(player->Conn, std::string(GreetingText) + "\n");
  deadline.watch(player->Conn);
  // Only the Hello line is taken: what the client sent after it stays in the
  // connection, to be read by the room as the player's first lines.
  LineReader reader;
  const std::optional<std::string> hello = co_await reader.readLine(player->Conn);
  deadline.settle();
  // Shut down to make room (even with its Hello line just in): closed like a
  // connection that ran out of time.
  // (The acceptor counted those it shut down.)
  if (silent.leave() || !hello) {
    if (reader.tooLong()) {
      metrics_.refused(Refusal::LineCap);
    } else if (!hello && std::chrono::steady_clock::now() - accepted >= options_.HelloTimeout) {
      metrics_.refused(Refusal::HelloDeadline);
    }
    closeQuietly(player->Conn);
    co_return;
  }
  if (TrimSpace(*hello) != HelloWord) {
    writeNow(player->Conn, std::string(RefusalText) + "\n");
    closeQuietly(player->Conn);
    co_return;
  }
  player->Hello = std::chrono::steady_clock::now();

  // 3. A moment's grace before the player is queued or paired. A client that
  // says HELLO and resets its connection at once still has its reset arrive
  // after its HELLO (and on a busy machine the lobby, woken by the HELLO, may
  // run before the client has even closed); by the end of the grace the end
  // has arrived, and the ghost check finds it. A client that leaves later than
  // that is one who left after being paired, as any player may.
  if (options_.PairingGrace.count() > 0) {
    asio::steady_timer grace(co_await asio::this_coro::executor, options_.PairingGrace);
    co_await grace.async_wait(asTuple);
  }

  // 4. Pairing takes it from here: queued, paired, or claimed for a room on
  // another node.
  toPairing(Arrived{0, playerID}, std::move(player));
}

void Server::startPairing() {
  pairingStrand_.emplace(asio::make_strand(*context_));
  // The unguessable part of offer IDs, which the relay listener takes as
  // tokens: a peer that can reach the relay port cannot name a live offer it
  // was not given.
  std::random_device seed;
  auto random =
      std::make_shared<std::mt19937_64>((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  pairing_ = std::make_unique<Pairing>(PairingConfig{
      options_.Node, options_.Lobby, options_.OfferAfter.value_or(std::chrono::milliseconds(0)),
      [random] { return (*random)(); },
      [this](PlayerKey key) {
        const auto it = held_.find(key);
        const bool ghost = it != held_.end() && hasEnded(it->second->Conn);
        if (ghost) metrics_.refused(Refusal::Ghost);
        return ghost;
      },
      [this] {
        std::lock_guard lock(RoomMutex);
        return Rooms.size();
      },
      options_.DrainOffer});
  if (fleet_) {
    fleet_->Start();
    // Renewing this node's offers, and trying the lobby again while it is down.
    asio::co_spawn(*pairingStrand_, pairingTicks(), failLoudly);
  }
}

void Server::stopLobby() {
  if (fleet_) fleet_->Stop();
}

int Server::relayedOut() const {
  return fleet_ ? fleet_->RelayedOut() : 0;
}

void Server::toPairing(PairingEvent event, std::shared_ptr<Player> player,
                       std::shared_ptr<Player> partner) {
  asio::post(*pairingStrand_, [this, event = std::move(event), player = std::move(player),
                               partner = std::move(partner)]() mutable {
    // The players the event brings in are held from now on, by new keys.
    std::visit(
        [&](auto& e) {
          if constexpr (requires { e.Who; }) {
            if (player) held_.emplace(e.Who = ++playerKeys_, std::move(player));
          }
          if constexpr (requires { e.Partner; }) {
            if (partner) held_.emplace(e.Partner = ++playerKeys_, std::move(partner));
          }
        },
        event);
    runPairing(event);
  });
}

void Server::runPairing(const PairingEvent& event) {
  // On the pairing strand. Everything up to a room's start happens under
  // RoomMutex (the writes complete at once, see writeNow), so the status
  // report never sees a room whose players have not been told. Rooms start
  // once the lock has gone: the hand-over to a room thread takes locks of its
  // own, and a room that ends at once (a QUIT already read) takes RoomMutex on
  // its thread.
  const PairingActions actions = pairing_->Handle(event, std::chrono::steady_clock::now());
  lockThenRunAfter(RoomMutex, [&](After& after) {
    Waiting = pairing_->Waiting();
    pairingHolds_ = pairing_->Holding();
    for (const PairingAction& action : actions) carryOut(action, after);
  });
}

std::shared_ptr<Player> Server::letGo(PlayerKey key) {
  auto node = held_.extract(key);
  assert(!node.empty());
  return std::move(node.mapped());
}

void Server::carryOut(const PairingAction& action, After& after) {
  if (const auto* a = std::get_if<SendWaiting>(&action)) {
    writeNow(held_.at(a->Who)->Conn, std::string(WaitingWord) + "\n");
  } else if (const auto* a = std::get_if<StartRoom>(&action)) {
    std::shared_ptr<Player> white = letGo(a->White);
    startRoom(std::move(white), letGo(a->Black), after);
  } else if (const auto* a = std::get_if<ClosePlayer>(&action)) {
    closeQuietly(letGo(a->Who)->Conn);
  } else if (const auto* a = std::get_if<PrintLine>(&action)) {
    print(a->Line);
  } else if (const auto* a = std::get_if<ScheduleOffer>(&action)) {
    auto timer = std::make_shared<asio::steady_timer>(*pairingStrand_, a->After);
    timer->async_wait([this, timer, who = a->Who](const asio::error_code& ec) {
      if (!ec) runPairing(OfferDue{who});
    });
  } else if (const auto* a = std::get_if<RelayTo>(&action)) {
    asio::co_spawn(asio::make_strand(*context_),
                   fleet_->RelayOut(letGo(a->Who), a->Offer, a->ToldWaiting, a->MayHost),
                   failLoudly);
  } else if (const auto* a = std::get_if<RelayBack>(&action)) {
    std::shared_ptr<Player> player = letGo(a->Who);
    asio::co_spawn(asio::make_strand(*context_),
                   fleet_->RelayBack(std::move(player), letGo(a->Via), a->OfferID, a->Peer),
                   failLoudly);
  } else if (const auto* a = std::get_if<ScheduleDrainEnd>(&action)) {
    auto timer = std::make_shared<asio::steady_timer>(*pairingStrand_, a->After);
    timer->async_wait([this, timer](const asio::error_code& ec) {
      if (!ec) runPairing(DrainDue{});
    });
  } else if (const auto* a = std::get_if<LobbyCall>(&action)) {
    fleet_->Carry(*a);
  }
}

asio::awaitable<void> Server::pairingTicks() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    runPairing(Tick{});
    tick.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await tick.async_wait(asTuple);
    if (ec) co_return;
  }
}

void Server::startRoom(std::shared_ptr<Player> white, std::shared_ptr<Player> black, After& after) {
  const std::string node = options_.Node.empty() ? "" : options_.Node + "-";
  ++RoomCount;
  const std::string roomID = node + "game-" + std::to_string(RoomCount);
  auto room = NewGameRoom(white->ID, black->ID, options_.Rules);
  // Where each connected from (a PROXY header's source, with one); a player
  // relayed from another node is known here only by that node's address.
  asio::error_code unknown;
  room->WhiteAddress = white->Address.empty()
                           ? endpointText(white->Conn.remote_endpoint(unknown))
                           : white->Address;
  room->BlackAddress = black->Address.empty()
                           ? endpointText(black->Conn.remote_endpoint(unknown))
                           : black->Address;
  room->Holds = {white, black};
  room->Paired = std::chrono::steady_clock::now();
  metrics_.RoomsStarted.fetch_add(1, std::memory_order_relaxed);
  for (const Player* p : {white.get(), black.get()}) {
    if (p->Hello != std::chrono::steady_clock::time_point{}) {
      metrics_.Waits.observe(room->Paired - p->Hello);
    }
  }
  Rooms.emplace(roomID, room);

  writeNow(white->Conn, MatchedLine(roomID, colorName(White)));
  writeNow(black->Conn, MatchedLine(roomID, colorName(Black)));
  const std::string board = BoardBlock(room->Game.Render());
  writeNow(white->Conn, board);
  writeNow(black->Conn, board);
  // The connections leave the pool's reactor for the room thread's.
  after.push_back([this, room, roomID, white = std::move(white), black = std::move(black)] {
    asio::error_code ignored;
    const int whiteFd = white->Conn.release(ignored);
    const int blackFd = black->Conn.release(ignored);
    roomThreads_->start(room, roomID, whiteFd, blackFd);
  });
}

}  // namespace chess
