// The fleet link (see fleet_link.h), and the server's side of it: opening it
// at start, and the relay listener's accept loop.
#include "server/fleet_link.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "server/acceptor.h"
#include "server/async.h"
#include "server/line_reader.h"
#include "server/listen.h"
#include "server/server.h"
#include "server/shared_lobby.h"
#include "server/splice.h"

namespace chess {

namespace {

using namespace std::chrono_literals;

// How long one Redis call may take before the lobby counts as unreachable.
constexpr auto RedisTimeout = 250ms;
// An offer's time to live; pairing's tick renews it every second.
constexpr auto OfferTTL = 3s;
// How long a relay connection may take to connect and to have its first answer.
constexpr auto RelayTimeout = 2s;
constexpr std::size_t MaxRelayField = 96;

// A player of this node on its way to a room on another node, or playing
// there: a drain of this node waits for it, from the moment pairing lets it
// go to the relay until the relay ends or hands it back.
struct Relaying {
  std::atomic<int>& count;
  explicit Relaying(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
  Relaying(const Relaying&) = delete;
  Relaying& operator=(const Relaying&) = delete;
  ~Relaying() { count.fetch_sub(1); }
};

}  // namespace

bool IsPlainName(std::string_view s, std::size_t maxBytes, bool slash) {
  if (s.empty() || s.size() > maxBytes) return false;
  return std::all_of(s.begin(), s.end(), [slash](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || (slash && c == '/');
  });
}

FleetLink::FleetLink(std::string node, HostPort lobby, LobbyCredentials credentials,
                     std::string relayAddress, std::chrono::milliseconds relayLineTimeout,
                     Hooks hooks)
    : node_(std::move(node)),
      relayAddress_(std::move(relayAddress)),
      relayLineTimeout_(relayLineTimeout),
      hooks_(std::move(hooks)),
      store_(std::make_unique<SharedLobby>(lobby.Host, lobby.Port, RedisTimeout,
                                           std::move(credentials))),
      copier_(std::make_unique<RelayCopier>()) {}

FleetLink::~FleetLink() {
  Stop();
}

void FleetLink::Start() {
  // The Redis thread must not run out of work between calls.
  redisThread_ = std::thread([this] {
    auto work = asio::make_work_guard(redis_);
    redis_.run();
  });
}

void FleetLink::Stop() {
  if (!redisThread_.joinable()) return;
  asio::post(redis_, [this] {
    for (const std::string& id : liveOffers_) {
      if (store_->Withdraw(id).Err) break;
    }
    liveOffers_.clear();
    redis_.stop();
  });
  redisThread_.join();
}

void FleetLink::Carry(LobbyCall call) {
  asio::post(redis_, [this, call = std::move(call)] { hooks_.Answered(carryOut(call)); });
}

LobbyAnswer FleetLink::carryOut(const LobbyCall& call) {
  LobbyAnswer answer{call, std::nullopt, std::nullopt, false, {}};
  const std::string own = node_ + "/";
  switch (call.Verb) {
    case LobbyVerb::ClaimOrOffer: {
      auto got = store_->ClaimOrOffer(own, call.OfferID, relayAddress_, OfferTTL);
      answer.Err = got.Err;
      answer.Taken = got.Value;
      if (got.ok() && !got.Value) liveOffers_.push_back(call.OfferID);
      break;
    }
    case LobbyVerb::Claim: {
      auto got = store_->Claim(own);
      answer.Err = got.Err;
      answer.Taken = got.Value;
      break;
    }
    case LobbyVerb::Withdraw: {
      const Expected<bool> r = store_->Withdraw(call.OfferID);
      answer.Err = r.Err;
      answer.Removed = r.ok() && r.Value;
      // No longer renewed either way: one that could not be taken back
      // expires on its own.
      std::erase(liveOffers_, call.OfferID);
      break;
    }
    case LobbyVerb::Offer:
      answer.Err = store_->Offer(call.OfferID, call.RelayAddress, OfferTTL);
      break;
    case LobbyVerb::Ping:
      answer.Err = store_->Ping();
      break;
    case LobbyVerb::Refresh:
      // An offer found gone was claimed: its relay comes, or the player returns.
      for (const std::string& id : liveOffers_) {
        const Expected<bool> alive = store_->Refresh(id, OfferTTL);
        answer.Err = alive.Err;
        if (!alive.ok()) break;
        if (!alive.Value) answer.Gone.push_back(id);
      }
      for (const std::string& id : answer.Gone) std::erase(liveOffers_, id);
      break;
  }
  return answer;
}

asio::awaitable<void> FleetLink::RelayIn(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer,
                                         PendingRelay pending) {
  // Pending until the line is in (or the connection gone): counted against the
  // cap by the acceptor, given back here however this ends.
  asio::error_code ec;
  conn.set_option(asio::ip::tcp::no_delay(true), ec);
  conn.non_blocking(true, ec);
  Deadline deadline(co_await asio::this_coro::executor, relayLineTimeout_);
  deadline.watch(conn);
  LineReader reader;
  const std::optional<std::string> line = co_await reader.readLine(conn);
  deadline.settle();
  pending.end();
  const std::optional<RelayRequest> asked =
      line ? ParseRelayLine(*line) : std::optional<RelayRequest>();
  if (!asked || !IsPlainName(asked->OfferID, MaxRelayField, true) ||
      !IsPlainName(asked->Player, MaxRelayField, true)) {
    closeQuietly(conn);
    co_return;
  }
  // A node that may host the room says how many it hosts (older ones do not).
  std::string id(asked->OfferID);
  std::string name(asked->Player);
  const std::optional<std::size_t> theirRooms = asked->Rooms;
  // Pairing decides whether the offer is live; the relay connection is the
  // relayed player's socket from here.
  auto relayed = std::make_shared<Player>(Player{name, std::move(conn)});
  hooks_.ToPairing(RelayAsked{0, std::move(name), std::move(id), endpointText(peer), theirRooms},
                   std::move(relayed), nullptr);
}

asio::awaitable<void> FleetLink::RelayBack(std::shared_ptr<Player> player,
                                           std::shared_ptr<Player> relayed, std::string offerID,
                                           std::string peer) {
  const Relaying relaying{relayedOut_};
  writeNow(relayed->Conn, RelayLine(offerID, player->ID));
  hooks_.Print("  " + player->ID + " plays on " + peer + " (offer " + offerID + ")\n");
  co_await carry(std::move(player),
                 std::make_shared<asio::ip::tcp::socket>(std::move(relayed->Conn)));
}

asio::awaitable<void> FleetLink::carry(std::shared_ptr<Player> player,
                                       std::shared_ptr<asio::ip::tcp::socket> relay) {
  // Copy both ways until either side ends; an end is passed on as an end. The
  // copier's thread takes both sockets, and the player counts as relayed out
  // until it has ended the pair.
  relayedOut_.fetch_add(1);
  asio::error_code released;
  const int nearFd = player->Conn.release(released);
  const int farFd = relay->release(released);
  copier_->Copy(nearFd, farFd, "", [this] { relayedOut_.fetch_sub(1); });
  co_return;
}

asio::awaitable<void> FleetLink::RelayOut(std::shared_ptr<Player> player, LobbyOffer offer,
                                          bool toldWaiting, bool mayHost) {
  const Relaying relaying{relayedOut_};
  auto executor = co_await asio::this_coro::executor;
  // Back into pairing when the other node cannot take the player: refused or
  // gone (said once, with `why`), or its offer already void.
  auto waitHere = [this, &player, &offer, toldWaiting](std::string why) {
    hooks_.ToPairing(RelayFailed{0, player->ID, toldWaiting, offer, std::move(why)}, player,
                     nullptr);
  };

  // 1. Connect, within RelayTimeout. Relay addresses are numeric: each node
  // advertises the address its relay listener is bound to.
  const Expected<HostPort> hp = SplitHostPort(offer.RelayAddress);
  asio::error_code ec;
  const asio::ip::address address =
      hp.ok() ? asio::ip::make_address(hp.Value.Host, ec) : asio::ip::address();
  if (!hp.ok() || ec) {
    waitHere("not a numeric address");
    co_return;
  }
  auto relay = std::make_shared<asio::ip::tcp::socket>(executor);
  Deadline deadline(executor, RelayTimeout);
  deadline.watch(*relay);
  auto [connectError] =
      co_await relay->async_connect(asio::ip::tcp::endpoint(address, hp.Value.Port), asTuple);
  if (connectError) {
    deadline.settle();
    waitHere(connectError == asio::error::operation_aborted ? "no answer within 2 s"
                                                            : connectError.message());
    co_return;
  }
  relay->set_option(asio::ip::tcp::no_delay(true), ec);
  relay->non_blocking(true, ec);
  writeNow(*relay,
           RelayLine(offer.ID, player->ID,
                     mayHost ? std::optional<std::size_t>(hooks_.RoomsHere()) : std::nullopt));

  // 2. The other node answers with the first line of the player's room (its
  // MATCHED line), or names its own player when this node is to host, or
  // closes at once when the offer is void. Only that line is taken: what
  // follows stays in the connection for whoever reads it next.
  LineReader reader;
  const std::optional<std::string> first = co_await reader.readLine(*relay);
  deadline.settle();
  if (!first) {
    closeQuietly(*relay);
    waitHere("");
    co_return;
  }
  if (first->starts_with(std::string(RelayWord) + " ")) {
    // "RELAY <offer ID> <name>": the room is this node's to host.
    const std::string_view rest = std::string_view(*first).substr(RelayWord.size() + 1);
    const std::size_t space = rest.find(' ');
    const std::string_view id = rest.substr(0, space);
    const std::string_view name =
        space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (id != offer.ID || !IsPlainName(name, MaxRelayField, true)) {
      closeQuietly(*relay);
      waitHere("");
      co_return;
    }
    auto partner = std::make_shared<Player>(Player{std::string(name), std::move(*relay)});
    hooks_.ToPairing(HostHere{0, player->ID, 0, std::string(name), offer.RelayAddress}, player,
                     std::move(partner));
    co_return;
  }
  hooks_.Print("  " + player->ID + " plays on " + offer.RelayAddress + " (offer " + offer.ID +
               ")\n");
  writeNow(player->Conn, *first + "\n");
  // 3. The game is in play there.
  co_await carry(std::move(player), std::move(relay));
}

std::optional<Error> Server::openLobby() {
  const Expected<HostPort> lobby = SplitHostPort(options_.Lobby);
  if (!lobby.ok()) {
    return Error{"invalid lobby address " + options_.Lobby + ": " + lobby.Err->Message};
  }
  const Expected<asio::ip::tcp::endpoint> relay = acceptor_->OpenRelay(options_.RelayAddress);
  if (!relay.ok()) {
    return Error{"failed to listen on " + options_.RelayAddress + ": " + relay.Err->Message};
  }
  // Advertised as the address the listener is bound to: a host name is looked
  // up here, once (the other nodes dial numeric addresses only), and what it
  // named shows in the banner.
  const asio::ip::tcp::endpoint& bound = relay.Value;
  if (bound.address().is_unspecified()) {
    return Error{"--relay " + options_.RelayAddress +
                 " names no single address the other nodes can dial"};
  }
  const std::string advertised = endpointText(bound);
  relayShown_ = advertised;
  const Expected<HostPort> own = SplitHostPort(options_.RelayAddress, EmptyPort::Any);
  asio::error_code notLiteral;
  (void)asio::ip::make_address(own.Value.Host, notLiteral);
  if (notLiteral) relayShown_ += " (" + own.Value.Host + ")";
  fleet_ = std::make_unique<FleetLink>(
      options_.Node, lobby.Value, LobbyCredentials{options_.LobbyUser, options_.LobbyPassword},
      advertised, options_.RelayLineTimeout,
      FleetLink::Hooks{[this](std::string_view line) { print(line); },
                       [this](LobbyAnswer answer) {
                         metrics_.RedisUp.store(answer.Err ? 0 : 1, std::memory_order_relaxed);
                         toPairing(std::move(answer));
                       },
                       [this](PairingEvent event, std::shared_ptr<Player> player,
                              std::shared_ptr<Player> partner) {
                         toPairing(std::move(event), std::move(player), std::move(partner));
                       },
                       [this] {
                         std::lock_guard lock(RoomMutex);
                         return Rooms.size();
                       }});
  return std::nullopt;
}

}  // namespace chess
