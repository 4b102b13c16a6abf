// chess-soak's parts: its command line, our players, the broken clients, the
// server brought to rest, and the report. What they share is one Soak: the
// failed checks and the counts, written by many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/harness.h"

namespace chess::soak {

// The command line.
struct Options {
  std::string chess;
  int seconds = 60;
  int players = 8;
  int faulters = 8;
  int idle = 300;
  std::set<std::string> skip;
};

extern const std::string_view UsageText;

// Reads the command line (argv[0] locates the chess executable by default);
// prints a one-line message and returns nothing when it is bad.
std::optional<Options> ParseOptions(int argc, char** argv);

// The kinds of broken client, in the order the faulters take them.
enum class Fault { Silent, Flood, Binary, Reset, HelloClose, RoomClose, HelloQuit };
constexpr Fault AllFaults[] = {Fault::Silent,     Fault::Flood,     Fault::Binary,   Fault::Reset,
                               Fault::HelloClose, Fault::RoomClose, Fault::HelloQuit};
// "silent", "flood", ..., as --skip names them.
std::string_view FaultName(Fault f);

// The failed checks, from any thread.
struct Failures {
  std::mutex mutex;
  std::vector<std::string> list;
  std::atomic<int> count{0};

  // Records one failed check; its text is kept as one line of at most 300
  // bytes (received text shows its line feeds as \n).
  void Add(const std::string& what) {
    ++count;
    std::string line;
    for (const char c : what.substr(0, 300))
      line += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::lock_guard lock(mutex);
    if (list.size() < 20) list.push_back(line);
  }
};

// How one of our players' sessions ended.
enum class Outcome { Finished, Cut, Failed, Unpaired };

// Per room, the outcome seen by each of our players in it.
struct RoomRecord {
  std::optional<Outcome> white;
  std::optional<Outcome> black;
};

struct PlayerStats {
  std::atomic<std::int64_t> sessions{0}, finished{0}, cut{0}, unpaired{0}, moves{0};
};

// What the players and faulters of one run record, from many threads.
struct Soak {
  Failures failures;
  std::mutex roomsMutex;
  std::map<std::string, RoomRecord> rooms;  // guarded by roomsMutex
  PlayerStats players;
  std::atomic<std::int64_t> faultCounts[std::size(AllFaults)] = {};

  // Forgets the rooms and counts of a warm-up; the failures stay.
  void ResetCounts();
};

// Plays sessions against the server on `port` until `stop`.
void PlayerThread(Soak& soak, int port, const std::atomic<bool>& stop);

// Runs broken clients of the given kinds against the server on `port` until
// `stop`, in an order drawn from `seed`.
void FaulterThread(Soak& soak, int port, const std::atomic<bool>& stop,
                   const std::vector<Fault>& kinds, unsigned seed);

// Runs players and faulters for `seconds`, holding `idle` silent connections.
void Storm(Soak& soak, int port, const Options& o, int seconds, int idle, unsigned seed);

// Waits until the server has no room left, then pairs away any dead player
// left in the waiting list, so that nothing at all remains. True when the
// status report then reads 0 and 0.
bool Quiesce(tools::ServerProcess& server, int port);

// Builds a state whose counts are known (one room two plies in, one player
// waiting) and checks the report against it; then takes it down again.
// `detail` gets the report as read.
bool CheckStatusCounts(tools::ServerProcess& server, int port, std::string& detail);

// What a run measured, for the report.
struct Figures {
  double stormSeconds = 0;
  tools::ServerProcess::Counts warmCounts,
      counts;  // the console's, after the warm-up and at the end
  std::string statusDetail;
  tools::Usage cold, baseline, peak, after;
  std::int64_t bothOurs = 0, bothFinished = 0, oneOurs = 0;  // rooms, by whose players were ours
};

// Counts the rooms by whose players were ours into `f`; a room between two of
// ours that did not finish on both sides is a failure.
void TallyRooms(Soak& soak, Figures& f);

// The figures: the storm, the games, the status at rest, the server's usage.
void PrintFigures(Soak& soak, const Figures& f);

// "FAILED: N checks" and one line per kept failure; returns 1.
int PrintFailures(Failures& failures);

}  // namespace chess::soak
