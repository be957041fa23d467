#pragma once

#include <string>
#include <vector>

#include "plain_pty.hpp"
#include "scenarios.hpp"

// Rounds of one throughput figure summed up by their median round. On a
// shared machine a pty now and then runs a round at twice its usual rate or
// half of it; the best of a few rounds would set such a round against an
// ordinary one. A wrong result in any round spoils the figure.
namespace mox::bench {

double rate_of(double bytes, double seconds);

struct Rounds {
  ThroughputRun median;  // the median round, with the correctness of all rounds
  double slowest = 0;    // bytes per second
  double fastest = 0;
};
Rounds sum_up(std::vector<ThroughputRun> rounds);

struct PlainRounds {
  PlainThroughput median;
  double slowest = 0;
  double fastest = 0;
};
PlainRounds sum_up(std::vector<PlainThroughput> rounds);

// "40.1-52.3 MiB/s"
std::string spread_text(double slowest, double fastest);

}  // namespace mox::bench
