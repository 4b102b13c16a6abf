/*
 * Turns finished Figures into console text, line by line through PrintLine. The small formatters
 * below build the cells that the per-attack block and the summary table have in common, so both
 * show a figure the same way. Nothing is measured or kept between calls: the verdict rests solely
 * on each attack's Failures.
 */
#include "tools/hostile/report.h"

#include <string>

namespace chess::hostile {

using tools::PrintLine;

namespace {

std::string honestText(const Figures& f) {
  return std::to_string(f.Honest.Completed) + "/" + std::to_string(f.Honest.Started);
}

std::string matchedText(const Figures& f) {
  // Without a single matched player there is no percentile to show, so the cell is a dash.
  if (f.Honest.MatchedMs.empty()) return "-";
  return Ms(tools::Percentile(f.Honest.MatchedMs, 0.5)) + " / " +
         Ms(tools::Percentile(f.Honest.MatchedMs, 0.99));
}

std::string usageText(int before, int peak, int after) {
  // A negative count stands for a reading that was not taken: 12, -1, 14 gives "12 / - / 14".
  const auto shown = [](int v) { return v < 0 ? std::string("-") : std::to_string(v); };
  return shown(before) + " / " + shown(peak) + " / " + shown(after);
}

std::string rssText(const Figures& f) {
  const auto shown = [](std::int64_t v) { return v < 0 ? std::string("-") : KiB(v); };
  return shown(f.Before.rssKiB) + " / " + shown(f.Peak.rssKiB) + " / " + shown(f.After.rssKiB);
}

}  // namespace

void PrintFigures(const Figures& f) {
  PrintLine("== " + f.Name + ": " + f.Title);
  PrintLine("  honest games " + f.HonestWhat + ": " + honestText(f) + " completed; HELLO to " +
            "MATCHED p50 / p99: " + matchedText(f));
  PrintLine("  server descriptors before / peak / after: " +
            usageText(f.Before.fds, f.Peak.fds, f.After.fds) + "; resident: " + rssText(f));
  for (const std::string& n : f.Notes) PrintLine("  " + n);
  for (const std::string& why : f.Failures) PrintLine("  FAIL: " + why);
  if (f.Failures.empty()) PrintLine("  ok");
}

int PrintSummary(const std::vector<Figures>& all) {
  PrintLine("");
  // The seven columns here, the rule below and the cells of each row must stay in the same order
  // and number.
  PrintLine(
      "| attack | honest games | HELLO to MATCHED p50 / p99 | descriptors before / peak / "
      "after | resident before / peak / after | figure | checks |");
  PrintLine("|---|---|---|---|---|---|---|");
  int failed = 0;
  for (const Figures& f : all) {
    // Counts failed checks, not attacks: one attack with two failures adds 2. An empty list leaves
    // 0 and ends in "OK".
    failed += static_cast<int>(f.Failures.size());
    PrintLine(
        "| " + f.Name + " | " + honestText(f) + " | " + matchedText(f) + " | " +
        usageText(f.Before.fds, f.Peak.fds, f.After.fds) + " | " + rssText(f) + " | " + f.Key +
        " | " +
        (f.Failures.empty() ? std::string("ok") : std::to_string(f.Failures.size()) + " failed") +
        " |");
  }
  PrintLine("");
  if (failed == 0) {
    PrintLine("OK");
    return 0;
  }
  PrintLine("FAILED: " + std::to_string(failed) + " checks");
  for (const Figures& f : all) {
    for (const std::string& why : f.Failures) PrintLine(f.Name + ": " + why);
  }
  return 1;
}

}  // namespace chess::hostile
