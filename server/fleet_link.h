// The fleet link: what joins this node to the other nodes of a fleet that
// share a lobby. Three pieces:
// - the Redis thread, which alone speaks to the offer store (SharedLobby) and
//   carries out the pairing machine's LobbyCalls, one at a time, in order;
// - the relay out, which seats a player of this node in a room of another
//   node: it dials that node's relay listener, names the offer it claimed, and
//   from then on copies bytes both ways;
// - the relay in, which takes another node's relay connection: its first line
//   names one of this node's offers, and the pairing machine decides.
//
// Thread rule: Carry may be called from any thread; each answer is handed to
// Hooks::Answered on the Redis thread. RelayOut and RelayIn are coroutines for
// the pool, each on a strand of its own; what they learn goes to
// Hooks::ToPairing from their thread. Start and Stop are called once each, by
// the thread that runs the server. The counters may be read from any thread.
//
// A room whose players arrived at different nodes lives where the player who
// waited is. On that node the relayed connection is an ordinary player's socket
// in an ordinary room; the player sees exactly the lines a player of that node
// sees.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/address.h"
#include "server/pairing.h"
#include "server/shared_lobby.h"  // LobbyCredentials

namespace chess {

class PendingRelay;
struct Player;
class SharedLobby;
class RelayCopier;

// Whether a name that travels between nodes (a node name, an offer ID, a
// player's name) is 1 to `maxBytes` plain characters: letters, digits, '.',
// '_' and '-', and '/' where `slash` allows it. Such names go into console
// lines and into the MATCHED line, whose fields clients split at blanks.
bool IsPlainName(std::string_view s, std::size_t maxBytes, bool slash = false);

class FleetLink {
 public:
  struct Hooks {
    std::function<void(std::string_view)> Print;  // one whole console line
    std::function<void(LobbyAnswer)> Answered;    // on the Redis thread
    // An event that brings players into pairing (RelayAsked, RelayFailed,
    // HostHere: `partner` only there); their keys are the caller's to give.
    std::function<void(PairingEvent, std::shared_ptr<Player> player,
                       std::shared_ptr<Player> partner)>
        ToPairing;
    std::function<std::size_t()> RoomsHere;  // how many rooms this node hosts now
  };

  // `node`: this node's name (its own offers begin "<node>/"); `credentials`:
  // who it is to the lobby's Redis. `relayAddress`:
  // the numeric address this node's relay listener is bound to, which its
  // offers name. Nothing is connected until Start.
  FleetLink(std::string node, HostPort lobby, LobbyCredentials credentials,
            std::string relayAddress, std::chrono::milliseconds relayLineTimeout, Hooks hooks);
  ~FleetLink();
  FleetLink(const FleetLink&) = delete;
  FleetLink& operator=(const FleetLink&) = delete;

  void Start();
  // Takes this node's offers back at once (rather than after their time to
  // live: no other node claims a player who is no longer here), then ends the
  // Redis thread.
  void Stop();
  void Carry(LobbyCall call);

  // Seats `player` in the room of `offer` on its node: "RELAY <offer ID>
  // <name>" (with `mayHost`, followed by how many rooms this node hosts). That
  // node answers with the room's first lines, and the bytes are copied both
  // ways from then on; or, when this node is to host, with "RELAY <offer ID>
  // <its player's name>", and both players go back to pairing as HostHere.
  // When that node cannot take the player (unreachable, or its offer void),
  // the player goes back to pairing as RelayFailed.
  asio::awaitable<void> RelayOut(std::shared_ptr<Player> player, LobbyOffer offer, bool toldWaiting,
                                 bool mayHost);
  // Reads the first line of a relay connection, "RELAY <offer ID> <player
  // name> [<rooms>]", within the relay line timeout, and hands a well-formed
  // one to pairing as RelayAsked; anything else is closed without a word.
  // `pending` counts the connection against the acceptor's cap until its line
  // is in.
  asio::awaitable<void> RelayIn(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer,
                                PendingRelay pending);
  // Seats this node's `player` in the relaying node's room over `relayed`'s
  // connection: names the player to it, then copies the bytes both ways.
  asio::awaitable<void> RelayBack(std::shared_ptr<Player> player, std::shared_ptr<Player> relayed,
                                  std::string offerID, std::string peer);

  // This node's players on their way to, or playing in, a room on another
  // node (a drain waits for them as for its own rooms).
  int RelayedOut() const { return relayedOut_.load(); }

 private:
  LobbyAnswer carryOut(const LobbyCall& call);  // on the Redis thread
  // Hands a player of this node and its relay connection to the copier, which
  // copies both ways until either side ends.
  asio::awaitable<void> carry(std::shared_ptr<Player> player,
                              std::shared_ptr<asio::ip::tcp::socket> relay);

  const std::string node_;
  const std::string relayAddress_;
  const std::chrono::milliseconds relayLineTimeout_;
  const Hooks hooks_;
  std::unique_ptr<SharedLobby> store_;   // Redis thread only
  std::vector<std::string> liveOffers_;  // this node's offers in the store; Redis thread only
  asio::io_context redis_{1};
  std::thread redisThread_;
  std::atomic<int> relayedOut_{0};
  // The relayed players' bytes (splice.h); gone before the counter it lowers.
  std::unique_ptr<RelayCopier> copier_;
};

}  // namespace chess
