// The pairing machine without sockets, Redis or a clock: each case is a
// sequence of events, each with the actions it must produce, as text.
#include "server/pairing.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace chess {
namespace {

// "#N" in a step stands for this node's N-th offer ID (the random part is N).
std::string expand(std::string s) {
  // Each "#" must be followed by one digit from 1 to 9, since exactly two characters are replaced.
  // "#2" becomes "n1/2-0000000000000002": the node name, the offer count, then 15 zeros and the
  // digit, which is how the machine prints the random value 2 in 16 hex digits. From the tenth
  // offer on, the hex digits and the decimal count would no longer match.
  for (std::size_t at = s.find('#'); at != std::string::npos; at = s.find('#', at)) {
    const std::string n(1, s[at + 1]);
    const std::string id = "n1/" + n + "-000000000000000" + n;
    s.replace(at, 2, id);
    // The search goes on behind the inserted ID, so a text with several marks, such as two actions
    // naming offers, is expanded in one pass.
    at += id.size();
  }
  return s;
}

LobbyOffer offerOf(const std::string& text) {  // "ID@ADDRESS"
  const std::size_t at = text.find('@');
  return LobbyOffer{text.substr(0, at), text.substr(at + 1)};
}

// "P3", built by appending (g++ 12 warns falsely on "P" + a number).
std::string nameOf(char letter, PlayerKey k) {
  // The count comes first in this constructor: one copy of the letter. The scripts use P for this
  // node's own players and R for those who come over a relay connection.
  std::string s(1, letter);
  s += std::to_string(k);
  return s;
}

// The machine of one case, with the world around it: the time, and which
// players' connections have ended.
struct Driver {
  // Read through the HasEnded callback whenever the machine is about to pair, relay or drop
  // someone. A key put here stays for the rest of the case.
  std::set<PlayerKey> ghosts;
  // Set only by the "rooms N" step: a start-room action does not raise it, so a script that needs
  // another count must say so.
  std::size_t rooms = 0;  // hosted here
  // Starts at the clock's epoch and moves only by "wait". The machine works with differences
  // between times alone, so the starting value does not matter.
  PairingClock::time_point now{};
  // Incremented before use, so the first offer gets 1. The machine draws once for each offer ID it
  // makes, in step with its own offer count, and expand() relies on the two staying equal.
  std::uint64_t random = 0;
  // Its callbacks point back into this Driver, so a Driver must stay where it was built: a copy
  // would go on reading the ghosts and rooms of the first one.
  Pairing pairing;

  // The values follow the field order of PairingConfig. OfferAfter is 0, hence "schedule-offer K
  // 0ms" in the scripts, and DrainOffer keeps its default of one second, hence "schedule-drain-end
  // 1000ms". An empty lobby gives a node that works alone.
  explicit Driver(std::string lobby)
      : pairing(PairingConfig{
            "n1", std::move(lobby), std::chrono::milliseconds(0), [this] { return ++random; },
            [this](PlayerKey k) { return ghosts.count(k) == 1; }, [this] { return rooms; }}) {}

  // One step of a script: an event, or "ghost K" (K's connection ends),
  // "wait MS" (time passes) and "rooms N" (this node hosts N rooms), which are
  // not events. Returns the actions, one per line.
  std::string step(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    PairingEvent event;
    PlayerKey who = 0;
    std::string id, what, rest;
    // The three steps that only change the world return before Handle is called, so their expected
    // actions are always empty. What they change shows in a later event.
    if (word == "ghost") {
      in >> who;
      ghosts.insert(who);
      return "";
    }
    if (word == "rooms") {
      in >> rooms;
      return "";
    }
    if (word == "wait") {
      int ms = 0;
      in >> ms;
      // No timer runs here: whatever falls due in this time happens only at the next "tick", "due"
      // or "drain-due" step.
      now += std::chrono::milliseconds(ms);
      return "";
    }
    if (word == "arrive") {
      in >> who;
      event = Arrived{who, nameOf('P', who)};
    } else if (word == "due") {
      in >> who;
      // The script plays the timer itself: a schedule-offer action does not bring this event
      // about, the "due K" step does.
      event = OfferDue{who};
    } else if (word == "relay-asked") {  // relay-asked K ID [THEIR-ROOMS]
      in >> who >> id;
      std::size_t theirs = 0;
      // Kept apart from the number so that "no count given" differs from a count of 0. Without a
      // count the machine hosts the room here, even with more rooms than the other node; with 0 it
      // compares.
      std::optional<std::size_t> their;
      if (in >> theirs) their = theirs;
      event = RelayAsked{who, nameOf('R', who), id, "10.0.0.2:5555", their};
    } else if (word == "host-here") {  // host-here K PARTNER
      PlayerKey partner = 0;
      in >> who >> partner;
      event = HostHere{who, nameOf('P', who), partner, nameOf('R', partner), "10.0.0.2:9100"};
    } else if (word == "relay-failed") {  // relay-failed K ID@ADDR [told] [why...]
      in >> who >> what;
      // The rest of the line is an optional "told" and then the reason, which may hold spaces.
      // With nothing left the reason stays empty, which the machine takes as a mere refusal and
      // prints no line for. A reason must not itself begin with "told".
      bool told = false;
      std::getline(in >> std::ws, rest);
      if (rest.starts_with("told")) {
        told = true;
        // Skips "told" and the space after it: "told connection refused" leaves "connection
        // refused". A bare "told" has only 4 characters, and substr(5) on it would throw, so there
        // the cut is at 4 and leaves an empty reason.
        rest = rest.substr(rest.size() > 4 ? 5 : 4);
      }
      event = RelayFailed{who, nameOf('P', who), told, offerOf(what), rest};
    } else if (word == "tick") {
      event = Tick{};
    } else if (word == "drain") {
      event = Drain{};
    } else if (word == "drain-due") {
      event = DrainDue{};
    } else {
      // A Redis answer: "<verb> [K|ID] <outcome> [ID@ADDR]", where the outcome
      // is ok, failed, taken, lost (a withdrawal another node beat) or gone.
      LobbyAnswer a;
      // A ping answer names neither player nor offer, so the outcome is its second word; the other
      // answers have a key or an ID before it.
      if (word == "ping") {
        a.Call.Verb = LobbyVerb::Ping;
      } else if (word == "claim") {
        in >> who;
        a.Call.Verb = LobbyVerb::Claim;
        a.Call.Who = who;
      } else {
        in >> id;
        // "asked" is the answer to claim-or-offer. Whatever word is left at this point counts as a
        // refresh answer.
        a.Call.Verb = word == "asked"      ? LobbyVerb::ClaimOrOffer
                      : word == "withdraw" ? LobbyVerb::Withdraw
                                           : LobbyVerb::Refresh;
        // A refresh is asked for all offers at once and names none; its ID is kept for the list of
        // offers found gone.
        if (a.Call.Verb != LobbyVerb::Refresh) a.Call.OfferID = id;
      }
      in >> what;
      // The message turns up in the console line the machine prints, as "unreachable (refused)",
      // but only when the lobby was not already known to be down.
      if (what == "failed") a.Err = Error{"refused"};
      if (what == "taken") {
        in >> rest;
        a.Taken = offerOf(rest);
      }
      // For "lost", Removed stays false with no error: the machine then moves its waiting player
      // to the claimed ones and awaits the other node's relay. A failed withdrawal is treated the
      // same way, after the lobby is noted as down.
      if (what == "ok" && a.Call.Verb == LobbyVerb::Withdraw) a.Removed = true;
      if (what == "gone") a.Gone = {id};
      event = a;
    }
    std::string out;
    for (const PairingAction& action : pairing.Handle(event, now)) {
      // The line feed goes between actions, not after the last, so no actions give an empty
      // string. DescribeAction drops the line feed of a console line, which keeps one action to
      // one line.
      if (!out.empty()) out += '\n';
      out += DescribeAction(action);
    }
    return out;
  }
};

struct Step {
  std::string event;
  // All the actions of the step in their exact order, joined by line feeds; empty when the event
  // must produce none.
  std::string actions;
};
struct Case {
  std::string name;
  bool fleet;  // with a shared lobby, which has answered its first ping
  std::vector<Step> steps;
};

// The steps share one Driver, so each starts from the state the earlier ones left. A mismatch does
// not stop the run, and later failures in the same case may merely follow from the first. Both
// sides are expanded, so "#1" means the same offer in an event and in its actions.
void play(Driver& d, const std::vector<Step>& steps, const std::string& name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(d.step(expand(steps[i].event)), expand(steps[i].actions))
        << name << "\nstep " << i + 1 << ": " << steps[i].event;
  }
}

// The waiting line of player K.
std::string waits(int k) {
  // Two actions: the player is told, then the console line is printed. A player who has already
  // been told gets neither, and its steps expect the schedule-offer line alone.
  return "send-waiting " + std::to_string(k) + "\nprint \"  P" + std::to_string(k) +
         " waiting for opponent...\"";
}
// The same, on a node with a shared lobby (offered after OfferAfter).
std::string waitsOffered(int k) {
  return waits(k) + "\nschedule-offer " + std::to_string(k) + " 0ms";
}

// Player 1 waits, offered as #1 (made).
const std::vector<Step> OneOffered = {
    {"arrive 1", "lobby claim 1"},
    {"claim 1 ok", waitsOffered(1)},
    {"due 1", "lobby claim-or-offer #1"},
    {"asked #1 ok", ""},
};

// The left side is taken by value, so OneOffered is copied and stays whole for the other cases
// that begin with it.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Nodes without a lobby come first, then fleet nodes. In the grace case the offer is found gone at
// 0 ms; the tick at 1000 ms keeps the player, and the one at 2000 ms brings it back, since 2000 is
// no longer below ClaimedGrace. In the tie case both nodes have 2 rooms: the first tie is hosted
// here, the second there, the third here again.
TEST(Pairing, EventSequencesAndTheirActions) {
  const std::vector<Case> cases = {
      {"one node: the second player is White against the first",
       false,
       {{"arrive 1", waits(1)}, {"arrive 2", "start-room 2 1"}, {"arrive 3", waits(3)}}},
      {"one node: a newcomer that left is dropped, and the waiting player keeps waiting",
       false,
       {{"arrive 1", waits(1)},
        {"ghost 2", ""},
        {"arrive 2", "close 2"},
        {"arrive 3", "start-room 3 1"}}},
      {"one node: a waiting player that left is dropped, and the newcomer waits instead",
       false,
       {{"arrive 1", waits(1)},
        {"ghost 1", ""},
        {"arrive 2", "close 1\n" + waits(2)},
        {"arrive 3", "start-room 3 2"}}},
      {"one node: drain lets the waiting player go and pairs nobody after",
       false,
       {{"arrive 1", waits(1)}, {"drain", "close 1"}, {"arrive 2", "close 2"}, {"tick", ""}}},

      {"a newcomer here takes the waiting player's offer back, then pairs with it; one held "
       "behind it comes after",
       true,
       OneOffered + std::vector<Step>{{"arrive 2", "lobby withdraw #1"},
                                      {"arrive 3", ""},
                                      {"withdraw #1 ok", "start-room 2 1\nlobby claim 3"}}},
      {"another node claimed the offer first: its relay comes for the player, and the newcomer "
       "looks elsewhere",
       true,
       OneOffered + std::vector<Step>{{"arrive 2", "lobby withdraw #1"},
                                      {"withdraw #1 lost", "lobby claim 2"},
                                      {"relay-asked 9 #1",
                                       "print \"[+] R9 relayed by 10.0.0.2:5555\"\nstart-room 9 1"},
                                      {"relay-asked 8 #1", "close 8"}}},
      {"a claimed player whose relay never comes waits here again after the grace, untold", true,
       OneOffered + std::vector<Step>{{"refresh #1 gone", ""},
                                      {"wait 1000", ""},
                                      {"tick", "lobby refresh"},
                                      {"wait 1000", ""},
                                      {"tick", "lobby refresh\nlobby claim 1"},
                                      {"claim 1 ok", "schedule-offer 1 0ms"},
                                      {"relay-asked 9 #1", "close 9"},
                                      // Offered again only once OfferAfter is over.
                                      {"tick", "lobby refresh"},
                                      {"due 1", "lobby claim-or-offer #2"}}},
      {"the offer's claim finds another node's player: relayed there; a failed relay brings it "
       "back, said once",
       true,
       {{"arrive 1", "lobby claim 1"},
        {"claim 1 ok", waitsOffered(1)},
        {"due 1", "lobby claim-or-offer #1"},
        {"asked #1 taken n2/7-ff@10.0.0.2:9100", "relay 1 n2/7-ff@10.0.0.2:9100 told may-host"},
        {"relay-failed 1 n2/7-ff@10.0.0.2:9100 told connection refused",
         "print \"[!] relay 10.0.0.2:9100 of offer n2/7-ff unreachable (connection refused): P1 "
         "waits here\"\nschedule-offer 1 0ms"},
        {"arrive 2", "start-room 2 1"}}},
      {"a newcomer's claim: relayed; refused there, it waits here",
       true,
       {{"arrive 1", "lobby claim 1"},
        {"claim 1 taken n2/7-ff@10.0.0.2:9100", "relay 1 n2/7-ff@10.0.0.2:9100 may-host"},
        {"relay-failed 1 n2/7-ff@10.0.0.2:9100", waitsOffered(1)},
        {"drain", "lobby claim-or-offer #1\nschedule-drain-end 1000ms"},
        {"drain-due", "close 1"}}},
      {"a newcomer who left before its relay is not relayed, and the offer it took is put back",
       true,
       {{"arrive 2", "lobby claim 2"},
        {"ghost 2", ""},
        {"claim 2 taken n2/8-ee@10.0.0.2:9100", "close 2\nlobby offer n2/8-ee@10.0.0.2:9100"}}},
      {"the relay takes only a live offer of this node, and never a ghost", true,
       std::vector<Step>{{"relay-asked 9 n1/77-00", "close 9"}} + OneOffered +
           std::vector<Step>{{"relay-asked 8 n1/1-wrong", "close 8"},
                             {"ghost 1", ""},
                             {"relay-asked 9 #1", "close 1\nclose 9"},
                             {"arrive 2", "lobby claim 2"}}},
      {"an offered waiting player that left is dropped and its offer taken back", true,
       OneOffered + std::vector<Step>{{"ghost 1", ""},
                                      {"arrive 2", "close 1\nlobby withdraw #1\nlobby claim 2"}}},
      {"an offer made for a player relayed meanwhile is taken back",
       true,
       {{"arrive 1", "lobby claim 1"},
        {"claim 1 ok", waitsOffered(1)},
        {"due 1", "lobby claim-or-offer #1"},
        {"relay-asked 9 #1", "print \"[+] R9 relayed by 10.0.0.2:5555\"\nstart-room 9 1"},
        {"asked #1 ok", "lobby withdraw #1"},
        {"due 1", ""}}},
      {"drain lets go whoever is held, offers the waiting player for a second, and lets it go "
       "if nobody claims it",
       true,
       OneOffered + std::vector<Step>{{"arrive 2", "lobby withdraw #1"},
                                      {"drain", "close 2\nschedule-drain-end 1000ms"},
                                      {"withdraw #1 ok", "lobby claim-or-offer #2"},
                                      {"arrive 3", "close 3"},
                                      {"relay-asked 9 #1", "close 9"},
                                      {"asked #2 ok", ""},
                                      {"drain-due", "close 1\nlobby withdraw #2"},
                                      {"relay-asked 9 #2 0", "close 9"}}},
      {"a drain's offered player claimed meanwhile goes to the other node, which hosts", true,
       OneOffered + std::vector<Step>{{"rooms 3", ""},
                                      {"drain", "schedule-drain-end 1000ms"},
                                      {"relay-asked 9 #1 5", "relay-back 1 via 9 #1"},
                                      {"drain-due", ""}}},
      {"a drain's waiting player not yet offered is offered at once, and may claim",
       true,
       {{"arrive 1", "lobby claim 1"},
        {"claim 1 ok", waitsOffered(1)},
        {"drain", "lobby claim-or-offer #1\nschedule-drain-end 1000ms"},
        {"asked #1 taken n2/7-ff@10.0.0.2:9100", "relay 1 n2/7-ff@10.0.0.2:9100 told"},
        {"drain-due", ""}}},
      {"a room of two nodes lives where fewer rooms are; on a tie, here and there by turns", true,
       OneOffered +
           std::vector<Step>{
               {"rooms 2", ""},
               {"relay-asked 9 #1 2", "print \"[+] R9 relayed by 10.0.0.2:5555\"\nstart-room 9 1"},
               {"arrive 3", "lobby claim 3"},
               {"claim 3 ok", waitsOffered(3)},
               {"due 3", "lobby claim-or-offer #2"},
               {"asked #2 ok", ""},
               {"relay-asked 8 #2 2", "relay-back 3 via 8 #2"},
               {"arrive 4", "lobby claim 4"},
               {"claim 4 ok", waitsOffered(4)},
               {"due 4", "lobby claim-or-offer #3"},
               {"asked #3 ok", ""},
               {"relay-asked 7 #3 2",
                "print \"[+] R7 relayed by 10.0.0.2:5555\"\nstart-room 7 4"}}},
      {"the other node with fewer rooms hosts: this node's player is sent there", true,
       OneOffered +
           std::vector<Step>{{"rooms 2", ""}, {"relay-asked 9 #1 1", "relay-back 1 via 9 #1"}}},
      {"hosting another node's player: paired with the newcomer, or waiting here if the "
       "newcomer left",
       true,
       {{"host-here 2 9", "print \"[+] R9 relayed by 10.0.0.2:9100\"\nstart-room 2 9"},
        {"ghost 3", ""},
        {"host-here 3 8", "close 3\nschedule-offer 8 0ms"},
        {"arrive 4", "start-room 4 8"}}},
  };
  for (const Case& c : cases) {
    // A new Driver for each case, so offers count from #1 again and no ghosts carry over. The
    // address is never connected to; the machine only looks at whether it is empty and prints it.
    Driver d(c.fleet ? "10.0.0.5:6379" : "");
    if (c.fleet) {
      // The first tick pings because the lobby is still untried; until an answer comes, newcomers
      // would wait here without a claim. ASSERT ends the whole test on failure, as every fleet
      // script assumes a lobby that is up.
      ASSERT_EQ(d.step("tick"), "lobby ping");
      // Silent, because the "reachable again" line is printed only after the lobby has been down.
      ASSERT_EQ(d.step("ping ok"), "");
    }
    play(d, c.steps, c.name);
  }
}

// Redis down: one line, pairing goes on locally, tried again every 2 s (not on
// every tick), one line when it answers again, and the waiting player is then
// offered.
TEST(Pairing, ALobbyThatIsDownIsSaidOnceAndTriedEveryTwoSeconds) {
  Driver d("10.0.0.5:6379");
  // Pings go out at 0, 2000 and 4000 ms; the tick at 1000 ms is too early. "due 3" yields no call
  // while the lobby is down, but the machine remembers it, so the answer at 4000 ms brings the
  // offer at once. Player 4 is held while that offer is being made, and the failed answer settles
  // it: the offer is local again and 4 meets 3.
  const std::vector<Step> steps = {
      {"tick", "lobby ping"},
      {"ping failed",
       "print \"[!] Shared lobby 10.0.0.5:6379 unreachable (refused): pairing locally, retrying "
       "every 2 s\""},
      {"arrive 1", waitsOffered(1)},
      {"due 1", ""},
      {"arrive 2", "start-room 2 1"},
      {"arrive 3", waitsOffered(3)},
      {"due 3", ""},
      {"wait 1000", ""},
      {"tick", ""},
      {"wait 1000", ""},
      {"tick", "lobby ping"},
      {"ping failed", ""},
      {"wait 2000", ""},
      {"tick", "lobby ping"},
      {"ping ok",
       "print \"[+] Shared lobby 10.0.0.5:6379 reachable again\"\nlobby claim-or-offer #1"},
      {"arrive 4", ""},
      // The offer fails: said again, and the held newcomer pairs here.
      {"asked #1 failed",
       "print \"[!] Shared lobby 10.0.0.5:6379 unreachable (refused): pairing locally, retrying "
       "every 2 s\"\nstart-room 4 3"},
  };
  play(d, steps, "lobby down");
  // Player 3 must have left the waiting place when its room started, which the text of the actions
  // alone does not show.
  EXPECT_EQ(d.pairing.Waiting(), 0u);
}

}  // namespace
}  // namespace chess
