// chess-fleet: players arriving one by one at a fleet of chess servers behind
// a load balancer, every game played to its end and checked byte for byte,
// with how long each player waited for a partner.
//
//   chess-fleet --port P --players N --rate R [--health P1,P2,...]
//               [--move-gap MS] [--settle S] [--kill PID:NODE@S]
//
// Players arrive at 127.0.0.1:P (the balancer, or one server) at random times,
// R a second on average (a Poisson process with a fixed seed), N in all. Each
// says HELLO, waits for its MATCHED line, and plays its room's game as both
// players of the room script it from the room's ID, which the driver cannot
// know in advance: it never chooses who meets whom, so it measures the
// pairing the fleet does. Moves are sent MS milliseconds after the block that
// gives the turn (default 0).
//
// While players arrive, every node's health port is asked for its waiting
// count every 10 ms; the report gives the share of that time in which two or
// more nodes each held a lone waiting player, and the longest such stretch.
// Players still waiting S seconds (default 5) after the last arrival are
// counted as left waiting and let go.
//
// --kill PID:NODE@S sends SIGKILL to process PID (the server named NODE) S
// seconds after the start, and the report splits what was lost: players in
// rooms of NODE, players cut elsewhere (there must be none), players waiting
// when it died, and newcomers (arriving more than 100 ms after it) who were not
// served (there must be none either: the balancer sends them elsewhere).
//
// Output: readable lines and one "RESULT key=value ..." line for scripts, with
// the rooms each node hosted (by the node part of the room IDs) and the
// busiest node's share of them.
// Exit status 0 when every check passed, 1 when one failed (a wrong byte, a
// room with a missing or doubled side, a player cut by anything but the kill),
// 2 for a bad command line.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game/game.h"
#include "protocol/protocol.h"
#include "tools/harness.h"

namespace {

using chess::tools::ChosenMove;
using chess::tools::Clock;
using chess::tools::Conn;
using chess::tools::Percentile;
using chess::tools::PrintLine;
using namespace std::chrono_literals;

constexpr std::string_view usageText =
    "usage: chess-fleet --port P --players N --rate R [options]\n"
    "  --port P          where players connect, on 127.0.0.1 (the balancer)\n"
    "  --players N       players in all (even, so that all can pair)\n"
    "  --rate R          arrivals per second, on average\n"
    "  --health P1,...   the nodes' health ports, polled for their waiting counts\n"
    "  --move-gap MS     pause before each move (default 0)\n"
    "  --settle S        how long the last waiters may wait (default 5)\n"
    "  --kill PID:NODE@S kill server PID (node NODE) S seconds into the run\n"
    "  --shared-lobby    the nodes share a lobby and relay players to each other";

struct Options {
  int port = 0;
  std::int64_t players = 0;
  double rate = 0;
  std::vector<int> health;
  int moveGapMs = 0;
  double settle = 5;
  int killPid = 0;
  std::string killNode;
  double killAt = 0;
  bool sharedLobby = false;
};

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseNumber(std::string_view s) {
  const std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) {
    return std::nullopt;
  }
  return v;
}

chess::Expected<Options> parseOptions(int argc, char** argv) {
  Options o;
  auto fail = [](std::string msg) {
    return chess::Expected<Options>{{}, chess::Error{std::move(msg)}};
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--shared-lobby") {
      o.sharedLobby = true;
      continue;
    }
    if (i + 1 >= argc) return fail("missing value for " + std::string(name));
    const std::string_view value = argv[++i];
    const std::string bad = "bad value for " + std::string(name) + ": " + std::string(value);
    if (name == "--port" || name == "--players" || name == "--move-gap") {
      const auto v = parseInt(value);
      if (!v || *v < 0 || *v > 1'000'000) return fail(bad);
      if (name == "--port") o.port = static_cast<int>(*v);
      if (name == "--players") o.players = *v;
      if (name == "--move-gap") o.moveGapMs = static_cast<int>(*v);
    } else if (name == "--rate" || name == "--settle") {
      const auto v = parseNumber(value);
      if (!v) return fail(bad);
      (name == "--rate" ? o.rate : o.settle) = *v;
    } else if (name == "--health") {
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        const auto v = parseInt(value.substr(at, comma - at));
        if (!v || *v < 1 || *v > 65535) return fail(bad);
        o.health.push_back(static_cast<int>(*v));
        at = comma + 1;
      }
    } else if (name == "--kill") {
      const std::size_t colon = value.find(':');
      const std::size_t at = value.find('@');
      if (colon == value.npos || at == value.npos || at < colon) return fail(bad);
      const auto pid = parseInt(value.substr(0, colon));
      const auto when = parseNumber(value.substr(at + 1));
      if (!pid || *pid < 2 || !when || at == colon + 1) return fail(bad);
      o.killPid = static_cast<int>(*pid);
      o.killNode = std::string(value.substr(colon + 1, at - colon - 1));
      o.killAt = *when;
    } else {
      return fail("unknown option: " + std::string(name));
    }
  }
  if (o.port < 1 || o.port > 65535) return fail("--port is needed");
  if (o.players < 2 || o.players % 2 != 0) return fail("--players must be even and at least 2");
  if (o.rate <= 0) return fail("--rate must be above 0");
  return {o, std::nullopt};
}

// How one player's session ended.
enum class Outcome {
  Finished,     // the game was played to its end, every block as expected
  Cut,          // the connection ended in the middle of the game
  LostWaiting,  // the connection ended before MATCHED
  Refused,      // no connection, or closed before the greeting
  Unpaired,     // still waiting when the run ended
  Failed,       // a wrong byte, or no answer in time
};

struct PlayerRecord {
  double arrivedAt = 0;  // seconds since the start
  double waitMs = -1;    // HELLO to MATCHED, when matched
  bool waited = false;   // was told WAITING first
  std::string roomID;
  std::int64_t colour = 0;
  std::int64_t moves = 0;
  Outcome outcome = Outcome::Failed;
  std::string failure;
};

struct Run {
  Options opt;
  Clock::time_point start;
  std::atomic<bool> stop{false};  // the settle time is over: waiters give up
};

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One player: handshake, pairing, the room's whole game.
void play(const Run& run, PlayerRecord& r) {
  auto failWith = [&](std::string why) {
    r.outcome = Outcome::Failed;
    r.failure = std::move(why);
  };
  Conn c(run.opt.port);
  if (!c.Ok()) {
    r.outcome = Outcome::Refused;
    return;
  }
  const Clock::time_point hello = Clock::now();
  c.Send(std::string(chess::HelloWord) + "\n");
  const std::string greeting = std::string(chess::GreetingText) + "\n";
  std::string line = c.ReadLine();
  if (line != greeting) {
    if (c.Ended() && line.empty()) {
      r.outcome = Outcome::Refused;
    } else {
      failWith("expected the greeting, got \"" + line.substr(0, 80) + "\"");
    }
    return;
  }
  for (;;) {
    line = c.ReadLine(200);
    if (line == std::string(chess::WaitingWord) + "\n") {
      r.waited = true;
      continue;
    }
    if (!line.empty()) break;
    if (c.Ended()) {
      r.outcome = Outcome::LostWaiting;
      return;
    }
    if (run.stop) {
      r.outcome = Outcome::Unpaired;
      return;
    }
  }
  r.waitMs = std::chrono::duration<double, std::milli>(Clock::now() - hello).count();

  // "MATCHED <room> <colour>\n", the room being any text without blanks.
  const std::string prefix = std::string(chess::MatchedWord) + " ";
  const std::size_t blank = line.rfind(' ');
  if (!line.starts_with(prefix) || blank <= prefix.size() || !line.ends_with("\n")) {
    return failWith("expected MATCHED, got \"" + line.substr(0, 80) + "\"");
  }
  r.roomID = line.substr(prefix.size(), blank - prefix.size());
  const std::string colour = line.substr(blank + 1, line.size() - blank - 2);
  r.colour = colour == chess::colorName(chess::White)   ? chess::White
             : colour == chess::colorName(chess::Black) ? chess::Black
                                                        : 0;
  if (r.colour == 0 || chess::MatchedLine(r.roomID, colour) != line) {
    return failWith("bad MATCHED line \"" + line.substr(0, 80) + "\"");
  }

  chess::Game g = chess::NewGame();
  std::string want = chess::BoardBlock(g.Render());
  if (c.Read(want.size()) != want) {
    if (c.Ended()) {
      r.outcome = Outcome::Cut;
      return;
    }
    return failWith("wrong opening block in " + r.roomID);
  }
  for (int ply = 0;; ++ply) {
    const std::string move = ChosenMove(r.roomID, g, ply);
    if (g.Turn == r.colour) {
      if (run.opt.moveGapMs > 0) std::this_thread::sleep_for(run.opt.moveGapMs * 1ms);
      c.Send(move + "\n");
      ++r.moves;
    }
    if (move == chess::ResignWord) {
      if (const std::optional<std::string> wrong = chess::tools::CheckResignedClose(c, g)) {
        return failWith(r.roomID + ": " + *wrong);
      }
      r.outcome = Outcome::Finished;
      return;
    }
    if (!g.MakeMove(move).ok()) return failWith("scripted an illegal move " + move);
    want = chess::BoardBlock(g.Render());
    const std::string got = c.Read(want.size());
    if (got != want) {
      if (got.empty() && c.Ended()) {
        r.outcome = Outcome::Cut;
        return;
      }
      return failWith("in " + r.roomID + " after " + move + " got \"" + got.substr(0, 80) + "\"" +
                      (c.TimedOut() ? " (timed out)" : ""));
    }
    if (g.Over) {
      std::string rest;
      if (!c.ReadToClose(rest) || !rest.empty()) {
        return failWith(r.roomID + " not closed after the end of its game");
      }
      r.outcome = Outcome::Finished;
      return;
    }
  }
}

// The waiting count in a health line "OK rooms=R waiting=W", or 0 for a node
// that does not answer (a dead node holds nobody).
int waitingAt(int port) {
  Conn c(port);
  if (!c.Ok()) return 0;
  const std::string line = c.ReadLine(500);
  const std::size_t at = line.find("waiting=");
  if (at == std::string::npos) return 0;
  return std::atoi(line.c_str() + at + 8);
}

// The time two or more nodes each held a lone waiter, sampled.
struct LoneWaiters {
  double sampled = 0;  // seconds looked at
  double both = 0;     // seconds with two or more nodes holding a waiter
  double longest = 0;  // the longest such stretch, seconds
};

void sampleWaiters(const std::vector<int>& ports, const std::atomic<bool>& done, LoneWaiters& out) {
  Clock::time_point last = Clock::now();
  double stretch = 0;
  while (!done) {
    int holding = 0;
    for (int port : ports) holding += waitingAt(port) > 0 ? 1 : 0;
    const Clock::time_point now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last).count();
    last = now;
    out.sampled += dt;
    if (holding >= 2) {
      out.both += dt;
      stretch += dt;
      out.longest = std::max(out.longest, stretch);
    } else {
      stretch = 0;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// The node part of a room ID ("n2" of "n2-game-7"); empty without one.
std::string nodeOf(const std::string& roomID) {
  const std::size_t at = roomID.rfind("-game-");
  return at == std::string::npos ? std::string() : roomID.substr(0, at);
}

int runFleet(const Options& opt) {
  Run run;
  run.opt = opt;
  std::vector<PlayerRecord> records(static_cast<std::size_t>(opt.players));
  std::vector<std::thread> players;
  players.reserve(records.size());
  std::atomic<std::int64_t> done{0};

  // 1. The arrival times, and the sampler and the killer beside them.
  std::mt19937_64 rng(20261221);
  std::exponential_distribution<double> gap(opt.rate);
  double at = 0;
  for (PlayerRecord& r : records) {
    r.arrivedAt = at;
    at += gap(rng);
  }
  run.start = Clock::now();
  std::atomic<bool> arrivalsOver{false};
  LoneWaiters lone;
  std::thread sampler;
  if (opt.health.size() >= 2) {
    sampler = std::thread([&] { sampleWaiters(opt.health, arrivalsOver, lone); });
  }
  double killedAt = -1;
  std::thread killer;
  if (opt.killPid > 0) {
    killer = std::thread([&] {
      std::this_thread::sleep_until(run.start + std::chrono::duration<double>(opt.killAt));
      killedAt = secondsSince(run.start);
      ::kill(opt.killPid, SIGKILL);
    });
  }

  // 2. The arrivals, each player on a thread of its own.
  for (PlayerRecord& r : records) {
    std::this_thread::sleep_until(run.start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(r.arrivedAt)));
    players.emplace_back([&run, &r, &done] {
      play(run, r);
      ++done;
    });
  }
  const double lastArrival = secondsSince(run.start);
  arrivalsOver = true;
  if (sampler.joinable()) sampler.join();

  // 3. Games finish; the last waiters get the settle time.
  const Clock::time_point settleBy = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(opt.settle));
  while (done < opt.players && Clock::now() < settleBy) std::this_thread::sleep_for(10ms);
  run.stop = true;
  for (std::thread& t : players) t.join();
  if (killer.joinable()) killer.join();
  const double elapsed = secondsSince(run.start);

  // 4. The rooms: each must have one White and one Black of ours.
  struct Room {
    const PlayerRecord* white = nullptr;
    const PlayerRecord* black = nullptr;
  };
  std::map<std::string, Room> rooms;
  std::vector<std::string> failures;
  std::vector<double> waits;
  std::vector<double> waiterWaits;  // of the players who were told WAITING
  std::map<Outcome, std::int64_t> outcomes;
  std::int64_t moves = 0;
  std::map<std::string, std::int64_t> roomsPerNode;
  for (const PlayerRecord& r : records) {
    ++outcomes[r.outcome];
    moves += r.moves;
    if (r.outcome == Outcome::Failed) failures.push_back(r.failure);
    if (r.waitMs >= 0) waits.push_back(r.waitMs);
    if (r.waitMs >= 0 && r.waited) waiterWaits.push_back(r.waitMs);
    if (r.roomID.empty()) continue;
    Room& room = rooms[r.roomID];
    const PlayerRecord*& side = r.colour == chess::White ? room.white : room.black;
    if (side) failures.push_back("two players were given one side of " + r.roomID);
    side = &r;
  }
  std::int64_t games = 0, correct = 0;
  // With a shared lobby, a room of a live node may hold a player who came in
  // through the killed node (relayed): that player is the killed node's own,
  // and its partner loses the game with it. Such a room ends for both at once,
  // so a room of a live node with both players cut is counted apart; a single
  // cut player in a live node's room is still a fault.
  std::int64_t cutOnKilled = 0, cutElsewhere = 0, cutRelayed = 0;
  for (const auto& [id, room] : rooms) {
    ++roomsPerNode[nodeOf(id)];
    if (!room.white || !room.black) {
      failures.push_back(id + " has only one of our players");
      continue;
    }
    ++games;
    if (room.white->outcome == Outcome::Finished && room.black->outcome == Outcome::Finished) {
      ++correct;
    }
    const bool bothCut = room.white->outcome == Outcome::Cut && room.black->outcome == Outcome::Cut;
    for (const PlayerRecord* p : {room.white, room.black}) {
      if (p->outcome != Outcome::Cut) continue;
      if (opt.killPid > 0 && nodeOf(id) == opt.killNode) {
        ++cutOnKilled;
      } else if (opt.killPid > 0 && opt.sharedLobby && bothCut) {
        ++cutRelayed;
      } else {
        ++cutElsewhere;
      }
    }
  }
  std::int64_t newcomersLost = 0, lostWaiting = 0;
  for (const PlayerRecord& r : records) {
    const bool unserved = r.outcome == Outcome::Refused || r.outcome == Outcome::LostWaiting;
    // A newcomer is one who came after the dead node's sockets were surely gone
    // (a process takes a moment to die); before that it was the node's own.
    const bool newcomer = killedAt >= 0 && r.arrivedAt > killedAt + 0.1;
    if (unserved && newcomer) ++newcomersLost;
    if (r.outcome == Outcome::LostWaiting && !newcomer) {
      ++lostWaiting;
    }
    if (opt.killPid == 0 && unserved) {
      failures.push_back(std::string("a player was ") +
                         (r.outcome == Outcome::Refused ? "refused" : "dropped while waiting"));
    }
  }
  if (cutElsewhere > 0) {
    failures.push_back(std::to_string(cutElsewhere) + " players cut in rooms of live nodes");
  }
  if (newcomersLost > 0) {
    failures.push_back(std::to_string(newcomersLost) + " newcomers after the kill not served");
  }

  // 5. The report.
  std::sort(waits.begin(), waits.end());
  std::sort(waiterWaits.begin(), waiterWaits.end());
  std::string perNode;
  for (const auto& [node, n] : roomsPerNode) {
    perNode += (perNode.empty() ? "" : ",") + (node.empty() ? std::string("-") : node) + ":" +
               std::to_string(n);
  }
  // The busiest node's share of the rooms: how evenly the fleet spreads them.
  std::int64_t topRooms = 0;
  for (const auto& [node, n] : roomsPerNode) topRooms = std::max(topRooms, n);
  const double topShare = rooms.empty() ? 0 : 100.0 * static_cast<double>(topRooms) /
                                                   static_cast<double>(rooms.size());
  const double share = lone.sampled > 0 ? lone.both / lone.sampled : 0;
  PrintLine("players " + std::to_string(opt.players) + " arriving at " + fixed(opt.rate, 1) +
            "/s over " + fixed(lastArrival, 1) + " s; run " + fixed(elapsed, 1) + " s");
  PrintLine("games " + std::to_string(games) + ", completed and correct " +
            std::to_string(correct) + "; rooms per node " + perNode + " (busiest " +
            fixed(topShare, 1) + "%)");
  PrintLine("HELLO to MATCHED: p50 " + fixed(Percentile(waits, 0.5), 1) + " ms, p99 " +
            fixed(Percentile(waits, 0.99), 1) + " ms, max " +
            fixed(waits.empty() ? 0 : waits.back(), 1) + " ms over " +
            std::to_string(waits.size()) + " players; of the " +
            std::to_string(waiterWaits.size()) + " who waited: p50 " +
            fixed(Percentile(waiterWaits, 0.5), 1) + " ms, p99 " +
            fixed(Percentile(waiterWaits, 0.99), 1) + " ms");
  PrintLine("left waiting at the end: " + std::to_string(outcomes[Outcome::Unpaired]));
  if (opt.health.size() >= 2) {
    PrintLine("two or more nodes each holding a lone waiter: " + fixed(100 * share, 1) + "% of " +
              fixed(lone.sampled, 1) + " s, longest " + fixed(lone.longest * 1000, 0) + " ms");
  }
  if (opt.killPid > 0) {
    PrintLine("killed " + opt.killNode + " at " + fixed(killedAt, 2) + " s: players cut on it " +
              std::to_string(cutOnKilled) + ", waiting players lost " +
              std::to_string(lostWaiting) + ", newcomers lost " + std::to_string(newcomersLost) +
              ", players cut on other nodes " + std::to_string(cutElsewhere) +
              (opt.sharedLobby ? ", in rooms of other nodes with a player relayed through it " +
                                     std::to_string(cutRelayed)
                               : ""));
  }
  for (std::size_t i = 0; i < failures.size() && i < 10; ++i) PrintLine("FAIL " + failures[i]);
  PrintLine("RESULT players=" + std::to_string(opt.players) + " rate=" + fixed(opt.rate, 1) +
            " games=" + std::to_string(games) + " correct=" + std::to_string(correct) +
            " wait_p50_ms=" + fixed(Percentile(waits, 0.5), 0) +
            " wait_p99_ms=" + fixed(Percentile(waits, 0.99), 0) +
            " wait_max_ms=" + fixed(waits.empty() ? 0 : waits.back(), 0) +
            " waiters=" + std::to_string(waiterWaits.size()) +
            " waiter_p50_ms=" + fixed(Percentile(waiterWaits, 0.5), 0) +
            " waiter_p99_ms=" + fixed(Percentile(waiterWaits, 0.99), 0) +
            " left_waiting=" + std::to_string(outcomes[Outcome::Unpaired]) + " lone_share_pct=" +
            fixed(100 * share, 1) + " lone_longest_ms=" + fixed(lone.longest * 1000, 0) +
            " moves=" + std::to_string(moves) + " cut_on_killed=" + std::to_string(cutOnKilled) +
            " lost_waiting=" + std::to_string(lostWaiting) + " newcomers_lost=" +
            std::to_string(newcomersLost) + " cut_elsewhere=" + std::to_string(cutElsewhere) +
            " cut_relayed=" + std::to_string(cutRelayed) + " rooms_per_node=" +
            (perNode.empty() ? std::string("-") : perNode) + " top_node_pct=" + fixed(topShare, 1) +
            " failures=" + std::to_string(failures.size()));
  return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const chess::Expected<Options> opt = parseOptions(argc, argv);
  if (!opt.ok()) {
    PrintLine("error: " + opt.Err->Message);
    PrintLine(std::string(usageText));
    return 2;
  }
  return runFleet(opt.Value);
}
