// The lobby: greets a connection, reads its Hello line and hands the player to
// pairing; and the pairing strand, which runs the pairing machine and carries
// out what it decides (the WAITING line, rooms, closes, relays, Redis calls).
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <random>

#include "server/async.h"
#include "server/fleet_link.h"
#include "server/line_reader.h"
#include "server/listen.h"
#include "server/proxy_header.h"
#include "server/room.h"
#include "server/server.h"

namespace chess {

// A lobby's place on the list of connections that have not yet sent their
// Hello line (see Server::watchSilent). leave() takes it off, before the
// connection may be closed; the destructor lowers the count of connections
// shut down to make room, once the lobby that held one has closed it.
struct SilentWatch {
  Server& server;
  std::uint64_t ticket;
  bool watching = true;
  bool evicted = false;

  SilentWatch(Server& s, int fd) : server(s), ticket(s.watchSilent(fd)) {}
  SilentWatch(const SilentWatch&) = delete;
  SilentWatch& operator=(const SilentWatch&) = delete;
  ~SilentWatch() {
    leave();
    if (evicted) server.evicting_.fetch_sub(1);
  }
  // True when the connection was shut down to make room.
  bool leave() {
    if (watching) evicted = !server.unwatchSilent(ticket);
    watching = false;
    return evicted;
  }
};

std::uint64_t Server::watchSilent(int fd) {
  std::lock_guard lock(silentMutex_);
  const std::uint64_t ticket = ++silentTickets_;
  silent_.emplace(ticket, fd);
  return ticket;
}

bool Server::unwatchSilent(std::uint64_t ticket) {
  std::lock_guard lock(silentMutex_);
  return silent_.erase(ticket) == 1;
}

int Server::evictOldestSilent(int count) {
  std::lock_guard lock(silentMutex_);
  int evicted = 0;
  for (; evicted < count && !silent_.empty(); ++evicted) {
    const auto oldest = silent_.begin();
    // Both ways: the lobby's pending read ends at once, and the peer sees the
    // end. The descriptor itself is the lobby's to close.
    ::shutdown(oldest->second, SHUT_RDWR);
    silent_.erase(oldest);
    evicting_.fetch_add(1);
  }
  return evicted;
}

asio::awaitable<void> Server::handleClient(asio::ip::tcp::socket conn,
                                           asio::ip::tcp::endpoint peer) {
  // Every notice to a waiting player would stall ~40 ms behind Nagle's
  // algorithm; and the reader and writeNow rely on non-blocking mode.
  asio::error_code ec;
  conn.set_option(asio::ip::tcp::no_delay(true), ec);
  conn.non_blocking(true, ec);
  // Until its Hello line, this is a connection the server may close to make
  // room for a newcomer at the descriptor limit.
  SilentWatch silent(*this, conn.native_handle());

  // The Hello deadline counts from the accept: a balancer's PROXY header comes
  // first and must not extend it.
  asio::steady_timer deadline(co_await asio::this_coro::executor, HelloTimeout);
  if (ProxyProtocol) {
    // The connection is the balancer's; the header names the player's own
    // address. Anything else is closed at once: such a node cannot tell its
    // players apart, and a connection straight past the balancer is a
    // configuration fault the operator should see (a bare probe that sends
    // nothing is not).
    auto headerRead = std::make_shared<bool>(false);
    deadline.async_wait([&conn, headerRead](const asio::error_code& ec) {
      asio::error_code ignored;
      if (!ec && !*headerRead) conn.cancel(ignored);
    });
    const ProxyHeader header = co_await readProxyHeader(conn);
    *headerRead = true;
    deadline.cancel();
    if (header.What != ProxyHeader::State::Complete) {
      silent.leave();
      if (!header.NothingSent) {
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
  if (MaxPerSource > 0) {
    slot = takeSourceSlot(peer);
    if (!slot) {
      silent.leave();
      closeQuietly(conn);
      co_return;
    }
  }

  // 1. Name the player after the next room's number.
  const std::string node = Node.empty() ? "" : Node + "-";
  std::string playerID;
  {
    std::lock_guard lock(RoomMutex);
    playerID = node + "Player-" + std::to_string(RoomCount + 1);
  }
  print("[+] " + playerID + " connected (" + endpointText(peer) + ")\n");
  // With a cap the player carries its slot: the count goes back when the last
  // reference to the player goes, which is when its connection has closed.
  auto player = slot ? std::shared_ptr<Player>(new Player{playerID, std::move(conn)},
                                               [slot](Player* p) { delete p; })
                     : std::make_shared<Player>(Player{playerID, std::move(conn)});

  // 2. Greet, and read the one Hello line, which must come within
  // HelloTimeout: a connection that says nothing must not hold a descriptor
  // for free. When the deadline passes first, the read is cancelled and fails
  // like the read of a client that closed without a word. (The timer runs on
  // this task's strand; the flag tells it the line came in time.)
  writeNow(player->Conn, std::string(GreetingText) + "\n");
  auto helloRead = std::make_shared<bool>(false);
  deadline.async_wait([player, helloRead](const asio::error_code& ec) {
    asio::error_code ignored;
    if (!ec && !*helloRead) player->Conn.cancel(ignored);
  });
  // Only the Hello line is taken: what the client sent after it stays in the
  // connection, to be read by the room as the player's first lines.
  LineReader reader(LineReader::Leave::TheRestInTheConnection);
  const std::optional<std::string> hello = co_await reader.readLine(player->Conn);
  *helloRead = true;
  deadline.cancel();
  // Shut down to make room (even with its Hello line just in): closed like a
  // connection that ran out of time.
  if (silent.leave() || !hello) {
    closeQuietly(player->Conn);
    co_return;
  }
  if (TrimSpace(*hello) != HelloWord) {
    writeNow(player->Conn, std::string(RefusalText) + "\n");
    closeQuietly(player->Conn);
    co_return;
  }

  // 3. A moment's grace before the player is queued or paired. A client that
  // says HELLO and resets its connection at once still has its reset arrive
  // after its HELLO (and on a busy machine the lobby, woken by the HELLO, may
  // run before the client has even closed); by the end of the grace the end
  // has arrived, and the ghost check finds it. A client that leaves later than
  // that is one who left after being paired, as any player may.
  if (PairingGrace.count() > 0) {
    asio::steady_timer grace(co_await asio::this_coro::executor, PairingGrace);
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
  pairing_ = std::make_unique<Pairing>(
      PairingConfig{Node, Lobby, OfferAfter, [random] { return (*random)(); },
                    [this](PlayerKey key) {
                      const auto it = held_.find(key);
                      return it != held_.end() && hasEnded(it->second->Conn);
                    },
                    [this] {
                      std::lock_guard lock(RoomMutex);
                      return Rooms.size();
                    },
                    DrainOffer});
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
  After after;
  {
    std::lock_guard lock(RoomMutex);
    Waiting = pairing_->Waiting();
    pairingHolds_ = pairing_->Holding();
    for (const PairingAction& action : actions) carryOut(action, after);
  }
  for (auto& f : after) f();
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
  const std::string node = Node.empty() ? "" : Node + "-";
  ++RoomCount;
  const std::string roomID = node + "game-" + std::to_string(RoomCount);
  auto room = std::make_shared<GameRoom>();
  room->White = std::move(white);
  room->Black = std::move(black);
  room->Game = NewGame();
  room->Paired = std::chrono::steady_clock::now();
  Rooms.emplace(roomID, room);

  writeNow(room->White->Conn, MatchedLine(roomID, colorName(White)));
  writeNow(room->Black->Conn, MatchedLine(roomID, colorName(Black)));
  const std::string board = BoardBlock(room->Game.Render());
  writeNow(room->White->Conn, board);
  writeNow(room->Black->Conn, board);
  // The connections leave the pool's reactor for the room thread's.
  after.push_back([this, room, roomID] {
    asio::error_code ignored;
    const int whiteFd = room->White->Conn.release(ignored);
    const int blackFd = room->Black->Conn.release(ignored);
    roomThreads_->start(room, roomID, whiteFd, blackFd);
  });
}

namespace {

// The address part of a peer, an IPv4 peer of a dual-stack listener as plain
// IPv4: the key of the cap per source.
std::string sourceAddress(const asio::ip::tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

constexpr auto SourceReportEvery = std::chrono::minutes(1);

}  // namespace

std::shared_ptr<void> Server::takeSourceSlot(const asio::ip::tcp::endpoint& peer) {
  std::string address = sourceAddress(peer);
  std::lock_guard lock(sourceMutex_);
  SourceCount& count = sources_[address];
  if (count.Open >= MaxPerSource) {
    ++count.Unreported;
    const auto now = std::chrono::steady_clock::now();
    if (count.Reported == std::chrono::steady_clock::time_point{} ||
        now - count.Reported >= SourceReportEvery) {
      reportSourceCap(address, count, now);
    }
    return nullptr;
  }
  ++count.Open;
  // The slot points at nothing of its own; its deleter is what counts.
  return std::shared_ptr<void>(
      static_cast<void*>(this),
      [this, address = std::move(address)](void*) { releaseSourceSlot(address); });
}

void Server::releaseSourceSlot(const std::string& address) {
  std::lock_guard lock(sourceMutex_);
  auto it = sources_.find(address);
  if (it == sources_.end()) return;
  --it->second.Open;
  // An address reported lately stays, so that it is reported once a minute at
  // most; reportSourceCaps forgets it later.
  if (it->second.Open == 0 && it->second.Reported == std::chrono::steady_clock::time_point{}) {
    sources_.erase(it);
  }
}

void Server::reportSourceCap(const std::string& address, SourceCount& count,
                             std::chrono::steady_clock::time_point now) {
  // With sourceMutex_ held; print only queues the line.
  print("[!] " + address + " is at its cap of " + std::to_string(MaxPerSource) + " connections: " +
        std::to_string(count.Unreported) + " more closed (said at most once a minute)\n");
  count.Unreported = 0;
  count.Reported = now;
}

asio::awaitable<void> Server::reportSourceCaps() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await tick.async_wait(asTuple);
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(sourceMutex_);
    for (auto it = sources_.begin(); it != sources_.end();) {
      SourceCount& count = it->second;
      const bool quiet = count.Reported != std::chrono::steady_clock::time_point{} &&
                         now - count.Reported >= SourceReportEvery;
      if (quiet && count.Unreported > 0) {
        reportSourceCap(it->first, count, now);
      } else if (quiet) {
        // Quiet for a minute: forgotten once it holds nothing.
        count.Reported = {};
        if (count.Open == 0) {
          it = sources_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
}

}  // namespace chess
