// chess-soak's report: the rooms tallied, the figures, the failed checks.
#include <cstdio>

#include "tools/soak/soak.h"

namespace chess::soak {

// Adds to the room counts in f without clearing them, so call it once per Figures, after the
// players have finished; a session still running has no outcome in its room yet.
void TallyRooms(Soak& soak, Figures& f) {
  std::lock_guard lock(soak.roomsMutex);
  for (const auto& [id, r] : soak.rooms) {
    if (r.white && r.black) {
      ++f.bothOurs;
      if (*r.white == Outcome::Finished && *r.black == Outcome::Finished) {
        ++f.bothFinished;
      } else {
        // One Finished and one Cut also ends here. A side that Failed has already added its own
        // failure, so one bad game can count more than once.
        soak.failures.Add("room " + id + " between two of our players did not finish correctly");
      }
    } else {
      ++f.oneOurs;
    }
  }
}

void PrintFigures(Soak& soak, const Figures& f) {
  std::int64_t faults = 0;
  std::string perKind;
  for (Fault kind : AllFaults) {
    // The enum value is the index, which works because AllFaults, whose size sets the array's,
    // lists every enumerator and they number from 0.
    const std::int64_t n = soak.faultCounts[static_cast<std::size_t>(kind)];
    faults += n;
    perKind +=
        (perKind.empty() ? "" : ", ") + std::string(FaultName(kind)) + " " + std::to_string(n);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", f.stormSeconds);
  const PlayerStats& p = soak.players;
  // The console's counts include the warm-up, so it is subtracted: 5000 connections at the end and
  // 400 after the warm-up print as 4600.
  tools::PrintLine("storm: " + std::string(seconds) + " s, " +
                   std::to_string(f.counts.connected - f.warmCounts.connected) + " connections, " +
                   std::to_string(faults) + " broken clients (" + perKind + ")");
  tools::PrintLine("games: " + std::to_string(p.sessions) + " player sessions, " +
                   std::to_string(p.moves) + " moves sent; " + std::to_string(f.bothFinished) +
                   " of " + std::to_string(f.bothOurs) +
                   " rooms between our players finished correctly; " + std::to_string(f.oneOurs) +
                   " rooms cut short by a broken opponent; " +
                   std::to_string(f.counts.started - f.warmCounts.started) + " rooms started, " +
                   std::to_string(f.counts.ended - f.warmCounts.ended) + " ended");
  tools::PrintLine("status at rest: " + f.statusDetail);
  tools::PrintLine("server: cold " + tools::Describe(f.cold) + "; after warm-up " +
                   tools::Describe(f.baseline) + "; peak " + tools::Describe(f.peak) +
                   "; after the storm " + tools::Describe(f.after));
}

int PrintFailures(Failures& failures) {
  // The list stops growing at 20 entries but the count does not: 35 failures print "35 checks" and
  // 20 lines.
  tools::PrintLine("FAILED: " + std::to_string(failures.count.load()) + " checks");
  std::lock_guard lock(failures.mutex);
  for (const std::string& f : failures.list) tools::PrintLine("  " + f);
  return 1;
}

}  // namespace chess::soak
