// The shared lobby of a fleet: offering a player who waits alone to the other
// nodes, claiming their offers, and the node-to-node relay that seats a player
// of one node in a room of another.
//
// A room whose players arrived at different nodes lives where the player who
// waited is (node A). The newcomer's node (B) opens one connection to A's relay
// listener, names the offer it claimed, and from then on copies bytes both ways
// between its player and that connection. On A the relayed connection is an
// ordinary player's socket in an ordinary room; the player sees exactly the
// lines a player of A sees.
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <random>

#include "protocol/address.h"
#include "server/async.h"
#include "server/line_reader.h"
#include "server/listen.h"
#include "server/server.h"
#include "server/shared_lobby.h"

namespace chess {

namespace {

using namespace std::chrono_literals;

// How long one Redis call may take before the lobby counts as unreachable.
constexpr auto RedisTimeout = 250ms;
// An offer's time to live; the lobby thread renews it every RefreshEvery.
constexpr auto OfferTTL = 3s;
constexpr auto RefreshEvery = 1s;
// How long a node waits for the relay of a node that claimed its player.
constexpr auto ClaimedGrace = 2s;
// How long a relay connection may take to connect and to have its first answer.
constexpr auto RelayTimeout = 2s;
constexpr std::size_t MaxRelayField = 96;

// Offer IDs and player names come over the fleet's network: only plain
// characters, so that they cannot break a console line.
bool isPlainField(std::string_view s) {
  if (s.empty() || s.size() > MaxRelayField) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

using Bytes = std::array<char, 4096>;

// Copies `from` to `to` (first the `pending` bytes already in `buf`) until
// either fails or ends, then passes the end on.
asio::awaitable<void> pumpBytes(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Bytes& buf,
                                std::size_t pending) {
  for (;;) {
    if (pending > 0) {
      auto [we, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), pending), asTuple);
      (void)wn;
      if (we) break;
    }
    auto [re, rn] = co_await from.async_read_some(asio::buffer(buf), asTuple);
    if (re) break;
    pending = rn;
  }
  asio::error_code ignored;
  to.shutdown(asio::socket_base::shutdown_send, ignored);
  from.shutdown(asio::socket_base::shutdown_receive, ignored);
}

// The player-to-room direction, owning what it uses.
asio::awaitable<void> pumpPlayer(std::shared_ptr<Player> player,
                                 std::shared_ptr<asio::ip::tcp::socket> relay,
                                 std::shared_ptr<Bytes> buf) {
  co_await pumpBytes(player->Conn, *relay, *buf, 0);
}

}  // namespace

std::optional<Error> Server::openLobby() {
  const Expected<HostPort> lobby = SplitHostPort(Lobby);
  if (!lobby.ok()) return Error{"invalid lobby address " + Lobby + ": " + lobby.Err->Message};
  asio::ip::tcp::acceptor relay(acceptContext_->get_executor());
  if (std::optional<Error> err = openListener(relay, RelayAddress)) {
    return Error{"failed to listen on " + RelayAddress + ": " + err->Message};
  }
  // Advertised as the address the listener is bound to: a host name is looked
  // up here, once (the other nodes dial numeric addresses only), and what it
  // named shows in the banner.
  asio::error_code ec;
  const asio::ip::tcp::endpoint bound = relay.local_endpoint(ec);
  if (ec || bound.address().is_unspecified()) {
    return Error{"--relay " + RelayAddress + " names no single address the other nodes can dial"};
  }
  relayAdvertised_ = endpointText(bound);
  relayShown_ = relayAdvertised_;
  const Expected<HostPort> own = SplitHostPort(RelayAddress, EmptyPort::Any);
  asio::error_code notLiteral;
  (void)asio::ip::make_address(own.Value.Host, notLiteral);
  if (notLiteral) relayShown_ += " (" + own.Value.Host + ")";
  relayListener_.emplace(std::move(relay));
  shared_ = std::make_unique<SharedLobby>(lobby.Value.Host, lobby.Value.Port, RedisTimeout);
  lobbyContext_ = std::make_unique<asio::io_context>(1);
  std::random_device seed;
  offerRandom_.seed((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  return std::nullopt;
}

void Server::postLobby(std::function<void()> job) {
  asio::post(*lobbyContext_, std::move(job));
}

void Server::noteLobby(const std::optional<Error>& err) {
  // On the lobby thread. One console line when the lobby goes, one when it
  // comes back; pairing goes on locally in between.
  if (err && lobbyKnown_ != -1) {
    print("[!] Shared lobby " + Lobby + " unreachable (" + err->Message +
          "): pairing locally, retrying every 2 s\n");
    lobbyKnown_ = -1;
    lobbyUp_ = false;
  } else if (!err && lobbyKnown_ != 1) {
    if (lobbyKnown_ == -1) print("[+] Shared lobby " + Lobby + " reachable again\n");
    lobbyKnown_ = 1;
    lobbyUp_ = true;
  }
}

void Server::lobbyTick() {
  // On the lobby thread, every RefreshEvery: renew this node's offers (an
  // offer found gone was claimed: its relay comes, or the player returns),
  // and while the lobby is down, try it again every other tick.
  ++lobbyTicks_;
  if (!lobbyUp_.load()) {
    if (lobbyTicks_ % 2 == 0 || lobbyKnown_ == 0) noteLobby(shared_->Ping());
  } else {
    std::vector<std::string> gone;
    for (const std::string& id : liveOffers_) {
      const Expected<bool> alive = shared_->Refresh(id, OfferTTL);
      noteLobby(alive.Err);
      if (!alive.ok()) break;
      if (!alive.Value) gone.push_back(id);
    }
    for (const std::string& id : gone) std::erase(liveOffers_, id);
    if (!gone.empty()) {
      asio::post(*context_, [this, gone] {
        std::lock_guard lock(RoomMutex);
        if (offerState_ != OfferState::Offered || Waiting.empty()) return;
        for (const std::string& id : gone) {
          if (id != offerID_) continue;
          claimed_[id] = Claimed{Waiting.front(), std::chrono::steady_clock::now()};
          Waiting.erase(Waiting.begin());
          offerState_ = OfferState::Local;
        }
      });
    }
  }
  asio::post(*context_, [this] { expireClaimed(); });
}

void Server::expireClaimed() {
  // A node that claimed a player here and never came for it (it died, or its
  // player left first): the player waits here again, without a second WAITING.
  After after;
  {
    std::lock_guard lock(RoomMutex);
    const auto now = std::chrono::steady_clock::now();
    std::vector<Arrival> back;
    std::erase_if(claimed_, [&](const auto& entry) {
      if (now - entry.second.Since < ClaimedGrace) return false;
      back.push_back(Arrival{entry.second.Who, true});
      return true;
    });
    for (Arrival& a : back) arrive(std::move(a), true, after);
    // A player who waited while the lobby was down is offered once it is back.
    if (lobbyUp_.load() && !Waiting.empty() && offerState_ == OfferState::Local) {
      ask(Waiting.front(), after);
    }
  }
  for (auto& f : after) f();
}

void Server::withdrawQuietly(const std::string& id) {
  postLobby([this, id] {
    const Expected<bool> r = shared_->Withdraw(id);
    noteLobby(r.Err);
    std::erase(liveOffers_, id);
  });
}

void Server::askLater(std::shared_ptr<Player> waiter) {
  auto timer = std::make_shared<asio::steady_timer>(*context_, OfferAfter);
  timer->async_wait([this, timer, waiter](const asio::error_code& ec) {
    if (ec) return;
    After after;
    {
      std::lock_guard lock(RoomMutex);
      ask(waiter, after);
    }
    for (auto& f : after) f();
  });
}

void Server::ask(const std::shared_ptr<Player>& waiter, After& after) {
  // With RoomMutex held. The player still waiting alone here is offered to the
  // other nodes, unless one of them offers a player already: then that one is
  // claimed, and this player is relayed to it.
  if (draining_ || !lobbyUp_.load() || Waiting.empty() || Waiting.front() != waiter ||
      offerState_ != OfferState::Local) {
    return;
  }
  offerState_ = OfferState::Asking;
  offerID_ = Node + "/" + std::to_string(++offerCount_) + "-" + [this] {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(offerRandom_()));
    return std::string(hex);
  }();
  const std::string id = offerID_;
  (void)after;
  postLobby([this, id, waiter] {
    const Expected<std::optional<LobbyOffer>> got =
        shared_->ClaimOrOffer(Node + "/", id, relayAdvertised_, OfferTTL);
    noteLobby(got.Err);
    if (got.ok() && !got.Value) liveOffers_.push_back(id);
    asio::post(*context_, [this, id, waiter, got] {
      After after;
      {
        std::lock_guard lock(RoomMutex);
        const bool still = !Waiting.empty() && Waiting.front() == waiter &&
                           offerState_ == OfferState::Asking && offerID_ == id;
        if (offerState_ == OfferState::Asking && offerID_ == id) offerState_ = OfferState::Local;
        if (!still) {
          // The player went meanwhile (drained, or paired through the relay):
          // an offer made for it is taken back.
          if (got.ok() && !got.Value) withdrawQuietly(id);
        } else if (got.ok() && got.Value) {
          Waiting.erase(Waiting.begin());
          const LobbyOffer offer = *got.Value;
          after.push_back([this, waiter, offer] {
            asio::co_spawn(asio::make_strand(*context_),
                           relayTo(waiter, offer.ID, offer.RelayAddress, true), failLoudly);
          });
        } else if (got.ok()) {
          offerState_ = OfferState::Offered;
        }
        resolvePending(after);
      }
      for (auto& f : after) f();
    });
  });
}

asio::awaitable<void> Server::relayAcceptLoop() {
  // On the accept thread, like the main listener's loop.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    asio::ip::tcp::endpoint peer;
    auto [ec, conn] = co_await relayListener_->async_accept(*context_, peer, asTuple);
    if (!relayListener_->is_open()) co_return;
    if (ec) {
      pause.expires_after(100ms);
      co_await pause.async_wait(asTuple);
      continue;
    }
    // Other nodes open one relay connection per claim, each named at once, so
    // a crowd of connections that have not named an offer is not the fleet.
    if (pendingRelays_.load() >= MaxPendingRelays) {
      asio::error_code ignored;
      conn.close(ignored);
      ++relaysRefused_;
      const auto now = std::chrono::steady_clock::now();
      if (relaysReported_ == std::chrono::steady_clock::time_point{} ||
          now - relaysReported_ >= std::chrono::minutes(1)) {
        print("[!] relay listener: " + std::to_string(relaysRefused_) +
              " connections closed over the cap of " + std::to_string(MaxPendingRelays) +
              " that have not named an offer (is the relay port reachable from outside the "
              "fleet?)\n");
        relaysRefused_ = 0;
        relaysReported_ = now;
      }
      continue;
    }
    pendingRelays_.fetch_add(1);
    asio::co_spawn(asio::make_strand(*context_), handleRelayed(std::move(conn), peer), failLoudly);
  }
}

asio::awaitable<void> Server::handleRelayed(asio::ip::tcp::socket conn,
                                            asio::ip::tcp::endpoint peer) {
  // 1. The first line names the offer: "RELAY <offer ID> <player name>". It
  // must come quickly; anything else is closed without a word.
  // Pending until the line is in (or the connection gone): counted against
  // MaxPendingRelays by the accept loop, given back here however this ends.
  struct Pending {
    std::atomic<int>& count;
    bool done = false;
    void end() {
      if (!done) count.fetch_sub(1);
      done = true;
    }
    ~Pending() { end(); }
  } pending{pendingRelays_};
  asio::error_code ec;
  conn.set_option(asio::ip::tcp::no_delay(true), ec);
  conn.non_blocking(true, ec);
  asio::steady_timer deadline(co_await asio::this_coro::executor, RelayLineTimeout);
  auto lineRead = std::make_shared<bool>(false);
  deadline.async_wait([&conn, lineRead](const asio::error_code& ec) {
    asio::error_code ignored;
    if (!ec && !*lineRead) conn.cancel(ignored);
  });
  LineReader reader(LineReader::Leave::TheRestInTheConnection);
  const std::optional<std::string> line = co_await reader.readLine(conn);
  *lineRead = true;
  deadline.cancel();
  pending.end();
  std::string_view rest = line ? std::string_view(*line) : std::string_view();
  auto word = [&rest] {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view w = rest.substr(0, end);
    rest.remove_prefix(end);
    return w;
  };
  const std::string_view relayWord = word();
  const std::string id(word());
  const std::string name(word());
  if (relayWord != RelayWord || !isPlainField(id) || !isPlainField(name) ||
      !TrimSpace(rest).empty()) {
    closeQuietly(conn);
    co_return;
  }

  // 2. Only a live offer of this node is taken: the one the waiting player has
  // (an offer being made or taken back counts, since the other node may have
  // claimed it in between), or one claimed and not yet come for.
  After after;
  {
    std::lock_guard lock(RoomMutex);
    std::shared_ptr<Player> waiter;
    if (!draining_ && !Waiting.empty() && offerID_ == id && offerState_ != OfferState::Local) {
      waiter = Waiting.front();
      Waiting.erase(Waiting.begin());
    } else if (auto it = claimed_.find(id); !draining_ && it != claimed_.end()) {
      waiter = it->second.Who;
      claimed_.erase(it);
    }
    // Nobody is paired with a ghost here either: the other node's newcomer
    // then finds no answer and waits on its own node.
    if (waiter && hasEnded(waiter->Conn)) {
      closeQuietly(waiter->Conn);
      if (offerState_ == OfferState::Offered) offerState_ = OfferState::Local;
      waiter.reset();
    }
    if (!waiter) {
      closeQuietly(conn);
      co_return;
    }
    if (offerState_ == OfferState::Offered) offerState_ = OfferState::Local;
    print("[+] " + name + " relayed by " + endpointText(peer) + "\n");
    auto relayed = std::make_shared<Player>(Player{name, std::move(conn)});
    startRoom(relayed, waiter, after);
  }
  for (auto& f : after) f();
}

asio::awaitable<void> Server::relayTo(std::shared_ptr<Player> player, std::string offerID,
                                      std::string relayAddress, bool toldWaiting) {
  auto executor = co_await asio::this_coro::executor;
  // Back into this node's lobby when the other node cannot take the player:
  // refused, gone, or its offer already void.
  auto waitHere = [this, player, toldWaiting] {
    After after;
    {
      std::lock_guard lock(RoomMutex);
      arrive(Arrival{player, toldWaiting}, false, after);
    }
    for (auto& f : after) f();
  };

  // 0. A player who left meanwhile is not relayed (its partner would be paired
  // with a ghost): the offer is put back as it was, for another node to take.
  if (hasEnded(player->Conn)) {
    closeQuietly(player->Conn);
    postLobby([this, offerID, relayAddress] {
      noteLobby(shared_->Offer(offerID, relayAddress, OfferTTL));
    });
    co_return;
  }

  // A claim whose relay cannot be reached says so, once, on the console: the
  // other node has gone, or its relay address is not one this node can dial.
  auto unreachable = [this, &player, &offerID, &relayAddress](const std::string& why) {
    print("[!] relay " + relayAddress + " of offer " + offerID + " unreachable (" + why + "): " +
          player->ID + " waits here\n");
  };

  // 1. Connect, within RelayTimeout. Relay addresses are numeric: each node
  // advertises the address its relay listener is bound to.
  const Expected<HostPort> hp = SplitHostPort(relayAddress);
  asio::error_code ec;
  const asio::ip::address address =
      hp.ok() ? asio::ip::make_address(hp.Value.Host, ec) : asio::ip::address();
  if (!hp.ok() || ec) {
    unreachable("not a numeric address");
    waitHere();
    co_return;
  }
  asio::ip::tcp::socket relay(executor);
  asio::steady_timer deadline(executor, RelayTimeout);
  auto settled = std::make_shared<bool>(false);
  deadline.async_wait([&relay, settled](const asio::error_code& ec) {
    asio::error_code ignored;
    if (!ec && !*settled) relay.cancel(ignored);
  });
  auto [connectError] =
      co_await relay.async_connect(asio::ip::tcp::endpoint(address, hp.Value.Port), asTuple);
  if (connectError) {
    *settled = true;
    deadline.cancel();
    unreachable(connectError == asio::error::operation_aborted ? "no answer within 2 s"
                                                                 : connectError.message());
    waitHere();
    co_return;
  }
  relay.set_option(asio::ip::tcp::no_delay(true), ec);
  writeNow(relay, RelayLine(offerID, player->ID));

  // 2. The other node answers with the player's MATCHED line, or closes at once
  // when the offer is void.
  Bytes buffer;
  auto [firstError, firstBytes] = co_await relay.async_read_some(asio::buffer(buffer), asTuple);
  *settled = true;
  deadline.cancel();
  if (firstError || firstBytes == 0) {
    closeQuietly(relay);
    waitHere();
    co_return;
  }
  print("  " + player->ID + " plays on " + relayAddress + " (offer " + offerID + ")\n");
  // From here the player's game is in play on the other node: a drain of this
  // node waits for it.
  relayedOut_.fetch_add(1);
  struct Playing {
    std::atomic<int>& count;
    ~Playing() { count.fetch_sub(1); }
  } playing{relayedOut_};

  // 3. Copy both ways until either side ends; an end is passed on as an end.
  auto toPlayer = std::make_shared<Bytes>(buffer);
  auto toRoom = std::make_shared<Bytes>();
  auto relayConn = std::make_shared<asio::ip::tcp::socket>(std::move(relay));
  asio::co_spawn(executor, pumpPlayer(player, relayConn, toRoom), failLoudly);
  co_await pumpBytes(*relayConn, player->Conn, *toPlayer, firstBytes);
  // The room has ended (its node closed the relay): the player's connection
  // closes as it would on that node.
  closeQuietly(player->Conn);
  closeQuietly(*relayConn);
}

asio::awaitable<void> Server::lobbyLoop() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    lobbyTick();
    tick.expires_after(RefreshEvery);
    auto [ec] = co_await tick.async_wait(asTuple);
    if (ec) co_return;
  }
}

}  // namespace chess
