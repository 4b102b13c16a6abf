// The offer store of a fleet's shared lobby: the players each node offers to
// the others, kept in Redis so that every node sees the same list and exactly
// one node takes each offer.
//
// Thread rule: a SharedLobby is one connection, used by one thread at a time
// (the fleet link's Redis thread). Every call blocks at most Timeout; a failed
// call returns an error, and the connection is then remade by the next call.
//
// Layout. A sorted set chess:offers lists the offer IDs ("<node>/<n>-<token>"),
// scored by the time they were made, oldest first. Each offer also has a key
// chess:offer:<id> holding the address of the offering node's relay listener,
// with a time to live that its node renews while the player waits: a node that
// crashes stops renewing, so its offers vanish within that time and nobody is
// paired with a ghost. The set may still list an expired offer for a while;
// Claim skips and removes those.
//
// Ownership. Whoever deletes an offer's key owns its player: the claiming node
// (Claim deletes it atomically, inside one script) or the offering node taking
// the player back (Withdraw). Both ask Redis, so they can never both win.
//
// Credentials. With a password, every new connection authenticates first
// (AUTH, with a user name for a Redis 6 ACL user); a refused password fails the
// call like an unreachable lobby, and the next call tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "server/pairing.h"  // LobbyOffer

struct redisContext;

namespace chess {

// Who a node is to Redis: no password for a lobby without one; a user only
// with a password.
struct LobbyCredentials {
  std::string User;
  std::string Password;
};

class SharedLobby {
 public:
  // Nothing is connected until the first call.
  SharedLobby(std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
              LobbyCredentials credentials = {});
  ~SharedLobby();
  SharedLobby(const SharedLobby&) = delete;
  SharedLobby& operator=(const SharedLobby&) = delete;

  // Puts an offer in the lobby, alive for `ttl` unless renewed.
  std::optional<Error> Offer(const std::string& id, const std::string& relayAddress,
                             std::chrono::milliseconds ttl);
  // Renews an offer's time to live. False once the offer is gone (claimed, or
  // expired).
  Expected<bool> Refresh(const std::string& id, std::chrono::milliseconds ttl);
  // Takes an offer back. True when this call removed it (the caller owns the
  // player); false when another node had claimed it first or it expired.
  Expected<bool> Withdraw(const std::string& id);
  // Takes the oldest live offer, or nothing when there is none. An offer whose
  // ID starts with `ownPrefix` is left alone (a node never claims its own).
  Expected<std::optional<LobbyOffer>> Claim(const std::string& ownPrefix);
  // Claim, and when there is nothing to claim, Offer(id, relayAddress, ttl),
  // in one atomic step: the offer claimed, or nothing when this one was made.
  Expected<std::optional<LobbyOffer>> ClaimOrOffer(const std::string& ownPrefix,
                                                   const std::string& id,
                                                   const std::string& relayAddress,
                                                   std::chrono::milliseconds ttl);
  // Whether Redis answers (and reconnects if need be).
  std::optional<Error> Ping();
  // Whether the last call reached Redis.
  bool Connected() const { return context_ != nullptr; }

 private:
  std::optional<Error> connect();
  void disconnect();

  std::string host_;
  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
  LobbyCredentials credentials_;
  redisContext* context_ = nullptr;
};

}  // namespace chess
