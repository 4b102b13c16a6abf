// The match: the games of every pairing handed out to worker threads, each
// game refereed move by move, the results gathered, the games written as PGN.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "tools/match/match.h"

namespace chess::match {

namespace {

// How long an engine may take to start, or to answer isready.
constexpr Ms StartPatience{10000};

// A well-mixed 64-bit value from `x` (splitmix64), for the seeds handed out.
std::uint64_t mix(std::uint64_t x) {
  // Without this addition an x of 0 would come out as 0. Overflow wraps, as unsigned arithmetic
  // does, and each step can be undone, so different inputs give different results.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// One game to play, fixed before the workers start. Index settles colours and opening, while Round
// is unique over the whole run and feeds the game's seed.
struct Job {
  int Pairing = 0;
  int Index = 0;  // within the pairing
  int Round = 0;  // within the run, 1-based
};

// One side of a game while it is played.
struct Side {
  // Neither pointer is owned. playGame takes Sides by value, so its clock changes stay in its
  // copies while engine and statistics are shared with the caller.
  UciEngine* Engine = nullptr;
  SideStats* Stats = nullptr;
  double ClockMs = 0;
};

// Every fault is counted, but only the first five texts are kept, so a noisy engine cannot swell
// the report.
void addFaults(UciEngine& e, SideStats& st) {
  for (const ProtocolFault& f : e.TakeFaults()) {
    ++st.ProtocolFaults;
    if (st.FaultSamples.size() < 5) st.FaultSamples.push_back(f.Reason + ": " + f.Line);
  }
}

// `side` is the loser: White gives BlackWins.
GameResult lossFor(std::int64_t side) { return side == White ? BlackWins : WhiteWins; }

// The go command and the wait for its answer.
std::pair<std::string, Ms> goFor(const TimeControl& tc, const MatchOptions& o, const Side& white,
                                 const Side& black) {
  // The first field above zero wins, in the order move time, nodes, depth, then clock. tcTag tests
  // in the same order, so a change here must be made there too. A move time of 100 with a margin
  // of 100 gives a wait of 200 ms.
  if (tc.MoveTimeMs > 0) {
    return {"go movetime " + std::to_string(tc.MoveTimeMs), Ms(tc.MoveTimeMs + o.MarginMs)};
  }
  if (tc.Nodes > 0) return {"go nodes " + std::to_string(tc.Nodes), Ms(o.TimeoutMs)};
  if (tc.Depth > 0) return {"go depth " + std::to_string(tc.Depth), Ms(o.TimeoutMs)};
  // Cuts off the fraction, so 950.7 ms left is sent as 950 and an engine is not told of more time
  // than it has.
  const auto ms = [](double v) { return std::to_string(static_cast<long long>(v)); };
  std::string go = "go wtime " + ms(white.ClockMs) + " btime " + ms(black.ClockMs);
  if (tc.IncMs > 0) go += " winc " + std::to_string(tc.IncMs) + " binc " + std::to_string(tc.IncMs);
  // A placeholder: this function does not know who is to move, so playGame puts in the mover's
  // clock plus the margin.
  return {go, Ms(0)};
}

// Plays one game to its end. `white` and `black` are started (or restarted)
// as needed; an engine that cannot start loses the game.
GameEnd playGame(Referee& ref, Side white, Side black, const MatchOptions& o,
                 std::uint64_t seed) {
  const TimeControl& tc = o.Time;
  for (Side* s : {&white, &black}) {
    UciEngine& e = *s->Engine;
    // Engines outlive a game, so Start runs only when the process is not up. White is tried first
    // and loses the game if it fails, whether or not Black could have started.
    if (!e.Running() && !e.Start(StartPatience).ok()) {
      ++s->Stats->Failures;
      return GameEnd{lossFor(s == &white ? White : Black), Ending::EngineFailure,
                     e.Name() + " did not start"};
    }
    if (e.HasOption("Seed")) e.SetOption("Seed", std::to_string(seed));
    if (const Expected<bool> r = e.NewGame(StartPatience); !r.ok()) {
      ++s->Stats->Failures;
      // Quits the engine so that a later game on this worker does not carry on with a process that
      // failed to get ready.
      e.Quit();
      return GameEnd{lossFor(s == &white ? White : Black), Ending::EngineFailure, r.Err->Message};
    }
    s->ClockMs = tc.BaseMs;
  }
  for (;;) {
    // Comes before a move is asked for, so a mate or draw just reached, even by the opening
    // itself, ends the game without bothering the next engine.
    if (std::optional<GameEnd> end = ref.Adjudicate(o.PlyCap)) return *end;
    const std::int64_t mover = ref.SideToMove();
    Side& s = mover == White ? white : black;
    auto [go, limit] = goFor(tc, o, white, black);
    const bool ownTime = s.Engine->Config().MoveTimeMs > 0;
    // An engine's own move time replaces both command and wait, whatever control the match uses.
    // Otherwise only a clock needs its limit filled in: 950.7 ms left and a margin of 100 give
    // 1050.
    if (ownTime) {
      go = "go movetime " + std::to_string(s.Engine->Config().MoveTimeMs);
      limit = Ms(s.Engine->Config().MoveTimeMs + o.MarginMs);
    } else if (tc.BaseMs > 0) {
      limit = Ms(static_cast<long long>(s.ClockMs) + o.MarginMs);
    }
    const UciEngine::Reply r = s.Engine->Go(ref.PositionCommand(), go, limit);
    // Done before the switch, so faults are also counted when one of its cases ends the game.
    addFaults(*s.Engine, *s.Stats);
    switch (r.How) {
      case UciEngine::Reply::Timeout:
        ++s.Stats->TimeLosses;
        return GameEnd{lossFor(mover), Ending::Time,
                       "no move within " + std::to_string(limit.count()) + " ms"};
      case UciEngine::Reply::Ended:
        ++s.Stats->Failures;
        s.Engine->Quit();
        return GameEnd{lossFor(mover), Ending::EngineFailure, s.Engine->Name() + " ended"};
      case UciEngine::Reply::Malformed:
        ++s.Stats->Failures;
        return GameEnd{lossFor(mover), Ending::EngineFailure, "malformed bestmove: " + r.Text};
      case UciEngine::Reply::Move: break;
    }
    // Recorded before the lateness test, so a late reply still shows in the time statistics. A
    // timeout has returned by now and adds no entry.
    s.Stats->ReplyMillis.push_back(r.Millis);
    // Checks the measured time as well, since a move can be handed back and still be over the
    // limit: with a limit of 200, a reply after 200.3 ms loses.
    if (r.Millis > static_cast<double>(limit.count())) {
      ++s.Stats->TimeLosses;
      return GameEnd{lossFor(mover), Ending::Time,
                     "a reply after " + std::to_string(static_cast<long long>(r.Millis)) + " ms"};
    }
    // The margin lets a reply overrun the clock, so the rest is held at 0 before the increment is
    // added: 1000 ms left, a reply after 1050 and an increment of 100 leave 100. An engine with
    // its own move time keeps its starting clock.
    if (tc.BaseMs > 0 && !ownTime) s.ClockMs = std::max(0.0, s.ClockMs - r.Millis) + tc.IncMs;
    if (const Expected<bool> played = ref.Play(r.Text); !played.ok()) {
      ++s.Stats->IllegalMoves;
      return GameEnd{lossFor(mover), Ending::IllegalMove, played.Err->Message};
    }
  }
}

// The first of each pair becomes side A, from whose view the score is reported. Three engines give
// (0,1) and (0,2) in a gauntlet, but (1,0) and (2,1) in a chain, where the later engine is
// measured against the one before it.
std::vector<std::pair<int, int>> pairingsOf(const MatchOptions& o) {
  std::vector<std::pair<int, int>> out;
  const int n = static_cast<int>(o.Engines.size());
  if (o.Pairings == Schedule::Gauntlet) {
    for (int i = 1; i < n; ++i) out.emplace_back(0, i);
  } else {
    for (int i = 1; i < n; ++i) out.emplace_back(i, i - 1);
  }
  return out;
}

std::string tcTag(const TimeControl& tc) {
  if (tc.MoveTimeMs > 0) return "movetime " + std::to_string(tc.MoveTimeMs) + " ms";
  if (tc.Nodes > 0) return "nodes " + std::to_string(tc.Nodes);
  if (tc.Depth > 0) return "depth " + std::to_string(tc.Depth);
  return std::to_string(tc.BaseMs) + "+" + std::to_string(tc.IncMs) + " ms";
}

// Follows playGame's rule that an engine's own move time beats the match's control, so the report
// shows what was really used.
std::string timeOf(const EngineConfig& e, const TimeControl& tc) {
  if (e.MoveTimeMs > 0) return "movetime " + std::to_string(e.MoveTimeMs) + " ms";
  return tcTag(tc);
}

std::string fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The PGN Termination tag's own words; the comment after the moves says more.
std::string pgnTermination(Ending e) {
  switch (e) {
    case Ending::PlyCap: return "adjudication";
    case Ending::IllegalMove: return "rules infraction";
    case Ending::Time: return "time forfeit";
    case Ending::EngineFailure: return "abandoned";
    case Ending::None: return "unterminated";
    default: return "normal";
  }
}

}  // namespace

std::string GameToPgn(const PlayedGame& g, const std::string& event) {
  PgnTags tags;
  tags.Event = event;
  tags.Site = "chess-match";
  tags.Date = PgnDate();
  tags.Round = std::to_string(g.Round);
  tags.White = g.White;
  tags.Black = g.Black;
  tags.Extra.emplace_back("Opening", g.OpeningName);
  tags.Extra.emplace_back("PlyCount", std::to_string(g.Game.Plies()));
  tags.Extra.emplace_back("Termination", pgnTermination(g.End.How));
  // The comment carries the exact ending and its detail, which the coarser Termination tag cannot
  // hold.
  std::string comment = EndingName(g.End.How);
  if (!g.End.Detail.empty()) comment += ": " + g.End.Detail;
  return WritePGN(tags, g.Game.Record(), g.End.Result, comment);
}

Expected<std::vector<PairingResult>> RunMatch(const MatchOptions& o,
                                              const std::function<void(const std::string&)>& log) {
  if (o.Engines.size() < 2) return {{}, Error{"a match needs two engines at least"}};
  const std::vector<Opening>& book = o.Book.empty() ? BuiltInBook() : o.Book;
  // Plays each opening once on a scratch referee. The workers later ignore PlayOpening's result
  // and rely on this check.
  for (const Opening& op : book) {
    Referee check;
    if (const Expected<bool> r = PlayOpening(op, check); !r.ok()) return {{}, *r.Err};
  }
  // Every engine once before the games, so that a wrong path or option fails
  // at once instead of losing every game.
  std::vector<std::string> idNames;
  for (const EngineConfig& config : o.Engines) {
    UciEngine e(config);
    if (const Expected<bool> r = e.Start(StartPatience); !r.ok()) return {{}, *r.Err};
    idNames.push_back(e.IdName());
  }
  std::ofstream pgn;
  if (!o.PgnPath.empty()) {
    // Opened before any game so that an unwritable path fails at once. An existing file is
    // emptied.
    pgn.open(o.PgnPath, std::ios::out | std::ios::trunc);
    if (!pgn) return {{}, Error{"cannot write " + o.PgnPath}};
  }

  // The openings in an order drawn from the seed; game 2k and 2k+1 of a
  // pairing play the same one with colours swapped.
  std::vector<int> order(book.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // The same seed and book give the same order with one standard library; the standard does not
  // fix how shuffle uses the generator, so another library may differ.
  std::mt19937_64 rng(o.Seed);
  std::shuffle(order.begin(), order.end(), rng);

  const std::vector<std::pair<int, int>> pairs = pairingsOf(o);
  // Sized once, before the threads start, so workers can hold references to elements while they
  // add to them.
  std::vector<PairingResult> results(pairs.size());
  std::vector<Job> jobs;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    results[p].A = o.Engines[pairs[p].first].Name;
    results[p].B = o.Engines[pairs[p].second].Name;
    results[p].ATime = timeOf(o.Engines[pairs[p].first], o.Time);
    results[p].BTime = timeOf(o.Engines[pairs[p].second], o.Time);
    for (int g = 0; g < o.Games; ++g) {
      // Rounds run on across pairings: with two games each, the first pairing has rounds 1 and 2
      // and the second has 3 and 4.
      jobs.push_back({static_cast<int>(p), g, static_cast<int>(jobs.size()) + 1});
    }
  }

  std::mutex mutex;  // guards next, results, pgn, finished and log calls
  std::size_t next = 0;
  int finished = 0;
  // Captures the locals of RunMatch by reference, which holds only because all threads are joined
  // before it returns.
  const auto worker = [&] {
    // This worker's own processes, started on first use and kept between games.
    std::vector<std::unique_ptr<UciEngine>> engines;
    // One entry per engine in the order of o.Engines, so the indices in pairs fit both lists.
    for (const EngineConfig& config : o.Engines) engines.push_back(std::make_unique<UciEngine>(config));
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mutex);
        if (next >= jobs.size()) break;
        job = jobs[next++];
      }
      const auto [a, b] = pairs[job.Pairing];
      const bool aWhite = job.Index % 2 == 0;
      // Games 0 and 1 share order[0], games 2 and 3 order[1]. The remainder starts over when the
      // book runs out: with three openings, game 6 is back at order[0]. Each pairing goes through
      // the same sequence.
      const Opening& opening = book[order[(job.Index / 2) % order.size()]];
      // Statistics are gathered per game in locals, so a whole game is played without holding the
      // mutex.
      SideStats aStats, bStats;
      Side sa{engines[a].get(), &aStats, 0}, sb{engines[b].get(), &bStats, 0};
      PlayedGame g;
      g.Round = job.Round;
      g.White = o.Engines[aWhite ? a : b].Name;
      g.Black = o.Engines[aWhite ? b : a].Name;
      g.OpeningName = opening.Name;
      PlayOpening(opening, g.Game);
      // The seed comes from the match seed and the round, not from the worker, so a round gets the
      // same one at any concurrency. Both engines receive it.
      g.End = playGame(g.Game, aWhite ? sa : sb, aWhite ? sb : sa, o,
                       mix(o.Seed ^ mix(static_cast<std::uint64_t>(job.Round))));

      // Held to the end of the iteration, covering the merge, the PGN and the log. Games therefore
      // appear in the file in the order they finish, not by round.
      std::lock_guard lock(mutex);
      PairingResult& r = results[job.Pairing];
      const GameResult aWins = aWhite ? WhiteWins : BlackWins;
      if (g.End.Result == Draw) {
        ++r.ScoreA.Draws;
      } else if (g.End.Result == aWins) {
        ++r.ScoreA.Wins;
      } else {
        ++r.ScoreA.Losses;
      }
      ++r.Endings[g.End.How];
      for (auto [from, to] : {std::pair{&aStats, &r.SideA}, std::pair{&bStats, &r.SideB}}) {
        to->ReplyMillis.insert(to->ReplyMillis.end(), from->ReplyMillis.begin(),
                               from->ReplyMillis.end());
        to->IllegalMoves += from->IllegalMoves;
        to->TimeLosses += from->TimeLosses;
        to->Failures += from->Failures;
        to->ProtocolFaults += from->ProtocolFaults;
        for (const std::string& f : from->FaultSamples) {
          // The limit of five samples is applied again for the pairing; the counts above stay
          // complete.
          if (to->FaultSamples.size() < 5) to->FaultSamples.push_back(f);
        }
      }
      if (pgn.is_open()) {
        // Flushed per game, so finished games are already in the file if the run is cut short.
        pgn << GameToPgn(g, o.Event) << std::flush;
      }
      ++finished;
      std::string line = "game " + std::to_string(finished) + "/" + std::to_string(jobs.size()) +
                         " round " + std::to_string(g.Round) + ": " + g.White + " - " + g.Black +
                         " " + std::string(ResultToken(g.End.Result)) + " (" +
                         EndingName(g.End.How);
      if (!g.End.Detail.empty()) line += ": " + g.End.Detail;
      line += ", " + std::to_string(g.Game.Plies()) + " plies, " + opening.Name + ")";
      log(line);
    }
  };
  std::vector<std::thread> threads;
  // No more threads than games, but at least one: a concurrency of 8 with two games starts two.
  const int n = std::max(1, std::min<int>(o.Concurrency, static_cast<int>(jobs.size())));
  for (int i = 0; i < n; ++i) threads.emplace_back(worker);
  // After the joins no worker touches results, so they are read below without the mutex.
  for (std::thread& t : threads) t.join();
  return {results, std::nullopt};
}

std::vector<std::string> FormatPairing(const PairingResult& r) {
  std::vector<std::string> out;
  const EloEstimate e = EstimateElo(r.ScoreA);
  // One time is printed when both sides played under the same control, otherwise each engine's
  // name with its own.
  const std::string times = r.ATime == r.BTime ? r.ATime : r.A + " " + r.ATime + ", " + r.B + " " + r.BTime;
  out.push_back(r.A + " vs " + r.B + " (" + times + "): " + std::to_string(r.ScoreA.Games()) +
                " games, +" + std::to_string(r.ScoreA.Wins) + " =" + std::to_string(r.ScoreA.Draws) +
                " -" + std::to_string(r.ScoreA.Losses) + ", score " +
                fixed(100 * r.ScoreA.Fraction(), 1) + "%, Elo " + FormatElo(e.Elo) + " [" +
                FormatElo(e.Low) + ", " + FormatElo(e.High) + "] (95%)" +
                (e.SignificantlyAbove ? ", significantly above 50%" : ""));
  std::string endings = "  endings:";
  bool first = true;
  for (const auto& [how, count] : r.Endings) {
    endings += std::string(first ? " " : ", ") + EndingName(how) + " " + std::to_string(count);
    first = false;
  }
  out.push_back(endings);
  for (const auto& [name, st] : {std::pair{&r.A, &r.SideA}, std::pair{&r.B, &r.SideB}}) {
    const TimeSummary t = SummarizeTimes(st->ReplyMillis);
    out.push_back("  " + *name + ": " + std::to_string(t.Count) + " replies, median " +
                  fixed(t.Median, 1) + " ms, p99 " + fixed(t.P99, 1) + " ms, max " +
                  fixed(t.Max, 1) + " ms; illegal moves " + std::to_string(st->IllegalMoves) +
                  ", losses on time " + std::to_string(st->TimeLosses) + ", failures " +
                  std::to_string(st->Failures) + ", protocol faults " +
                  std::to_string(st->ProtocolFaults));
    for (const std::string& f : st->FaultSamples) out.push_back("    fault: " + f);
  }
  return out;
}

bool AnyFault(const std::vector<PairingResult>& results) {
  for (const PairingResult& r : results) {
    for (const SideStats* s : {&r.SideA, &r.SideB}) {
      // Protocol faults count even when the game went on to a normal end, so a match without a
      // lost game can still return true.
      if (s->IllegalMoves + s->TimeLosses + s->Failures + s->ProtocolFaults > 0) return true;
    }
  }
  return false;
}

Expected<std::vector<BookEval>> EvaluateBook(const std::vector<Opening>& book,
                                             const EngineConfig& config, int depth) {
  UciEngine e(config);
  if (const Expected<bool> r = e.Start(StartPatience); !r.ok()) return {{}, *r.Err};
  std::vector<BookEval> out;
  for (const Opening& op : book) {
    Referee ref;
    if (const Expected<bool> r = PlayOpening(op, ref); !r.ok()) return {{}, *r.Err};
    // Announces a new game per opening, so that the engine treats each position as unrelated to
    // the one before.
    if (const Expected<bool> r = e.NewGame(StartPatience); !r.ok()) return {{}, *r.Err};
    // The score of the last info line before bestmove, from the mover's side.
    const UciEngine::Reply reply =
        e.Go(ref.PositionCommand(), "go depth " + std::to_string(depth), Ms(120000));
    // One opening without an answer within two minutes ends the whole check with an error, and the
    // evaluations gathered so far are dropped.
    if (reply.How != UciEngine::Reply::Move) return {{}, Error{op.Name + ": no evaluation"}};
    const std::optional<int> cp = e.LastScore();
    if (!cp) return {{}, Error{op.Name + ": no score in the info lines"}};
    // Turns the mover's score into White's: 35 with Black to move is stored as -35, so scores of
    // different openings can be compared.
    out.push_back({op.Name, ref.SideToMove() == White ? *cp : -*cp});
  }
  return {out, std::nullopt};
}

}  // namespace chess::match
