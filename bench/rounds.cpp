/*
 * Boils repeated throughput rounds down to the one with the median rate, beside the slowest and
 * fastest rates. Both sum_up overloads sort their own copy of the rounds and take the middle one
 * for its time and bytes, then fold the correctness of every round into it.
 */
#include "rounds.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace mox::bench {
namespace {

template <class Run>
double rate_of_run(const Run& run) {
  return rate_of(static_cast<double>(run.bytes), run.seconds);
}

// Sorts by rate and gives the middle round with the slowest and fastest rates.
template <class Run>
Run median_by_rate(std::vector<Run>& rounds, double& slowest, double& fastest) {
  // Needs at least one round, which both callers make sure of. An even count gives the upper
  // middle: index 2 of four.
  std::sort(rounds.begin(), rounds.end(),
            [](const Run& a, const Run& b) { return rate_of_run(a) < rate_of_run(b); });
  slowest = rate_of_run(rounds.front());
  fastest = rate_of_run(rounds.back());
  return rounds[rounds.size() / 2];
}

}  // namespace

// A run without measured time gets rate 0 instead of a division by zero.
double rate_of(double bytes, double seconds) { return seconds > 0 ? bytes / seconds : 0; }

Rounds sum_up(std::vector<ThroughputRun> rounds) {
  Rounds out;
  if (rounds.empty()) return out;
  out.median = median_by_rate(rounds, out.slowest, out.fastest);
  // Each of these fields takes its worst value over the rounds: 3, 3 and 2 complete viewers give
  // 2.
  for (const auto& round : rounds) {
    out.median.intact = out.median.intact && round.intact;
    out.median.viewers_complete = std::min(out.median.viewers_complete, round.viewers_complete);
    out.median.viewers_evicted = std::max(out.median.viewers_evicted, round.viewers_evicted);
    out.median.viewers_wrong = std::max(out.median.viewers_wrong, round.viewers_wrong);
    out.median.stalled_evicted = out.median.stalled_evicted && round.stalled_evicted;
    out.median.rss_growth = std::max(out.median.rss_growth, round.rss_growth);
  }
  return out;
}

PlainRounds sum_up(std::vector<PlainThroughput> rounds) {
  PlainRounds out;
  if (rounds.empty()) return out;
  out.median = median_by_rate(rounds, out.slowest, out.fastest);
  for (const auto& round : rounds) out.median.intact = out.median.intact && round.intact;
  return out;
}

std::string spread_text(double slowest, double fastest) {
  constexpr double kMiB = 1024.0 * 1024.0;
  return fmt::format("{:.1f}-{:.1f} MiB/s", slowest / kMiB, fastest / kMiB);
}

}  // namespace mox::bench
