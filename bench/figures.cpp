/*
 * Formats the benchmark's numbers as short texts, prints them as an aligned table and tells
 * whether every target was met.
 */
#include "figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace mox::bench {

std::string ms_text(double ms) {
  // Below 1 ms a third decimal is kept: 0.4567 gives "0.457 ms", 3.214 gives "3.21 ms".
  return ms < 1 ? fmt::format("{:.3f} ms", ms) : fmt::format("{:.2f} ms", ms);
}

std::string rate_text(double bytes_per_second) {
  return fmt::format("{:.1f} MiB/s", bytes_per_second / (1024.0 * 1024.0));
}

std::string percent_text(double fraction) { return fmt::format("{:.1f}%", fraction * 100.0); }

std::string times_text(double ratio) { return fmt::format("{:.2f}x", ratio); }

void print_figures(const std::vector<Figure>& figures) {
  // The length of the heading "figure", so that names shorter than it still line up under it.
  std::size_t name_width = 6;
  for (const auto& f : figures) name_width = std::max(name_width, f.name.size());
  const auto row = [&](std::string_view name, std::string_view measured, std::string_view baseline,
                       std::string_view ratio, std::string_view target, std::string_view verdict) {
    fmt::print("{:<{}}  {:>14}  {:>14}  {:>8}  {:<18}  {}\n", name, name_width, measured, baseline,
               ratio, target, verdict);
  };
  row("figure", "measured", "baseline", "ratio", "target", "");
  for (const auto& f : figures) {
    row(f.name, f.measured, f.baseline, f.ratio, f.target, f.met ? "met" : "MISSED");
    // Pads past the name column, so the note starts where the measured column does.
    if (!f.note.empty()) fmt::print("{:<{}}  {}\n", "", name_width, f.note);
  }
  std::fflush(stdout);
}

// True for an empty list.
bool all_met(const std::vector<Figure>& figures) {
  return std::all_of(figures.begin(), figures.end(), [](const Figure& f) { return f.met; });
}

}  // namespace mox::bench
