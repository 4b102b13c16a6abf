// The attacks on the lobby: connections that hold a descriptor without a word
// (once, and replaced as fast as the server closes them), connections that
// hold a partial line, players that leave as soon as they are registered, and
// newcomers that say HELLO and are gone before they could be paired.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "protocol/protocol.h"
#include "tools/hostile/attacks.h"
#include "tools/hostile/holder.h"

namespace chess::hostile {

using namespace std::chrono_literals;
using tools::Clock;
using tools::Conn;

namespace {

std::string pairsText(const HonestTally& h) {
  return std::to_string(h.Completed) + " of " + std::to_string(h.Started) + " completed";
}

// Resident memory per connection the server held at its peak.
std::int64_t perConnection(const tools::Usage& before, const tools::Usage& peak) {
  return (peak.rssKiB - before.rssKiB) / std::max(1, peak.fds - before.fds);
}

}  // namespace

HonestTally HonestFor(Arrivals& a, int threads, int ms) {
  HonestCrowd crowd(a, threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  crowd.Stop();
  return Tally(crowd.Results());
}

tools::Usage TakenIn(pid_t pid, int want) {
  tools::Usage u = tools::UsageOf(pid);
  for (Clock::time_point rose = Clock::now(); u.fds < want;) {
    std::this_thread::sleep_for(50ms);
    const tools::Usage next = tools::UsageOf(pid);
    if (next.fds > u.fds) rose = Clock::now();
    u = next;
    if (Clock::now() - rose > 1s) break;
  }
  return u;
}

Figures RunIdle(const Options& o) {
  Figures f = NewFigures("idle", std::to_string(o.Idle) + " sockets that never send a byte",
                         "after the deadline");
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  t->StartSampling();
  Holders holders;

  // 1. The idle sockets; honest pairs while they are held.
  const HeldStats opened = holders.Open(o.Idle, t->Port, 0);
  const tools::Usage held = TakenIn(pid, f.Before.fds + static_cast<int>(opened.Opened));
  const HonestTally during = HonestFor(t->Lobby, 2, 2000);
  f.Notes.push_back("held: " + std::to_string(opened.Opened) + " sockets opened (" +
                    std::to_string(opened.Failed) + " failed); server " + tools::Describe(held) +
                    ", " + KiB(perConnection(f.Before, held)) + " per connection");
  f.Notes.push_back("honest games while they were held (before the deadline): " +
                    pairsText(during));

  // 2. More, to the server's descriptor limit; then a newcomer must be closed
  // at once rather than left hanging, and the console must still answer.
  const std::int64_t limit = tools::OpenFileLimitOf(pid);
  const tools::Usage near = tools::UsageOf(pid);
  const int extra =
      limit > 0 ? static_cast<int>(std::max<std::int64_t>(0, limit - near.fds + 100)) : 0;
  const HeldStats more = holders.Open(extra, t->Port, 0);
  const tools::Usage full = TakenIn(pid, static_cast<int>(limit));
  const bool atLimit = limit > 0 && full.fds >= limit - 128;
  std::string newcomer;
  {
    Conn c(t->Port);
    const Clock::time_point began = Clock::now();
    const std::string line = c.ReadLine(3000);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (!c.Ok()) {
      newcomer = "could not connect";
    } else if (line == tools::Greeting()) {
      newcomer = "greeted in " + Ms(ms);
    } else if (line.empty() && c.Ended()) {
      newcomer = "closed without a greeting in " + Ms(ms);
      if (ms > 1000)
        f.Failures.push_back("a newcomer at the limit waited " + Ms(ms) + " for its close");
    } else {
      newcomer = "no greeting and no close within 3 s (a hang)";
      if (atLimit)
        f.Failures.push_back("a newcomer at the descriptor limit hung: no greeting, no close");
    }
  }
  const Clock::time_point statusAsked = Clock::now();
  const bool answers = t->Server.AskStatus(2000).has_value();
  const double statusMs =
      std::chrono::duration<double, std::milli>(Clock::now() - statusAsked).count();
  if (!answers) f.Failures.push_back("the console did not answer status at the descriptor limit");
  f.Notes.push_back("to the limit: " + std::to_string(more.Opened) + " more opened; server " +
                    std::to_string(full.fds) + " of " + std::to_string(limit) + " descriptors" +
                    (atLimit ? " (at the limit)" : " (limit not reached)") + "; newcomer " +
                    newcomer + "; status " +
                    (answers ? "answered in " + Ms(statusMs) : "no answer"));
  f.Key = "newcomer at limit: " + newcomer;

  // 3. Past the deadline every idle socket must have been closed by the
  // server, and honest pairs must be served again.
  std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(o.DeadlineSeconds + 3));
  const HeldStats late = holders.Stats();
  const std::int64_t total = opened.Opened + more.Opened;
  std::string closes = std::to_string(late.ClosedByServer) + " of " + std::to_string(total) +
                       " closed by the server";
  if (!late.CloseMs.empty()) {
    closes += " (after p50 " + Ms(tools::Percentile(late.CloseMs, 0.5)) + ", max " +
              Ms(late.CloseMs.back()) + ")";
  }
  f.Notes.push_back("past the deadline: " + closes + "; " + std::to_string(late.Held) +
                    " still open");
  f.Key += "; " + closes;
  if (late.Held > 0) {
    f.Failures.push_back(std::to_string(late.Held) + " idle sockets still open " +
                         std::to_string(o.DeadlineSeconds + 3) + " s after they connected");
  }
  f.Honest = HonestFor(t->Lobby, 2, 3000);
  CheckHonest(f);

  // 4. Everything closed; back to the baseline.
  holders.CloseAll();
  return EndAttack(std::move(f), *t, o);
}

Figures RunPartial(const Options& o) {
  Figures f = NewFigures("partial",
                         std::to_string(o.Partial) + " sockets holding " +
                             std::to_string(chess::MaxLineBytes - 1) + " bytes without a line feed",
                         "while they were held");
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  t->StartSampling();
  Holders holders;

  // 1. The partial lines, then a moment for the server to take them in.
  const HeldStats opened =
      holders.Open(o.Partial, t->Port, static_cast<int>(chess::MaxLineBytes - 1));
  TakenIn(pid, f.Before.fds + static_cast<int>(opened.Opened));
  std::this_thread::sleep_for(500ms);
  f.Honest = HonestFor(t->Lobby, 2, 2000);
  CheckHonest(f);
  const tools::Usage held = tools::UsageOf(pid);
  const HeldStats stats = holders.Stats();

  // 2. Gone again; the memory must come back.
  holders.CloseAll();
  SettleAfterAttack(f, *t, o);
  const std::int64_t each = perConnection(f.Before, f.Peak);
  f.Notes.push_back("held: " + std::to_string(opened.Opened) + " opened (" +
                    std::to_string(opened.Failed) + " failed), " + std::to_string(stats.Held) +
                    " still open before we closed them; server while held " +
                    tools::Describe(held));
  f.Notes.push_back("resident memory per held connection at the peak: " + KiB(each) +
                    " (target at most 16 KiB)");
  f.Key = KiB(each) + " per connection at the peak; after " + KiB(f.After.rssKiB) + " vs " +
          KiB(f.Before.rssKiB) + " before";
  if (each > 16) {
    f.Failures.push_back("a connection holding a partial line cost " + KiB(each) +
                         " of resident memory (at most 16 KiB)");
  }
  StopAfterAttack(f, *t);
  return f;
}

Figures RunGhost(const Options& o) {
  Figures f = NewFigures("ghost",
                         "HELLO then close at " + std::to_string(o.GhostRate) + "/s for " +
                             std::to_string(o.GhostSeconds) + " s",
                         "arriving behind a departed player");
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  t->StartSampling();
  const tools::ServerProcess::Counts before = t->Server.Tally();

  // A ghost registers and leaves at once: it reads its answer (WAITING, or
  // MATCHED with an earlier ghost) and closes. True when it was left waiting.
  std::atomic<std::int64_t> ghosts{0};
  const auto ghost = [&] {
    Conn g(t->Port);
    g.ReadLine(1000);
    g.Send(std::string(chess::HelloWord) + "\n", 1000);
    const std::string answer = g.ReadLine(1000);
    ++ghosts;
    return answer == std::string(chess::WaitingWord) + "\n";
  };
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const auto period = std::chrono::microseconds(1000000 / o.GhostRate);
    for (Clock::time_point next = Clock::now(); !stop; next += period) {
      {
        std::lock_guard gate(t->Lobby.Gate);
        ghost();
      }
      std::this_thread::sleep_until(next + period);
    }
  });
  // Every honest pair arrives right behind a ghost that was left waiting: the
  // first honest player must not be paired with it.
  const auto behindAGhost = [&] {
    for (int i = 0; i < 3 && !ghost(); ++i) {
    }
  };
  {
    HonestCrowd crowd(t->Lobby, 1, 1000 - 50, behindAGhost);
    std::this_thread::sleep_for(std::chrono::seconds(o.GhostSeconds));
    crowd.Stop();
    f.Honest = Tally(crowd.Results());
  }
  stop = true;
  flood.join();
  CheckHonest(f);
  // Players of completed pairs had a real opponent and a game that played.
  const std::int64_t real = 2 * f.Honest.Completed;
  const tools::ServerProcess::Counts after = t->Server.Tally();
  f.Key = std::to_string(real) + " of " + std::to_string(f.Honest.Players) +
          " honest players got a real opponent";
  f.Notes.push_back(f.Key + "; " + std::to_string(ghosts.load()) + " ghosts; " +
                    std::to_string(after.started - before.started - f.Honest.RealOpponents / 2) +
                    " rooms with a ghost in them");
  if (real < f.Honest.Players) {
    f.Failures.push_back(std::to_string(f.Honest.Players - real) + " of " +
                         std::to_string(f.Honest.Players) +
                         " honest players did not get a real opponent");
  }
  return EndAttack(std::move(f), *t, o);
}

Figures RunNewcomer(const Options& o, bool reset) {
  Figures f;
  f.Name = reset ? "newcomer-rst" : "newcomer-fin";
  f.Title = "ghost newcomers (HELLO, then " + std::string(reset ? "a reset" : "a close") +
            " at once) at " + std::to_string(o.GhostRate) + "/s beside " +
            std::to_string(o.Newcomers) + " honest players 100 ms apart";
  f.HonestWhat = "among the ghosts";
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  t->StartSampling();
  const tools::ServerProcess::Counts before = t->Server.Tally();

  // A ghost reads the greeting (so that closing sends what it chose, not a
  // reset for unread bytes), says HELLO and goes. The close's end of stream
  // travels in the HELLO's own segment (corked until the close), so the
  // server sees both at once; a reset can only follow the HELLO, a moment
  // later (a ghost held up in between, say by the scheduler, is paired: its
  // HELLO is all the server has seen of it).
  std::atomic<std::int64_t> ghosts{0};
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const auto period = std::chrono::microseconds(1000000 / o.GhostRate);
    for (Clock::time_point next = Clock::now(); !stop; next += period) {
      Conn g(t->Port, 2 + static_cast<int>(ghosts % 200), 1000);
      if (g.ReadLine(1000) == tools::Greeting()) {
        // Everything set before the HELLO, so that nothing but the close
        // comes between it and the end.
        const int one = 1;
        const linger hard{1, 0};
        if (reset) {
          setsockopt(g.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
          setsockopt(g.Fd(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        }
        const std::string hello = std::string(chess::HelloWord) + "\n";
        send(g.Fd(), hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        g.Close();
        ++ghosts;
      }
      std::this_thread::sleep_until(next + period);
    }
  });
  std::this_thread::sleep_for(200ms);
  const LoneArrivals la = ArriveAlone(t->Port, o.Newcomers, 100, 3000);
  stop = true;
  flood.join();

  f.Honest.Players = la.Players;
  f.Honest.RealOpponents = la.HonestOpponents;
  f.Honest.Started = o.Newcomers / 2;  // the games there could have been
  f.Honest.Completed = la.Completed / 2;
  f.Honest.MatchedMs = la.MatchedMs;
  f.Honest.Why = la.Why;
  const tools::ServerProcess::Counts after = t->Server.Tally();
  f.Key = std::to_string(la.HonestOpponents) + " of " + std::to_string(o.Newcomers) +
          " honest players got an honest opponent";
  f.Notes.push_back(f.Key + "; " + std::to_string(la.Strangers) + " paired with a ghost, " +
                    std::to_string(la.Unpaired) + " never paired; " +
                    std::to_string(ghosts.load()) + " ghosts; " +
                    std::to_string(after.started - before.started - la.HonestOpponents / 2) +
                    " rooms with a ghost in them");
  for (const std::string& why : la.Why) f.Notes.push_back("  " + why);
  // Each honest player paired with a ghost costs two their honest opponent
  // (it, and the one left over at the end), so the figure counts pairings:
  // a FIN travels with its HELLO and must never be paired; a reset can only
  // follow its HELLO, and one in forty honest players may meet one (a ghost
  // held up between the two, say by the scheduler, is paired: its HELLO is
  // all the server has seen of it).
  const int allowed = reset ? o.Newcomers / 40 : 0;
  if (la.Strangers > allowed || la.Players < o.Newcomers) {
    f.Failures.push_back(std::to_string(la.Strangers) + " of " + std::to_string(o.Newcomers) +
                         " honest players were paired with a ghost (at most " +
                         std::to_string(allowed) + " wanted); " +
                         std::to_string(o.Newcomers - la.HonestOpponents) +
                         " did not get an honest opponent");
  }
  if (la.Completed != la.HonestOpponents) {
    f.Failures.push_back("honest games among the ghosts: " + std::to_string(la.Completed / 2) +
                         " of " + std::to_string(la.HonestOpponents / 2) + " completed");
  }
  return EndAttack(std::move(f), *t, o);
}

Figures RunRefill(const Options& o) {
  Figures f = NewFigures(
      "refill",
      "silent sockets to the descriptor limit, each one the server closes replaced (at most " +
          std::to_string(o.RefillRate) + "/s), for " + std::to_string(o.RefillSeconds) + " s",
      "while the table was kept full");
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  t->StartSampling();
  Holders holders;

  // 1. The table filled (and a hundred more tried), then kept full. The full
  // form fills it over one Hello deadline, so that the deadline then closes
  // as many a second as the attacker opens: the steady state of an attacker
  // that replaces every socket the server closes. The short form fills it at
  // once, and its honest games come before the deadline.
  const std::int64_t limit = tools::OpenFileLimitOf(pid);
  const tools::Usage near = tools::UsageOf(pid);
  const int fill =
      limit > 0 ? static_cast<int>(std::max<std::int64_t>(0, limit - near.fds + 100)) : 0;
  HeldStats opened;
  const int steps = o.Quick ? 1 : o.DeadlineSeconds * 10;
  const Clock::time_point began = Clock::now();
  for (int step = 0; step < steps; ++step) {
    std::this_thread::sleep_until(began + step * 100ms);
    const HeldStats some =
        holders.Open(fill * (step + 1) / steps - fill * step / steps, t->Port, 0);
    opened.Opened += some.Opened;
    opened.Failed += some.Failed;
  }
  holders.Refill(o.RefillRate);
  const tools::Usage full = TakenIn(pid, static_cast<int>(limit));
  const double fillMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();

  // 2. Honest pairs all the while, a few a second.
  {
    HonestCrowd crowd(t->Lobby, 2, 400);
    std::this_thread::sleep_for(std::chrono::seconds(o.RefillSeconds));
    crowd.Stop();
    f.Honest = Tally(crowd.Results());
  }
  const HeldStats stats = holders.Stats();
  holders.Refill(0);
  f.Notes.push_back("filled: " + std::to_string(opened.Opened) + " opened (" +
                    std::to_string(opened.Failed) + " failed) in " + Ms(fillMs) + "; server " +
                    std::to_string(full.fds) + " of " + std::to_string(limit) + " descriptors");
  f.Notes.push_back("meanwhile the server closed " + std::to_string(stats.ClosedByServer) +
                    " silent sockets and " + std::to_string(stats.Reopened) +
                    " replacements connected; " + std::to_string(stats.Held) + " held at the end");
  const double share = f.Honest.Started > 0 ? 100.0 * static_cast<double>(f.Honest.Completed) /
                                                  static_cast<double>(f.Honest.Started)
                                            : 0;
  const double p99 = tools::Percentile(f.Honest.MatchedMs, 0.99);
  char text[96];
  std::snprintf(text, sizeof text, "%.1f%% of honest games completed, HELLO to MATCHED p99 ",
                share);
  f.Key = text + Ms(p99);
  for (const std::string& why : f.Honest.Why) f.Notes.push_back("  " + why);
  // The short form wants every game; the full form's figure is a share.
  if (o.Quick) {
    CheckHonest(f);
  } else if (f.Honest.Started == 0 || share < 95 || p99 >= 50) {
    f.Failures.push_back(f.Key + " (at least 95% and under 50 ms wanted)");
  }

  // 3. Everything closed; back to the baseline.
  holders.CloseAll();
  return EndAttack(std::move(f), *t, o);
}

}  // namespace chess::hostile
