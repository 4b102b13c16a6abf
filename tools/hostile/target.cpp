/*
 * Runs a chess server as the target of an attack and judges whether it recovers. Starting it can
 * include a warm-up, after which its descriptors and resident memory become the baseline; a
 * sampler thread then tracks the peak of both while the attack runs. At the end the sampler stops
 * first, because its peak sets how much memory the server may keep, then the usage is polled until
 * it is back near the baseline, and only then is the server stopped. Whatever goes wrong on the
 * way is added to the failures in Figures.
 */
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "tools/hostile/attacks.h"

namespace chess::hostile {

using namespace std::chrono_literals;
using tools::Usage;

namespace {

// The cores of a list such as "0,1" or "2-3,6".
cpu_set_t coresOf(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t start = 0;
  while (start < list.size()) {
    // Without a further comma, find gives npos and min turns it into the list's end. For "2-3,6"
    // the items are "2-3" and "6", setting cores 2, 3 and 6.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string item(list.substr(start, comma - start));
    int lo = 0, hi = 0;
    const int got = std::sscanf(item.c_str(), "%d-%d", &lo, &hi);
    if (got == 1) hi = lo;
    // An item that does not start with a number leaves got below 1 and sets no core.
    for (int c = lo; got >= 1 && c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    start = comma + 1;
  }
  return set;
}

}  // namespace

// Returns null with the reason in `why` when the server does not start or a warm-up game fails.
std::unique_ptr<Target> Target::Start(const Options& o, std::string& why, bool warmUp,
                                      const std::vector<std::string>& extra) {
  auto t = std::make_unique<Target>();
  // The server inherits the cores of the thread that starts it; ours come back
  // afterwards, so that the attackers stay on the cores we were given.
  cpu_set_t ours;
  const bool pinned = !o.ServerCpus.empty() && sched_getaffinity(0, sizeof ours, &ours) == 0;
  if (pinned) {
    const cpu_set_t server = coresOf(o.ServerCpus);
    sched_setaffinity(0, sizeof server, &server);
  }
  std::string failure;
  // A free port can be taken before the server binds it, so each of up to five attempts asks for a
  // new one. Port 0 means not started.
  for (int attempt = 0; attempt < 5 && t->Port == 0; ++attempt) {
    t->Port = tools::FreeLoopbackPort();
    if (!t->Server.Start(o.Chess, t->Port, static_cast<rlim_t>(o.ServerFiles), extra)) {
      failure = t->Server.Failure();
      t->Server.Stop();
      t->Port = 0;
    }
  }
  // Restored after success and failure alike, and before the warm-up, whose threads inherit this
  // thread's cores.
  if (pinned) sched_setaffinity(0, sizeof ours, &ours);
  if (t->Port == 0) {
    std::string args;
    for (const std::string& a : extra) args += " " + a;
    std::string said = failure.substr(0, failure.find('\n'));
    why = "could not start " + o.Chess + " server" + args + (said.empty() ? "" : ": " + said);
    return nullptr;
  }
  t->Lobby.Port = t->Port;
  if (warmUp) {
    // Honest games on eight threads (so that every thread of the server's
    // pool has run rooms, with their stacks and allocator arenas) and a burst
    // of idle connections.
    {
      // The inner block destroys these connections and the crowd before the pause below, so that
      // the baseline is read without them.
      std::vector<std::unique_ptr<tools::Conn>> idle;
      // From addresses of their own, so that a cap per address is not reached.
      for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<tools::Conn>(t->Port, 2 + i));
      HonestCrowd crowd(t->Lobby, 8);
      std::this_thread::sleep_for(1500ms);
      crowd.Stop();
      const HonestTally warm = Tally(crowd.Results());
      if (warm.Completed != warm.Started) {
        why = "honest games failed before any attack: " + (warm.Why.empty() ? "" : warm.Why[0]);
        return nullptr;
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  t->Baseline = tools::UsageOf(t->Server.Pid());
  t->peak_ = t->Baseline;
  return t;
}

// Covers attacks that return early: destroying a joinable std::thread would terminate the process.
Target::~Target() {
  StopSampling();
}

void Target::StartSampling() {
  // Must be set before the thread starts, or its loop could end at once. From then until the join
  // only the sampler touches peak_, which has no lock.
  sampling_ = true;
  peak_ = tools::UsageOf(Server.Pid());
  sampler_ = std::thread([this] {
    while (sampling_) {
      const Usage u = tools::UsageOf(Server.Pid());
      peak_.fds = std::max(peak_.fds, u.fds);
      peak_.rssKiB = std::max(peak_.rssKiB, u.rssKiB);
      std::this_thread::sleep_for(100ms);
    }
  });
}

// Can wait for the sampler's current 100 ms sleep. A second call skips the join and returns the
// same peak.
Usage Target::StopSampling() {
  sampling_ = false;
  if (sampler_.joinable()) sampler_.join();
  return peak_;
}

// Memory allowed to stay after an attack: 1024 KiB plus half a KiB for each descriptor above the
// baseline. From 20 descriptors to a peak of 420 that is 1024 + 200 = 1224 KiB.
std::int64_t KeptKiB(const Usage& base, const Usage& peak) {
  return 1024 + std::max(0, peak.fds - base.fds) / 2;
}

namespace {

std::int64_t rssCap(const Usage& base, const Usage& peak) {
  return static_cast<std::int64_t>(static_cast<double>(base.rssKiB) * 1.1) + KeptKiB(base, peak);
}

}  // namespace

// The descriptor cap is rounded up, so a baseline of 21 allows 24. A negative reading never counts
// as settled.
bool Settled(const Usage& u, const Usage& base, const Usage& peak) {
  const auto fdsCap = static_cast<int>(std::ceil(base.fds * 1.1));
  return u.fds >= 0 && u.fds <= fdsCap && u.rssKiB >= 0 && u.rssKiB <= rssCap(base, peak);
}

// Returns the last reading whether or not it settled in time; CheckSettled does the judging.
Usage Target::Settle(int seconds, const Usage& peak) {
  const auto until = tools::Clock::now() + std::chrono::seconds(seconds);
  Usage u = tools::UsageOf(Server.Pid());
  while (!Settled(u, Baseline, peak) && tools::Clock::now() < until) {
    std::this_thread::sleep_for(250ms);
    u = tools::UsageOf(Server.Pid());
  }
  return u;
}

void CheckHonest(Figures& f) {
  const HonestTally& h = f.Honest;
  // Tested separately, since 0 of 0 completed would otherwise pass.
  if (h.Started == 0) {
    f.Failures.push_back("no honest game was played " + f.HonestWhat);
  } else if (h.Completed != h.Started) {
    f.Failures.push_back("honest games " + f.HonestWhat + ": " + std::to_string(h.Completed) +
                         " of " + std::to_string(h.Started) + " completed (" +
                         (h.Why.empty() ? std::string("?") : h.Why[0]) + ")");
  }
}

void CheckSettled(Figures& f) {
  if (f.After.fds > static_cast<int>(std::ceil(f.Before.fds * 1.1))) {
    f.Failures.push_back("descriptors not back: " + std::to_string(f.Before.fds) + " before, " +
                         std::to_string(f.After.fds) + " after");
  }
  if (f.After.rssKiB > rssCap(f.Before, f.Peak)) {
    f.Failures.push_back(
        "resident memory not back within 10% (plus " + KiB(KeptKiB(f.Before, f.Peak)) +
        " kept for good): " + KiB(f.Before.rssKiB) + " before, " + KiB(f.After.rssKiB) + " after");
  }
}

// On null the failure is already in `f`, so the caller can return it as it is. Sampling is left to
// the caller to start.
std::unique_ptr<Target> BeginAttack(Figures& f, const Options& o,
                                    const std::vector<std::string>& extra) {
  std::string why;
  std::unique_ptr<Target> t = Target::Start(o, why, true, extra);
  if (!t) {
    f.Failures.push_back(why);
    return nullptr;
  }
  f.Before = t->Baseline;
  return t;
}

void SettleAfterAttack(Figures& f, Target& t, const Options& o) {
  f.Peak = t.StopSampling();
  f.After = t.Settle(o.Quick ? 10 : 20, f.Peak);
  CheckSettled(f);
}

void StopAfterAttack(Figures& f, Target& t) {
  const int status = t.Server.Stop();
  if (status != 0) f.Failures.push_back("exit status after quit: " + std::to_string(status));
}

Figures NewFigures(std::string name, std::string title, std::string honestWhat) {
  Figures f;
  f.Name = std::move(name);
  f.Title = std::move(title);
  f.HonestWhat = std::move(honestWhat);
  return f;
}

Figures EndAttack(Figures f, Target& t, const Options& o) {
  // The server must still be running here, as its usage is read by process ID.
  SettleAfterAttack(f, t, o);
  StopAfterAttack(f, t);
  return f;
}

int RoomThreadsOf(pid_t pid) {
  cpu_set_t set;
  // Asks for the server's own affinity, which Start may have made different from ours; falls back
  // to 2, also the minimum.
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return 2;
  return std::max(CPU_COUNT(&set), 2);
}

std::int64_t RoomsStartedWhenQuiet(tools::ServerProcess& server, int ms) {
  // The result of the wait is not used: after a time-out the count so far is returned.
  server.WaitForTally([](const tools::ServerProcess::Counts& c) { return c.ended >= c.started; },
                      ms);
  return server.Tally().started;
}

double MsSince(tools::Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(tools::Clock::now() - t).count();
}

std::string Ms(double ms) {
  char text[32];
  // Both choices must switch at the same 10000: 9.5 gives "9.50 ms", 250 gives "250 ms" and 12500
  // gives "12.5 s".
  std::snprintf(text, sizeof text,
                ms < 10      ? "%.2f ms"
                : ms < 10000 ? "%.0f ms"
                             : "%.1f s",
                ms < 10000 ? ms : ms / 1000);
  return text;
}

std::string KiB(std::int64_t kib) {
  char text[32];
  if (kib >= 10 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%lld KiB", static_cast<long long>(kib));
  }
  return text;
}

}  // namespace chess::hostile
