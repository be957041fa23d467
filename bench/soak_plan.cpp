#include "soak_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "mox/testkit/records.hpp"

namespace mox::bench::soak {

using namespace std::chrono_literals;

namespace {

// A writer left behind goes on with the stream past the planned records.
constexpr std::uint64_t kEndlessRecords = std::uint64_t{1} << 62;
constexpr std::uint64_t kLeftWriterBytes = 2'000'000'000;
constexpr std::uint64_t kLeftWriterRate = 30'000'000;

Millis share_of(Millis whole, std::uint64_t percent) {
  return Millis(whole.count() * static_cast<Millis::rep>(percent) / 100);
}

std::string seconds_text(Millis time) { return fmt::format("{:.3f}", time.count() / 1000.0); }

// Weighted by repetition.
StepKind pick_handoff(Dice& dice) {
  constexpr StepKind kinds[] = {StepKind::Take,
                                StepKind::Take,
                                StepKind::Take,
                                StepKind::ControlNewName,
                                StepKind::ControlNewName,
                                StepKind::ControlSameName,
                                StepKind::ControlSameName,
                                StepKind::HandBack,
                                StepKind::HandBack,
                                StepKind::Nameless};
  return kinds[dice.between(0, std::size(kinds) - 1)];
}

FromSeq pick_from(Dice& dice) {
  constexpr FromSeq froms[] = {FromSeq::Start, FromSeq::Seen, FromSeq::Resume};
  return froms[dice.between(0, std::size(froms) - 1)];
}

}  // namespace

// Bursts up to 100 MB, so that controllers sometimes fall more than 8192
// chunks of about 8 KiB behind.
const Scale kFull{.fewest_sessions = 4,
                  .most_sessions = 6,
                  .smallest_burst = 100'000,
                  .largest_burst = 100'000'000,
                  .most_bursts = 4,
                  .lifetime = 25s,
                  .most_handoffs = 4,
                  .most_viewers = 4,
                  .longest_reading = 3s,
                  .longest_short_pause = 3s,
                  .long_pauses = true,
                  .late_reaping = true};

const Scale kSmoke{.fewest_sessions = 2,
                   .most_sessions = 3,
                   .smallest_burst = 100'000,
                   .largest_burst = 1'000'000,
                   .most_bursts = 3,
                   .lifetime = 2s,
                   .most_handoffs = 3,
                   .most_viewers = 2,
                   .longest_reading = 600ms,
                   .longest_short_pause = 400ms,
                   .long_pauses = false,
                   .late_reaping = false};

Dice::Dice(std::uint64_t seed) : engine_(seed) {}

std::uint64_t Dice::between(std::uint64_t low, std::uint64_t high) {
  return std::uniform_int_distribution<std::uint64_t>(low, high)(engine_);
}

Millis Dice::between(Millis low, Millis high) {
  return Millis(static_cast<Millis::rep>(
      between(static_cast<std::uint64_t>(low.count()), static_cast<std::uint64_t>(high.count()))));
}

std::uint64_t Dice::spread_between(std::uint64_t low, std::uint64_t high) {
  const double exponent = std::uniform_real_distribution<double>(
      std::log(static_cast<double>(low)), std::log(static_cast<double>(high)))(engine_);
  return static_cast<std::uint64_t>(std::exp(exponent));
}

bool Dice::chance(double p) { return std::bernoulli_distribution(p)(engine_); }

std::uint64_t Dice::seed() { return engine_(); }

std::uint64_t ChildPlan::planned_bytes() const {
  std::uint64_t total = 0;
  for (const Burst& burst : bursts) total += burst.bytes;
  return total;
}

std::uint64_t ChildPlan::checked_bytes() const {
  return ending == Ending::LeavesWriter ? kEndlessRecords : planned_bytes();
}

ChildPlan plan_child(Dice& dice, const Scale& scale) {
  ChildPlan child;
  const std::uint64_t bursts = dice.between(1, static_cast<std::uint64_t>(scale.most_bursts));
  // Quiet for a good part of its lifetime, so that hand-offs meet it alive.
  const Millis quiet = share_of(scale.lifetime, dice.between(30, 70)) / bursts;
  for (std::uint64_t i = 0; i < bursts; ++i)
    child.bursts.push_back({dice.spread_between(scale.smallest_burst, scale.largest_burst),
                            share_of(quiet, dice.between(50, 150))});
  const std::uint64_t roll = dice.between(0, 9);
  child.ending = roll < 5 ? Ending::Exits : roll < 8 ? Ending::Killed : Ending::LeavesWriter;
  child.code = static_cast<int>(dice.between(0, 100));
  child.kill_at = child.ending == Ending::Killed ? share_of(scale.lifetime, dice.between(10, 100))
                                                 : scale.lifetime;
  child.reaped_early = !scale.late_reaping || dice.chance(0.5);
  return child;
}

std::string script_of(const ChildPlan& child) {
  const std::string writer = testkit::records::child_path();
  std::string script;
  std::uint64_t offset = 0;
  for (const Burst& burst : child.bursts) {
    script += fmt::format("'{}' {} {}; sleep {}; ", writer, offset, burst.bytes,
                          seconds_text(burst.quiet));
    offset += burst.bytes;
  }
  if (child.ending == Ending::LeavesWriter)
    script += fmt::format("(trap '' HUP; exec '{}' {} {} {}) & sleep 0.2; exit {}", writer, offset,
                          kLeftWriterBytes, kLeftWriterRate, child.code);
  else
    script += fmt::format("printf {}; exit {}", kTail, child.code);
  return script;
}

std::string describe(const ChildPlan& child) {
  const std::string bytes =
      fmt::format("{} bursts, {:.1f} MB", child.bursts.size(), child.planned_bytes() / 1e6);
  switch (child.ending) {
    case Ending::Exits:
      return fmt::format("{}, exits {}", bytes, child.code);
    case Ending::Killed:
      return fmt::format("{}, killed at {} s", bytes, seconds_text(child.kill_at));
    case Ending::LeavesWriter:
      return fmt::format("{}, leaves a writer, exits {}, reaped {}", bytes, child.code,
                         child.reaped_early ? "early" : "late");
  }
  return bytes;
}

std::vector<Step> plan_steps(Dice& dice, const Scale& scale, const ChildPlan& child) {
  std::vector<Step> steps;
  const auto handoffs = dice.between(1, static_cast<std::uint64_t>(scale.most_handoffs));
  for (std::uint64_t i = 0; i < handoffs; ++i)
    steps.push_back({dice.between(100ms, share_of(scale.lifetime, 80)), pick_handoff(dice),
                     pick_from(dice), dice.chance(0.5)});
  const auto viewers = dice.between(1, static_cast<std::uint64_t>(scale.most_viewers));
  for (std::uint64_t i = 0; i < viewers; ++i)
    steps.push_back({dice.between(0ms, share_of(scale.lifetime, 90)),
                     dice.chance(0.3) ? StepKind::StallingViewer : StepKind::Viewer,
                     dice.chance(0.5) ? FromSeq::Start : FromSeq::Seen});
  steps.push_back({child.kill_at, StepKind::Kill});
  std::ranges::stable_sort(steps, {}, &Step::at);
  return steps;
}

std::string_view intent_name(StepKind kind) {
  switch (kind) {
    case StepKind::Take:
      return "take";
    case StepKind::ControlNewName:
      return "control by a new name";
    case StepKind::ControlSameName:
      return "control by the same name";
    case StepKind::HandBack:
      return "hand-back";
    case StepKind::Nameless:
      return "nameless control";
    case StepKind::Viewer:
      return "viewer";
    case StepKind::StallingViewer:
      return "stalling viewer";
    case StepKind::Kill:
      return "kill";
  }
  return "?";
}

}  // namespace mox::bench::soak
