// The pairing machine's rules (see pairing.h), step by step as the events come.
#include "server/pairing.h"

#include <cstdio>
#include <utility>

namespace chess {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

const char* verbName(LobbyVerb v) {
  switch (v) {
    case LobbyVerb::ClaimOrOffer:
      return "claim-or-offer";
    case LobbyVerb::Claim:
      return "claim";
    case LobbyVerb::Withdraw:
      return "withdraw";
    case LobbyVerb::Offer:
      return "offer";
    case LobbyVerb::Ping:
      return "ping";
    case LobbyVerb::Refresh:
      return "refresh";
  }
  return "?";
}

// A Redis call; `who` only for a newcomer's claim, `relay` only to put an
// offer back.
LobbyCall call(LobbyVerb verb, std::string offerID = "", PlayerKey who = 0,
               std::string relay = "") {
  return LobbyCall{verb, std::move(offerID), who, std::move(relay)};
}

}  // namespace

std::string DescribeAction(const PairingAction& action) {
  return std::visit(
      Overloaded{
          [](const SendWaiting& a) { return "send-waiting " + std::to_string(a.Who); },
          [](const StartRoom& a) {
            return "start-room " + std::to_string(a.White) + " " + std::to_string(a.Black);
          },
          [](const ClosePlayer& a) { return "close " + std::to_string(a.Who); },
          [](const PrintLine& a) {
            std::string line = a.Line;
            if (!line.empty() && line.back() == '\n') line.pop_back();
            return "print \"" + line + "\"";
          },
          [](const ScheduleOffer& a) {
            return "schedule-offer " + std::to_string(a.Who) + " " +
                   std::to_string(a.After.count()) + "ms";
          },
          [](const RelayTo& a) {
            return "relay " + std::to_string(a.Who) + " " + a.Offer.ID + "@" +
                   a.Offer.RelayAddress + (a.ToldWaiting ? " told" : "") +
                   (a.MayHost ? " may-host" : "");
          },
          [](const RelayBack& a) {
            return "relay-back " + std::to_string(a.Who) + " via " + std::to_string(a.Via) + " " +
                   a.OfferID;
          },
          [](const ScheduleDrainEnd& a) {
            return "schedule-drain-end " + std::to_string(a.After.count()) + "ms";
          },
          [](const LobbyCall& a) {
            // Appended piece by piece (g++ 12 warns falsely on a chain of +).
            std::string s = "lobby ";
            s += verbName(a.Verb);
            if (a.Verb == LobbyVerb::Claim) s.append(" ").append(std::to_string(a.Who));
            if (!a.OfferID.empty()) s.append(" ").append(a.OfferID);
            if (!a.RelayAddress.empty()) s.append("@").append(a.RelayAddress);
            return s;
          },
      },
      action);
}

Pairing::Pairing(PairingConfig config) : config_(std::move(config)) {}

PairingActions Pairing::Handle(const PairingEvent& event, PairingClock::time_point now) {
  PairingActions out;
  std::visit(Overloaded{
                 [&](const Arrived& e) {
                   arrive(Newcomer{Held{e.Who, e.Name}, false}, true, out);
                 },
                 [&](const OfferDue& e) {
                   if (!waiter_ || waiter_->Key != e.Who) return;
                   waiterDue_ = true;
                   ask(e.Who, out);
                 },
                 [&](const RelayAsked& e) { relayAsked(e, out); },
                 [&](const HostHere& e) { hostHere(e, out); },
                 [&](const RelayFailed& e) {
                   if (!e.Why.empty()) {
                     out.emplace_back(PrintLine{"[!] relay " + e.Offer.RelayAddress + " of offer " +
                                                e.Offer.ID + " unreachable (" + e.Why +
                                                "): " + e.Name + " waits here\n"});
                   }
                   arrive(Newcomer{Held{e.Who, e.Name}, e.ToldWaiting}, false, out);
                 },
                 [&](const LobbyAnswer& e) { answered(e, now, out); },
                 [&](const Tick&) { tick(now, out); },
                 [&](const Drain&) { drain(out); },
                 [&](const DrainDue&) { letGoOfWaiter(out); },
             },
             event);
  return out;
}

void Pairing::arrive(Newcomer a, bool mayClaim, PairingActions& out) {
  // 1. A draining node pairs nobody (this one connected just before).
  if (draining_) {
    out.emplace_back(ClosePlayer{a.Who.Key});
    return;
  }
  // 2. A newcomer who has already left is dropped, and whoever waits keeps
  // waiting: a stream of HELLO-then-close connections pairs with nobody.
  if (ended(a.Who)) {
    out.emplace_back(ClosePlayer{a.Who.Key});
    return;
  }
  // 3. While the waiting player's offer is being made or taken back, the
  // newcomer is held until that is settled.
  if (offer_ == Offer::Asking || offer_ == Offer::Withdrawing) {
    pending_.push_back(std::move(a));
    return;
  }
  // 4. A waiting player who has left is dropped (its offer taken back, so
  // that no other node claims it), and the newcomer goes on as if alone.
  if (waiter_ && ended(*waiter_)) {
    out.emplace_back(ClosePlayer{waiter_->Key});
    if (offer_ == Offer::Offered) out.emplace_back(call(LobbyVerb::Withdraw, offerID_));
    offer_ = Offer::Local;
    waiter_.reset();
  }
  // 5. Someone waits here: paired at once, unless it is offered, when it is
  // ours again only if the offer can be taken back before another node claims
  // it.
  if (waiter_) {
    if (offer_ == Offer::Offered) {
      offer_ = Offer::Withdrawing;
      pending_.push_back(std::move(a));
      out.emplace_back(call(LobbyVerb::Withdraw, offerID_));
      return;
    }
    const Held black = *waiter_;
    waiter_.reset();
    offer_ = Offer::Local;
    out.emplace_back(StartRoom{a.Who.Key, black.Key});
    return;
  }
  // 6. Nobody waits here: a partner waiting on another node comes first.
  if (mayClaim && usesLobby() && lobby_ == LobbyState::Up) {
    out.emplace_back(call(LobbyVerb::Claim, "", a.Who.Key));
    claiming_.emplace(a.Who.Key, std::move(a));
    return;
  }
  // 7. Nobody anywhere: it waits here (told once, however often it comes back).
  waiter_ = a.Who;
  waiterDue_ = false;
  offer_ = Offer::Local;
  if (!a.ToldWaiting) {
    out.emplace_back(SendWaiting{a.Who.Key});
    out.emplace_back(PrintLine{"  " + a.Who.Name + " waiting for opponent...\n"});
  }
  // Offered later, never in this step: newcomers held behind this one may
  // still pair with it here first.
  if (usesLobby()) out.emplace_back(ScheduleOffer{a.Who.Key, config_.OfferAfter});
}

void Pairing::ask(PlayerKey who, PairingActions& out) {
  // The player still waiting alone here is offered to the other nodes, unless
  // one of them offers a player already: then that one is claimed instead.
  // (A draining node still has a waiting player only while it offers it.)
  if (lobby_ != LobbyState::Up || !waiter_ || waiter_->Key != who || offer_ != Offer::Local) {
    return;
  }
  offer_ = Offer::Asking;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(config_.Random ? config_.Random() : 0));
  offerID_ = config_.Node + "/" + std::to_string(++offerCount_) + "-" + hex;
  out.emplace_back(call(LobbyVerb::ClaimOrOffer, offerID_));
}

void Pairing::relay(Held who, const LobbyOffer& offer, bool toldWaiting, PairingActions& out) {
  // A player who left meanwhile is not relayed (its partner would be paired
  // with a ghost): the offer is put back as it was, for another node to take.
  if (ended(who)) {
    out.emplace_back(ClosePlayer{who.Key});
    out.emplace_back(call(LobbyVerb::Offer, offer.ID, 0, offer.RelayAddress));
    return;
  }
  out.emplace_back(RelayTo{who.Key, who.Name, offer, toldWaiting, !draining_});
}

void Pairing::resolvePending(PairingActions& out) {
  std::vector<Newcomer> held;
  held.swap(pending_);
  for (Newcomer& a : held) arrive(std::move(a), true, out);
}

void Pairing::noteLobby(const std::optional<Error>& err, PairingActions& out) {
  if (err && lobby_ != LobbyState::Down) {
    out.emplace_back(PrintLine{"[!] Shared lobby " + config_.Lobby + " unreachable (" +
                               err->Message + "): pairing locally, retrying every 2 s\n"});
    lobby_ = LobbyState::Down;
  } else if (!err && lobby_ != LobbyState::Up) {
    if (lobby_ == LobbyState::Down) {
      out.emplace_back(PrintLine{"[+] Shared lobby " + config_.Lobby + " reachable again\n"});
    }
    lobby_ = LobbyState::Up;
  }
}

void Pairing::answered(const LobbyAnswer& a, PairingClock::time_point now, PairingActions& out) {
  noteLobby(a.Err, out);
  const bool ok = !a.Err;
  switch (a.Call.Verb) {
    case LobbyVerb::ClaimOrOffer: {
      const bool current = offer_ == Offer::Asking && offerID_ == a.Call.OfferID;
      if (current) offer_ = Offer::Local;
      if (!current || !waiter_) {
        // The player went meanwhile (drained, or paired through the relay): an
        // offer made for it is taken back.
        if (ok && !a.Taken) out.emplace_back(call(LobbyVerb::Withdraw, a.Call.OfferID));
      } else if (ok && a.Taken) {
        const Held who = *waiter_;
        waiter_.reset();
        relay(who, *a.Taken, true, out);
      } else if (ok) {
        offer_ = Offer::Offered;
      }
      resolvePending(out);
      return;
    }
    case LobbyVerb::Claim: {
      auto it = claiming_.find(a.Call.Who);
      if (it == claiming_.end()) return;
      Newcomer who = std::move(it->second);
      claiming_.erase(it);
      if (ok && a.Taken) {
        relay(who.Who, *a.Taken, who.ToldWaiting, out);
      } else {
        arrive(std::move(who), false, out);
      }
      return;
    }
    case LobbyVerb::Withdraw: {
      // Only the withdrawal a newcomer waits on settles anything; the others
      // took back offers nobody waits on.
      if (offer_ != Offer::Withdrawing || offerID_ != a.Call.OfferID) return;
      offer_ = Offer::Local;
      if (waiter_ && !a.Removed) {
        // Claimed (or unknown, with the lobby gone): the claiming node's relay
        // is on its way for this player.
        claimed_[a.Call.OfferID] = Claimed{*waiter_, now};
        waiter_.reset();
      }
      resolvePending(out);
      // A draining node's waiting player is ours again: offered anew.
      if (draining_ && waiter_) ask(waiter_->Key, out);
      return;
    }
    case LobbyVerb::Refresh:
      // An offer found gone was claimed: its relay comes, or the player
      // returns after ClaimedGrace.
      for (const std::string& id : a.Gone) {
        if (offer_ != Offer::Offered || !waiter_ || id != offerID_) continue;
        claimed_[id] = Claimed{*waiter_, now};
        waiter_.reset();
        offer_ = Offer::Local;
      }
      return;
    case LobbyVerb::Ping:
      // Back: a player who waited meanwhile is offered now.
      if (waiter_ && waiterDue_) ask(waiter_->Key, out);
      return;
    case LobbyVerb::Offer:
      return;
  }
}

void Pairing::relayAsked(const RelayAsked& r, PairingActions& out) {
  // Only a live offer of this node is taken: the one the waiting player has
  // (an offer being made or taken back counts, since the other node may have
  // claimed it in between), or one claimed and not yet come for.
  std::optional<Held> waiter;
  if (waiter_ && offerID_ == r.OfferID && offer_ != Offer::Local) {
    waiter = waiter_;
    waiter_.reset();
  } else if (auto it = claimed_.find(r.OfferID); it != claimed_.end()) {
    waiter = it->second.Who;
    claimed_.erase(it);
  }
  // Nobody is paired with a ghost here either: the other node's newcomer then
  // finds no answer and waits on its own node.
  if (waiter && ended(*waiter)) {
    out.emplace_back(ClosePlayer{waiter->Key});
    if (offer_ == Offer::Offered) offer_ = Offer::Local;
    waiter.reset();
  }
  if (!waiter) {
    out.emplace_back(ClosePlayer{r.Who});
    return;
  }
  if (offer_ == Offer::Offered) offer_ = Offer::Local;
  // The room lives on the node with fewer rooms, and never on a draining node
  // when the other can take it. Ties, which are the rule when games are short,
  // go to each node by turns: both nodes would otherwise host all the rooms
  // of round-robin arrivals (one node's player waits, the next node's claims
  // it).
  bool there = false;
  if (r.TheirRooms) {
    const std::size_t here = roomsHere();
    there = draining_ || *r.TheirRooms < here;
    if (!draining_ && *r.TheirRooms == here) {
      there = !hostTie_;
      hostTie_ = !hostTie_;
    }
  }
  if (there) {
    out.emplace_back(RelayBack{waiter->Key, waiter->Name, r.Who, r.OfferID, r.Peer});
    return;
  }
  out.emplace_back(PrintLine{"[+] " + r.Name + " relayed by " + r.Peer + "\n"});
  out.emplace_back(StartRoom{r.Who, waiter->Key});
}

void Pairing::hostHere(const HostHere& h, PairingActions& out) {
  // The newcomer who left meanwhile is dropped, and the other node's player,
  // sent here already, waits here in its place (it has had its WAITING line).
  if (ended(Held{h.Who, h.Name})) {
    out.emplace_back(ClosePlayer{h.Who});
    arrive(Newcomer{Held{h.Partner, h.PartnerName}, true}, false, out);
    return;
  }
  out.emplace_back(PrintLine{"[+] " + h.PartnerName + " relayed by " + h.Peer + "\n"});
  out.emplace_back(StartRoom{h.Who, h.Partner});
}

void Pairing::tick(PairingClock::time_point now, PairingActions& out) {
  if (!usesLobby()) return;
  // 1. The lobby: this node's offers renewed while it answers, and tried
  // again every PingEvery while it does not.
  if (lobby_ == LobbyState::Up) {
    out.emplace_back(call(LobbyVerb::Refresh));
  } else if (!lastPing_ || now - *lastPing_ >= PingEvery) {
    lastPing_ = now;
    out.emplace_back(call(LobbyVerb::Ping));
  }
  // 2. A node that claimed a player here and never came for it (it died, or
  // its player left first): the player waits here again, without a second
  // WAITING.
  std::vector<Newcomer> back;
  for (auto it = claimed_.begin(); it != claimed_.end();) {
    if (now - it->second.Since < ClaimedGrace) {
      ++it;
      continue;
    }
    back.push_back(Newcomer{it->second.Who, true});
    it = claimed_.erase(it);
  }
  for (Newcomer& a : back) arrive(std::move(a), true, out);
  // 3. A player who waited while the lobby was down is offered once it is up.
  if (waiter_ && waiterDue_) ask(waiter_->Key, out);
}

void Pairing::drain(PairingActions& out) {
  // Newcomers held here are let go, and nobody is paired here from now on.
  // The player who waits would wait for ever on a node nobody joins: while
  // the lobby is up it is offered to the other nodes first (a relay for it is
  // still taken, the room then living on the other node), and let go only if
  // nobody claims it within the config's DrainOffer.
  if (draining_) return;
  draining_ = true;
  for (const Newcomer& a : pending_) out.emplace_back(ClosePlayer{a.Who.Key});
  pending_.clear();
  if (!waiter_ || !usesLobby() || lobby_ != LobbyState::Up) {
    letGoOfWaiter(out);
    return;
  }
  ask(waiter_->Key, out);
  out.emplace_back(ScheduleDrainEnd{config_.DrainOffer});
}

void Pairing::letGoOfWaiter(PairingActions& out) {
  // Its offer is taken back; a node that claimed it meanwhile finds it gone.
  if (waiter_) out.emplace_back(ClosePlayer{waiter_->Key});
  waiter_.reset();
  if (offer_ == Offer::Offered) out.emplace_back(call(LobbyVerb::Withdraw, offerID_));
  offer_ = Offer::Local;
}

}  // namespace chess
