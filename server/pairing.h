// Pairing: who waits, who is paired with whom, and what a fleet node asks the
// shared lobby, as one state machine that takes events and returns actions.
//
// Thread rule: a Pairing is used by one thread at a time (the test that drives
// it, or the server's pairing strand). It takes no lock, does no I/O and reads
// no clock: every event says what happened and when, and the caller carries
// out the actions in the order given (sockets, Redis and timers are the
// caller's). Private to server/.
//
// Players are named by a PlayerKey the caller chooses; the caller keeps the
// player behind each key from the event that brings it in (Arrived,
// RelayAsked, RelayFailed) until an action lets it go (StartRoom, Close,
// Relay). The one thing the machine asks about a player is whether its
// connection has ended (HasEnded), at the moments it would pair it.
//
// The rules it keeps:
// - Local first: a newcomer is paired with the player waiting here (as
//   White), and at most one player waits here.
// - Nobody is paired with a ghost: a newcomer whose connection has ended is
//   dropped and whoever waits keeps waiting; a waiting player whose connection
//   has ended is dropped, its offer taken back, and the newcomer takes its
//   place.
// - With a shared lobby: a newcomer who finds nobody here claims the oldest
//   offer of another node and is relayed there; the player who waits alone
//   here is offered (after OfferAfter), in the same atomic step that claims
//   another node's offer if one exists. A newcomer here takes back the offer
//   of the player waiting here before pairing with it; if another node claimed
//   it first, that node's relay is awaited for ClaimedGrace, then the player
//   waits here again. While an offer is being made or taken back, newcomers
//   are held and come back once it is settled, in order.
// - Redis failing is one console line, and pairing goes on locally; one line
//   again when it answers. While it is down it is tried every PingEvery.
// - Rooms of two nodes spread: the claiming node says how many rooms it hosts,
//   and the node of the offer sends its player there when it hosts more (or
//   is draining), hosts when it hosts fewer, and takes turns on a tie.
// - Drain pairs nobody here: whoever is held is let go; the waiting player,
//   while the lobby is up, is first offered to the other nodes for a moment
//   (DrainOffer), and let go only if nobody claims it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace chess {

using PlayerKey = std::uint64_t;
using PairingClock = std::chrono::steady_clock;

// An offer of a player waiting on another node: its ID (also the token that
// node's relay listener takes) and where that relay listens.
struct LobbyOffer {
  std::string ID;
  std::string RelayAddress;
};

// What the machine knows of the place it runs. Lobby empty: no shared lobby,
// and then the machine never asks anything of Redis.
struct PairingConfig {
  std::string Node;   // offer IDs are "<node>/<n>-<16 hex digits>"
  std::string Lobby;  // the Redis address as the operator gave it, for the console
  std::chrono::milliseconds OfferAfter{0};
  // The unguessable part of offer IDs (the relay takes them as tokens).
  std::function<std::uint64_t()> Random;
  // Whether a player's connection has ended (the ghost check).
  std::function<bool(PlayerKey)> HasEnded;
  // How many rooms this node hosts now (where a room of two nodes lives).
  std::function<std::size_t()> RoomsHere;
  // How long a drain offers its waiting player to the other nodes.
  std::chrono::milliseconds DrainOffer = std::chrono::seconds(1);
};

// Events in.

// A player said HELLO (after the pairing grace).
struct Arrived {
  PlayerKey Who;
  std::string Name;
};
// The OfferAfter wait of a player who waits alone is over.
struct OfferDue {
  PlayerKey Who;
};
// Another node's relay connection named one of this node's offers; `Who` is
// the relayed player (its connection is the relay connection).
struct RelayAsked {
  PlayerKey Who;
  std::string Name;
  std::string OfferID;
  std::string Peer;  // the relaying node's address, for the console
  // How many rooms the relaying node hosts, when it offers to host this one.
  std::optional<std::size_t> TheirRooms;
};
// The node of a claimed offer sent its player here instead (it hosts more
// rooms): `Who` is this node's newcomer back from its relay, `Partner` the
// other node's player, whose connection is the relay connection.
struct HostHere {
  PlayerKey Who;
  std::string Name;
  PlayerKey Partner;
  std::string PartnerName;
  std::string Peer;
};
// A relay to another node could not seat the player; it is back here.
// `Why` is empty when the other node merely refused (its offer was void).
struct RelayFailed {
  PlayerKey Who;
  std::string Name;
  bool ToldWaiting = false;
  LobbyOffer Offer;
  std::string Why;
};
// The Redis calls the machine asks for (LobbyCall) and their answers.
enum class LobbyVerb {
  ClaimOrOffer,  // claim another node's oldest offer, or else offer OfferID
  Claim,         // claim another node's oldest offer, for the newcomer Who
  Withdraw,      // take OfferID back
  Offer,         // put OfferID back (a claimed player who left before its relay)
  Ping,          // is the lobby there?
  Refresh,       // renew this node's offers
};
struct LobbyCall {
  LobbyVerb Verb;
  std::string OfferID;       // ClaimOrOffer, Withdraw, Offer
  PlayerKey Who = 0;         // Claim
  std::string RelayAddress;  // Offer: the address the offer names
};
struct LobbyAnswer {
  LobbyCall Call;                   // what was asked
  std::optional<Error> Err;         // set when Redis could not be reached
  std::optional<LobbyOffer> Taken;  // ClaimOrOffer, Claim: the offer claimed
  bool Removed = false;             // Withdraw: this call took the offer back
  std::vector<std::string> Gone;    // Refresh: offers found gone (claimed)
};
// Once a second while a shared lobby is in use.
struct Tick {};
// The operator's drain, and the end of the second in which its waiting player
// is offered to the other nodes.
struct Drain {};
struct DrainDue {};

using PairingEvent = std::variant<Arrived, OfferDue, RelayAsked, HostHere, RelayFailed, LobbyAnswer,
                                  Tick, Drain, DrainDue>;

// Actions out.

struct SendWaiting {
  PlayerKey Who;
};
// The room is made and told (MATCHED, the first board), then played.
struct StartRoom {
  PlayerKey White;  // the newcomer
  PlayerKey Black;  // the player who waited
};
struct ClosePlayer {
  PlayerKey Who;
};
struct PrintLine {
  std::string Line;  // one whole console line, with its line feed
};
// Deliver OfferDue{Who} after `After`.
struct ScheduleOffer {
  PlayerKey Who;
  std::chrono::milliseconds After;
};
// Seat the player in the room of the other node's offer, through its relay.
// With MayHost, the other node is told how many rooms this node hosts, and
// sends its player here instead (HostHere) when it hosts more.
struct RelayTo {
  PlayerKey Who;
  std::string Name;
  LobbyOffer Offer;
  bool ToldWaiting = false;
  bool MayHost = false;
};
// Seat the waiting player `Who` in the room of the relaying node, over its
// relay connection `Via`: tell that node the player's name, then copy bytes
// both ways.
struct RelayBack {
  PlayerKey Who;
  std::string Name;
  PlayerKey Via;
  std::string OfferID;
  std::string Peer;  // the relaying node's address, for the console
};
// Deliver DrainDue after `After`.
struct ScheduleDrainEnd {
  std::chrono::milliseconds After;
};

using PairingAction = std::variant<SendWaiting, StartRoom, ClosePlayer, PrintLine, ScheduleOffer,
                                   RelayTo, RelayBack, ScheduleDrainEnd, LobbyCall>;
using PairingActions = std::vector<PairingAction>;

// One action as one line of text ("start-room 2 1"), for tests and traces.
std::string DescribeAction(const PairingAction& action);

class Pairing {
 public:
  // How long a claimed player is kept for the claiming node's relay.
  static constexpr auto ClaimedGrace = std::chrono::seconds(2);
  // While the lobby is down, how often it is tried again.
  static constexpr auto PingEvery = std::chrono::seconds(2);

  explicit Pairing(PairingConfig config);

  // Takes one event that happened at `now`; returns what to do, in order.
  PairingActions Handle(const PairingEvent& event, PairingClock::time_point now);

  // How many players wait here (0 or 1), for the status report.
  std::size_t Waiting() const { return waiter_ ? 1 : 0; }
  // How many players pairing holds in any state (waiting, held, claimed, or
  // claiming): a drain is over only once this is 0.
  std::size_t Holding() const {
    return Waiting() + pending_.size() + claiming_.size() + claimed_.size();
  }

 private:
  struct Held {
    PlayerKey Key = 0;
    std::string Name;
  };
  struct Newcomer {
    Held Who;
    bool ToldWaiting = false;  // it has had its WAITING line
  };
  // The waiting player's offer: none, being made, made, being taken back.
  enum class Offer { Local, Asking, Offered, Withdrawing };
  // Whether Redis answered the last call.
  enum class LobbyState { Untried, Up, Down };
  struct Claimed {
    Held Who;
    PairingClock::time_point Since;
  };

  bool usesLobby() const { return !config_.Lobby.empty(); }
  bool ended(const Held& h) const { return config_.HasEnded && config_.HasEnded(h.Key); }
  void arrive(Newcomer a, bool mayClaim, PairingActions& out);
  void ask(PlayerKey who, PairingActions& out);
  void relay(Held who, const LobbyOffer& offer, bool toldWaiting, PairingActions& out);
  void resolvePending(PairingActions& out);
  void noteLobby(const std::optional<Error>& err, PairingActions& out);
  void answered(const LobbyAnswer& a, PairingClock::time_point now, PairingActions& out);
  void relayAsked(const RelayAsked& r, PairingActions& out);
  void tick(PairingClock::time_point now, PairingActions& out);
  void drain(PairingActions& out);
  void letGoOfWaiter(PairingActions& out);
  void hostHere(const HostHere& h, PairingActions& out);
  std::size_t roomsHere() const { return config_.RoomsHere ? config_.RoomsHere() : 0; }

  PairingConfig config_;
  std::optional<Held> waiter_;  // the one player waiting here
  bool waiterDue_ = false;      // it has waited OfferAfter (it may be offered)
  Offer offer_ = Offer::Local;  // the offer of waiter_ (or of the one just taken)
  std::string offerID_;
  std::vector<Newcomer> pending_;           // held while offer_ is Asking or Withdrawing
  std::map<PlayerKey, Newcomer> claiming_;  // newcomers whose Claim is in flight
  std::map<std::string, Claimed> claimed_;  // by offer ID
  std::uint64_t offerCount_ = 0;
  LobbyState lobby_ = LobbyState::Untried;
  std::optional<PairingClock::time_point> lastPing_;
  bool draining_ = false;
  bool hostTie_ = true;  // whether the next tie of rooms is hosted here
};

}  // namespace chess
