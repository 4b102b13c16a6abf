// The attacks chess-hostile runs against the real server, each against a fresh
// server process of its own, while honest pairs play; and what each measured.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/harness.h"
#include "tools/hostile/honest.h"
#include "tools/hostile/options.h"

namespace chess::hostile {

// The figures of one attack and the checks it failed (one line each).
struct Figures {
  std::string Name;        // "idle"
  std::string Title;       // what the attacker did, with its size
  std::string HonestWhat;  // which honest games are counted, e.g. "after the deadline"
  HonestTally Honest;
  tools::Usage Before, Peak, After;
  std::string Key;  // the attack's own figure, for the summary
  std::vector<std::string> Notes;
  std::vector<std::string> Failures;
};

// The server under attack: a fresh `chess server` started, warmed up with a
// few honest games and idle connections so that its baseline holds its thread
// stacks and allocator arenas, then measured.
class Target {
 public:
  // Nothing (the reason in `why`) when the server would not start. `extra`
  // follows the address on the server's command line.
  static std::unique_ptr<Target> Start(const Options& o, std::string& why, bool warmUp = true,
                                       const std::vector<std::string>& extra = {});
  ~Target();

  tools::ServerProcess Server;
  int Port = 0;
  Arrivals Lobby;
  tools::Usage Baseline;

  // Samples the server's usage every 100 ms from now on; the peak when stopped.
  void StartSampling();
  tools::Usage StopSampling();

  // Waits up to `seconds` for the descriptors and resident memory to come back
  // (see Settled); the last sample.
  tools::Usage Settle(int seconds, const tools::Usage& peak);

 private:
  std::atomic<bool> sampling_{false};
  std::thread sampler_;
  tools::Usage peak_;
};

// What a server keeps for good once it has served a burst, beyond its
// baseline: its reactor keeps one record (176 bytes) for every descriptor it
// ever had open at once, for reuse, and the allocator keeps the pages around
// them and its per-thread caches. Measured: 0.45 KiB per descriptor at the
// peak, and a second burst of the same size adds nothing. Hence 512 bytes per
// descriptor of the attack's peak, and 1 MiB.
std::int64_t KeptKiB(const tools::Usage& base, const tools::Usage& peak);

// True when `u` is back: its descriptors within 10% of `base`, its resident
// memory within 10% of `base` plus KeptKiB.
bool Settled(const tools::Usage& u, const tools::Usage& base, const tools::Usage& peak);

// Checks shared by the attacks: every counted honest game completed (and at
// least one was played); usage back near the baseline after the attack.
void CheckHonest(Figures& f);
void CheckSettled(Figures& f);

// The figures of an attack not yet run: its name, what it does (or "" while
// its size is not known) and which honest games it counts.
Figures NewFigures(std::string name, std::string title, std::string honestWhat);

// The frame of an attack: a fresh server, warmed up, its baseline in f.Before
// (nothing, with the reason among f's failures, when it would not start); the
// attack then starts sampling when it begins. After it: the peak and the usage
// back (CheckSettled); then the server stopped with quit, which must end it
// with status 0.
std::unique_ptr<Target> BeginAttack(Figures& f, const Options& o,
                                    const std::vector<std::string>& extra = {});
void SettleAfterAttack(Figures& f, Target& t, const Options& o);
void StopAfterAttack(Figures& f, Target& t);
// The usual end of an attack: SettleAfterAttack, StopAfterAttack, and the
// figures returned.
Figures EndAttack(Figures f, Target& t, const Options& o);

// The attacks. Each starts and stops its own server.
Figures RunIdle(const Options& o);
Figures RunPartial(const Options& o);
Figures RunGhost(const Options& o);
Figures RunHostage(const Options& o);
Figures RunConsole(const Options& o);
Figures RunSignals(const Options& o);
Figures RunNewcomer(const Options& o, bool reset);
Figures RunRefill(const Options& o);
Figures RunSquatCap(const Options& o);
Figures RunSquatAbandon(const Options& o);
Figures RunFlooding(const Options& o);
Figures RunRelay(const Options& o);
Figures RunDrain(const Options& o);

// Honest pairs on `threads` threads for `ms`.
HonestTally HonestFor(Arrivals& a, int threads, int ms);

// Waits until server `pid` holds `want` descriptors, or they stopped rising
// for a second; its usage then.
tools::Usage TakenIn(pid_t pid, int want);

// The room threads of server `pid`: one per core it may run on, at least two;
// rooms are handed to them in turn, in the order they start.
int RoomThreadsOf(pid_t pid);

// Waits up to `ms` for the server's console to count as many ended rooms as
// started ones; the rooms it has started then.
std::int64_t RoomsStartedWhenQuiet(tools::ServerProcess& server, int ms);

// Milliseconds from `t` until now.
double MsSince(tools::Clock::time_point t);

// Text helpers for the figures.
std::string Ms(double ms);
std::string KiB(std::int64_t kib);

}  // namespace chess::hostile
