// The attacks on the lobby: connections that hold a descriptor without a word,
// connections that hold a partial line, and players that leave as soon as they
// are registered.
#include <algorithm>

#include "protocol/protocol.h"
#include "tools/hostile/attacks.h"
#include "tools/hostile/holder.h"

namespace chess::hostile {

using namespace std::chrono_literals;
using tools::Clock;
using tools::Conn;

namespace {

// Honest pairs on `threads` threads for `ms`.
HonestTally honestFor(Arrivals& a, int threads, int ms) {
  HonestCrowd crowd(a, threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  crowd.Stop();
  return Tally(crowd.Results());
}

std::string pairsText(const HonestTally& h) {
  return std::to_string(h.Completed) + " of " + std::to_string(h.Started) + " completed";
}

// Waits until the server holds `want` descriptors, or they stopped rising
// for a second; its usage then.
tools::Usage takenIn(pid_t pid, int want) {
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

// Resident memory per connection the server held at its peak.
std::int64_t perConnection(const tools::Usage& before, const tools::Usage& peak) {
  return (peak.rssKiB - before.rssKiB) / std::max(1, peak.fds - before.fds);
}

}  // namespace

Figures RunIdle(const Options& o) {
  Figures f;
  f.Name = "idle";
  f.Title = std::to_string(o.Idle) + " sockets that never send a byte";
  f.HonestWhat = "after the deadline";
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  t->StartSampling();
  Holders holders;

  // 1. The idle sockets; honest pairs while they are held.
  const HeldStats opened = holders.Open(o.Idle, t->Port, 0);
  const tools::Usage held = takenIn(pid, f.Before.fds + static_cast<int>(opened.Opened));
  const HonestTally during = honestFor(t->Lobby, 2, 2000);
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
  const tools::Usage full = takenIn(pid, static_cast<int>(limit));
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
  f.Honest = honestFor(t->Lobby, 2, 3000);
  CheckHonest(f);

  // 4. Everything closed; back to the baseline.
  holders.CloseAll();
  SettleAfterAttack(f, *t, o);
  StopAfterAttack(f, *t);
  return f;
}

Figures RunPartial(const Options& o) {
  Figures f;
  f.Name = "partial";
  f.Title = std::to_string(o.Partial) + " sockets holding " +
            std::to_string(chess::MaxLineBytes - 1) + " bytes without a line feed";
  f.HonestWhat = "while they were held";
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  t->StartSampling();
  Holders holders;

  // 1. The partial lines, then a moment for the server to take them in.
  const HeldStats opened =
      holders.Open(o.Partial, t->Port, static_cast<int>(chess::MaxLineBytes - 1));
  takenIn(pid, f.Before.fds + static_cast<int>(opened.Opened));
  std::this_thread::sleep_for(500ms);
  f.Honest = honestFor(t->Lobby, 2, 2000);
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
  Figures f;
  f.Name = "ghost";
  f.Title = "HELLO then close at " + std::to_string(o.GhostRate) + "/s for " +
            std::to_string(o.GhostSeconds) + " s";
  f.HonestWhat = "arriving behind a departed player";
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
  SettleAfterAttack(f, *t, o);
  StopAfterAttack(f, *t);
  return f;
}

}  // namespace chess::hostile
