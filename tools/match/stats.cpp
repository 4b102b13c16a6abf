// The figures of a pairing: the Elo difference its score stands for, with a
// 95% interval, and the spread of the reply times.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tools/harness.h"
#include "tools/match/match.h"

namespace chess::match {

double Score::Fraction() const { return Games() == 0 ? 0.5 : Points() / Games(); }

double EloFromScore(double s) {
  if (s <= 0) return -std::numeric_limits<double>::infinity();
  if (s >= 1) return std::numeric_limits<double>::infinity();
  return -400.0 * std::log10(1.0 / s - 1.0);
}

EloEstimate EstimateElo(const Score& s) {
  EloEstimate e;
  const int n = s.Games();
  if (n == 0) return e;
  const double mean = s.Fraction();
  // The variance of one game's score around the mean, from the games played
  // (a draw is worth a half); the mean of n games varies by 1/n of it.
  const double var = (s.Wins * (1 - mean) * (1 - mean) + s.Draws * (0.5 - mean) * (0.5 - mean) +
                      s.Losses * mean * mean) /
                     n;
  constexpr double z = 1.959964;
  double low = 0, high = 0;
  if (var > 0) {
    const double half = z * std::sqrt(var / n);
    low = mean - half;
    high = mean + half;
  } else {
    // Every game ended alike, so the games show no spread to measure: the
    // Wilson interval of a win-or-lose game instead (the widest spread a
    // score can have), which stays finite on the side away from 0 or 1.
    const double z2 = z * z;
    const double centre = (mean + z2 / (2 * n)) / (1 + z2 / n);
    const double half = z / (1 + z2 / n) * std::sqrt(mean * (1 - mean) / n + z2 / (4.0 * n * n));
    // At a score of 0 or 1 the bound on that side is the score itself, which
    // rounding would leave a hair inside.
    low = mean == 0 ? 0 : centre - half;
    high = mean == 1 ? 1 : centre + half;
  }
  e.Elo = EloFromScore(mean);
  e.Low = EloFromScore(low);
  e.High = EloFromScore(high);
  e.SignificantlyAbove = low > 0.5;
  return e;
}

std::string FormatElo(double elo) {
  if (std::isinf(elo)) return elo > 0 ? "+inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.0f", elo);
  // "-0" reads oddly for a difference that rounds to nothing.
  return std::string(buf) == "-0" ? "+0" : buf;
}

TimeSummary SummarizeTimes(std::vector<double> millis) {
  TimeSummary t;
  if (millis.empty()) return t;
  std::sort(millis.begin(), millis.end());
  t.Count = millis.size();
  t.Median = tools::Percentile(millis, 0.5);
  t.P99 = tools::Percentile(millis, 0.99);
  t.Max = millis.back();
  return t;
}

}  // namespace chess::match
