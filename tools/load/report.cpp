// chess-load's report: rooms, moves per second, latency, the server's CPU and
// memory, and the errors.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/harness.h"
#include "tools/load/load.h"

namespace chess::load {

namespace {

using tools::PrintLine;

// snprintf cuts the text at 63 characters rather than overrun the buffer.
std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// The nearest-rank percentile of sorted samples.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p) {
  // Must come before the clamp, whose lower bound of 1 would exceed an upper bound of 0.
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  // Ranks count from 1: for 5 samples, p 0.50 gives ceil(2.5) = 3, so index 2. The clamp keeps a
  // rank of 0 from wrapping around in the subtraction.
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Latencies are kept in nanoseconds: 1234567 prints as "1.235 ms".
std::string millis(std::int64_t ns) {
  return fixed(static_cast<double>(ns) / 1e6, 3) + " ms";
}

}  // namespace

// Reads the workers' plain fields and the room table without a lock, so it must run after every
// worker thread has been joined, as run() does. The result is the process's exit code.
int Report(const Shared& s, const std::vector<std::unique_ptr<Worker>>& workers,
           const Measures& m) {
  const Options& opt = s.opt;
  const std::int64_t total = opt.connections();
  std::vector<std::string> errors;
  std::int64_t errorCount = 0, moves = 0;
  std::vector<std::int64_t> latencies, beside, elsewhere;
  // Starting from the gate's opening makes the play time zero when no block arrived, and the rate
  // and latency lines are then left out.
  Clock::time_point lastBlock = s.start;
  for (auto& w : workers) {
    // A worker keeps only its first few messages but counts all its failures, so the list and the
    // count are merged separately.
    errors.insert(errors.end(), w->errors.begin(), w->errors.end());
    errorCount += w->errorCount;
    moves += w->moves;
    latencies.insert(latencies.end(), w->latencies.begin(), w->latencies.end());
    beside.insert(beside.end(), w->beside.begin(), w->beside.end());
    elsewhere.insert(elsewhere.end(), w->elsewhere.begin(), w->elsewhere.end());
    lastBlock = std::max(lastBlock, w->lastBlock);
  }
  std::int64_t rooms = 0, completed = 0;
  for (const auto& [id, r] : s.rooms) {
    if (r.White && r.Black) {
      ++rooms;
      if (r.CompletedSides == 2) ++completed;
    } else {
      // Count and message grow together here, so the "more" figure at the end stays right.
      ++errorCount;
      errors.push_back(id + ": only its " + (r.White ? "WHITE" : "BLACK") +
                       " player was one of ours");
    }
  }

  const std::string setup = "setup: " + fixed(std::chrono::duration<double>(m.setup).count(), 3) +
                            " s (connect retries: " + std::to_string(s.retries.load()) + ")";
  if (opt.lobby > 0) {
    PrintLine("lobby connections: " + std::to_string(total));
    // A connection counts as held once it was greeted and is not subtracted if it fails later.
    PrintLine("held: " + std::to_string(s.ready.load()) + " of " + std::to_string(total));
    PrintLine(setup);
  } else {
    PrintLine("connections: " + std::to_string(total));
    PrintLine("rooms: " + std::to_string(rooms));
    PrintLine("moves per room: " + std::to_string(opt.moves));
    PrintLine("games completed: " + std::to_string(completed) + " of " + std::to_string(opt.rooms));
    // Each move is counted once, by the side that sent it, and flooding rooms are included,
    // although their moves are left out of the latencies.
    PrintLine("moves: " + std::to_string(moves));
    if (opt.flood > 0) {
      PrintLine("flooding rooms: " + std::to_string(s.floodingRooms.load()) + " (" +
                std::to_string(opt.floodLines) + " junk lines before each White move)");
    }
    PrintLine(setup);
    // Ends at the last Board block, so QUIT and the closing of connections do not lower the rate.
    double seconds = std::chrono::duration<double>(lastBlock - s.start).count();
    if (moves > 0 && seconds > 0) {
      PrintLine("moves/s: " + std::to_string(std::llround(static_cast<double>(moves) / seconds)) +
                " (" + fixed(seconds, 3) + " s)");
      std::sort(latencies.begin(), latencies.end());
      // Sorts its argument in place, which both percentile() and back() for the maximum rely on. A
      // group may be empty, for example when every room floods.
      auto spread = [](std::vector<std::int64_t>& v) {
        std::sort(v.begin(), v.end());
        if (v.empty()) return std::string("no moves");
        return "p50 " + millis(percentile(v, 0.50)) + ", p99 " + millis(percentile(v, 0.99)) +
               ", max " + millis(v.back());
      };
      PrintLine("latency: " + spread(latencies));
      // The rooms a flood delays, against the rooms that share nothing with it
      // but the process.
      if (opt.flood > 0 && opt.roomThreads > 0) {
        PrintLine("latency beside the flooding rooms: " + spread(beside) + " (" +
                  std::to_string(beside.size()) + " moves)");
        PrintLine("latency on other room threads: " + spread(elsewhere) + " (" +
                  std::to_string(elsewhere.size()) + " moves)");
      }
      // The server's CPU time is what a shared machine does not distort: other
      // processes on its cores lower the moves per second, not this.
      if (m.cpuBefore >= 0 && m.cpuAfter >= 0) {
        // May exceed 100% when the server uses several cores: 3 s of CPU in 2 s of play is 150%,
        // and over 600000 moves 5.0 us each. The CPU readings span from just before the gate opens
        // until the workers are joined, slightly longer than the play time.
        double cpu = m.cpuAfter - m.cpuBefore;
        PrintLine("server CPU: " + fixed(cpu, 2) + " s (" +
                  std::to_string(std::llround(100 * cpu / seconds)) + "% of the play time): " +
                  fixed(cpu * 1e6 / static_cast<double>(moves), 1) + " us per move");
      }
    }
  }
  // Stays -1 without --pid, and also when set-up timed out or a connection had already finished,
  // since the memory would not be that of the full load.
  if (m.rssHeld >= 0) {
    std::int64_t per = opt.lobby > 0 ? total : rooms;
    std::string unit = opt.lobby > 0 ? "lobby connection" : "room";
    // From 50000 to 90000 kB with 1000 rooms is 40000 * 1024 / 1000 = 40960 bytes per room. With
    // no room at all the figure is 0 instead of a division by zero.
    PrintLine("server VmRSS: " + std::to_string(m.rssBefore) + " kB before, " +
              std::to_string(m.rssHeld) +
              " kB held: " + std::to_string(per > 0 ? (m.rssHeld - m.rssBefore) * 1024 / per : 0) +
              " bytes per " + unit);
  }
  for (const std::string& e : errors) PrintLine("error: " + e);
  // With 12 failures counted and 10 messages kept, this prints "... and 2 more".
  if (errorCount > static_cast<std::int64_t>(errors.size())) {
    PrintLine("error: ... and " +
              std::to_string(errorCount - static_cast<std::int64_t>(errors.size())) + " more");
  }
  // Completed games are compared with the rooms asked for, not the rooms seen, so a shortfall
  // fails the run even when no error was counted. A lobby run plays no games and is judged by
  // errors alone.
  const bool ok = errorCount == 0 && (opt.lobby > 0 || completed == opt.rooms);
  return ok ? 0 : 1;
}

}  // namespace chess::load
