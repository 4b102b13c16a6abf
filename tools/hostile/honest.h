// Honest players: pairs that arrive one at a time, are paired with each other,
// and play a whole game checked byte for byte, with the time from each HELLO
// to its MATCHED line.
//
// Arrivals go through a gate (one mutex per server): a pair's first player
// sends HELLO and waits, the second sends HELLO and the two are paired, and
// only then may anyone else arrive. So the lobby can never pair an honest
// player with a stranger, except with a connection the server should have
// known to be gone. The games themselves run concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/harness.h"

namespace chess::hostile {

// One honest pair's fate.
struct PairResult {
  tools::Clock::time_point Began;  // when the first player connected
  int Players = 0;                 // honest players that sent HELLO (1 or 2)
  int RealOpponents = 0;           // of them, paired with each other
  bool Completed = false;          // the whole game was played and both closed
  std::vector<double> MatchedMs;   // HELLO to MATCHED, per player that got one
  std::string Why;                 // what went wrong, when not Completed
};

// A pair of honest players paired with each other: Black waited, White came
// second. Both have read their MATCHED line and the opening Board block.
struct Pair {
  std::unique_ptr<tools::Conn> White, Black;
  std::string RoomID;
};

// The gate arrivals pass one at a time, and the wait that bounds every read.
struct Arrivals {
  int Port = 0;
  int WaitMs = 5000;
  std::mutex Gate;
};

// Brings two honest players in through the gate and pairs them. `before`, if
// set, runs inside the gate just before the first player arrives. Nothing when
// they were not paired with each other (the reason in `r`).
std::unique_ptr<Pair> ArrivePair(Arrivals& a, PairResult& r,
                                 const std::function<void()>& before = {});

// Plays the room's honest game (tools::ChosenMove) to its end; true when every
// block was right and both connections closed after it.
bool PlayGame(Pair& p, int waitMs, PairResult& r);

// One honest pair from arrival to the end of its game.
PairResult PlayPair(Arrivals& a, const std::function<void()>& before = {});

// Threads that play honest pairs back to back (with `pauseMs` between two pairs
// of a thread) until stopped.
class HonestCrowd {
 public:
  HonestCrowd(Arrivals& a, int threads, int pauseMs = 0, std::function<void()> before = {});
  ~HonestCrowd() { Stop(); }
  HonestCrowd(const HonestCrowd&) = delete;
  HonestCrowd& operator=(const HonestCrowd&) = delete;

  // Lets every thread finish its current pair, then joins them.
  void Stop();
  // Every result so far; complete once stopped.
  std::vector<PairResult> Results();

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<PairResult> results_;
  std::vector<std::thread> threads_;
};

// Honest games summed up: how many started and completed, and HELLO to MATCHED.
struct HonestTally {
  std::int64_t Started = 0, Completed = 0, Players = 0, RealOpponents = 0;
  std::vector<double> MatchedMs;  // sorted
  std::vector<std::string> Why;   // the first few reasons for failures
};
HonestTally Tally(const std::vector<PairResult>& results);

// A paced room: an honest pair playing knights out and back (legal for ever)
// at `rate` plies per second until `stop`, then White resigns. Each ply's
// latency runs from the move line going out to the later of the two Board
// blocks arriving.
struct Ply {
  tools::Clock::time_point Sent;
  double Ms = 0;
};
PairResult PlayPaced(Arrivals& a, double rate, const std::atomic<bool>& stop,
                     std::atomic<int>& ready, std::vector<Ply>& plies);
// The same for a pair already paired (the result's Why and Completed set).
void PlayPacedPair(Pair& p, int waitMs, double rate, const std::atomic<bool>& stop,
                   std::vector<Ply>& plies, PairResult& r);

// Honest players that arrive one by one, `gapMs` apart, with no gate: each
// sends HELLO and waits for its MATCHED line; two of them paired with each
// other play their game. A player paired with a connection not ours has lost
// its chance of a game. The counts after every player is done.
struct LoneArrivals {
  int Players = 0;                // honest players that sent HELLO
  int HonestOpponents = 0;        // of them, paired with another of ours
  int Completed = 0;              // of those, whose game completed
  int Strangers = 0;              // paired with a connection not ours
  int Unpaired = 0;               // never paired (the last one, or refused)
  std::vector<double> MatchedMs;  // sorted
  std::vector<std::string> Why;   // the first few reasons
};
LoneArrivals ArriveAlone(int port, int players, int gapMs, int waitMs);

}  // namespace chess::hostile
