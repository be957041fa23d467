#pragma once

#include <string>
#include <vector>

// The table the benchmark prints: each figure beside the baseline measured in
// the same run, their ratio, and the target that ratio or figure must meet.
namespace mox::bench {

struct Figure {
  std::string name;
  std::string measured;
  std::string baseline;
  std::string ratio;
  std::string target;
  bool met = false;
  std::string note;
};

// "3.21 ms", "812.4 MiB/s", "81.0%", "0.40x".
std::string ms_text(double ms);
std::string rate_text(double bytes_per_second);
std::string percent_text(double fraction);
std::string times_text(double ratio);

void print_figures(const std::vector<Figure>& figures);
bool all_met(const std::vector<Figure>& figures);

}  // namespace mox::bench
