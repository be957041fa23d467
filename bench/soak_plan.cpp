/*
 * Turns seeded random draws into the plans a soak follows: the sessions of a round, the bursts and
 * ending of a child, the shell script that carries them out, and a timed list of steps. plan_round
 * picks the kinds of session, plan_child sizes a child's output to its readers, and plan_steps
 * spreads hand-offs and viewers over the child's lifetime and adds the kill that plan_child timed.
 * The plans depend on the order of the draws, so adding, removing or swapping one changes what a
 * given seed yields from there on.
 */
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

// Multiplies before dividing and drops the fraction of a millisecond: 30 percent of 2 s is 2000 *
// 30 / 100 = 600 ms. Percentages above 100 stretch the time, which the quiet after a burst makes
// use of.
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
  // between() includes both ends, hence the last index. Of the ten entries a take fills three and
  // a nameless control one, so they come up in 30 and 10 percent of the draws.
  return kinds[dice.between(0, std::size(kinds) - 1)];
}

FromSeq pick_from(Dice& dice) {
  constexpr FromSeq froms[] = {FromSeq::Start, FromSeq::Seen, FromSeq::Resume};
  return froms[dice.between(0, std::size(froms) - 1)];
}

}  // namespace

// Bursts up to 100 MB, so that controllers sometimes fall more than 8192
// chunks of about 8 KiB behind; a trickling controller falls 4000 to 7500
// behind, past the backlog but within what is kept for it.
const Scale kFull{.shapes = {{.in_phases = {2, 4},
                              .steady = {1, 2},
                              .shared_connections = {1, 1},
                              .trickle = {1, 1}}},
                  .smallest_burst = 100'000,
                  .largest_burst = 100'000'000,
                  .most_bursts = 4,
                  .lifetime = 25s,
                  .most_handoffs = 4,
                  .most_viewers = 4,
                  .longest_reading = 3s,
                  .longest_short_pause = 3s,
                  .long_pauses = true,
                  .late_reaping = true,
                  .slow_lifetime = 25s,
                  .shortest_slow_reading = 8s,
                  .longest_slow_reading = 20s,
                  .smallest_trickle_burst = 35'000'000,
                  .largest_trickle_burst = 60'000'000};

// A round of slow brains, which takes its time reading, then one of brains
// in phases.
const Scale kSmoke{
    .shapes =
        {{.in_phases = {0, 0}, .steady = {1, 1}, .shared_connections = {1, 1}, .trickle = {1, 1}},
         {.in_phases = {2, 3}, .steady = {0, 0}, .shared_connections = {0, 0}, .trickle = {0, 0}}},
    .smallest_burst = 100'000,
    .largest_burst = 1'000'000,
    .most_bursts = 3,
    .lifetime = 2s,
    .most_handoffs = 3,
    .most_viewers = 2,
    .longest_reading = 600ms,
    .longest_short_pause = 400ms,
    .long_pauses = false,
    .late_reaping = false,
    .slow_lifetime = 6s,
    .shortest_slow_reading = 5s,
    .longest_slow_reading = 7s,
    .smallest_trickle_burst = 35'000'000,
    .largest_trickle_burst = 60'000'000};

Dice::Dice(std::uint64_t seed) : engine_(seed) {}

// low must not exceed high, which the distribution requires; equal ends give that one value, which
// is how a range such as {1, 1} fixes a count.
std::uint64_t Dice::between(std::uint64_t low, std::uint64_t high) {
  return std::uniform_int_distribution<std::uint64_t>(low, high)(engine_);
}

Millis Dice::between(Millis low, Millis high) {
  return Millis(static_cast<Millis::rep>(
      between(static_cast<std::uint64_t>(low.count()), static_cast<std::uint64_t>(high.count()))));
}

// Draws the logarithm evenly, so equal ratios are equally likely: from 100 KB to 100 MB, a third
// of the draws fall below 1 MB and a third above 10 MB. low must be above zero for its logarithm
// to be finite.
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

// The bound given to those who read the stream. With a writer left behind the bursts no longer
// limit the output, so the bound is lifted far above what that writer is told to write.
std::uint64_t ChildPlan::checked_bytes() const {
  return ending == Ending::LeavesWriter ? kEndlessRecords : planned_bytes();
}

namespace {

// The exit code, and for a child to be killed, when in its `lifetime`: no
// sooner than `earliest_kill` percent into it.
void plan_end(ChildPlan& child, Dice& dice, Millis lifetime, std::uint64_t earliest_kill) {
  // Drawn for a child to be killed as well, since it may exit by itself before the kill arrives
  // and is then held to this code.
  child.code = static_cast<int>(dice.between(0, 100));
  // Each plan gets a kill time; a child meant to end by itself is killed at the end of its
  // lifetime if it still runs. With 25 s and an earliest_kill of 10, a child to be killed gets a
  // time from 2.5 s to 25 s.
  child.kill_at = child.ending == Ending::Killed
                      ? share_of(lifetime, dice.between(earliest_kill, 100))
                      : lifetime;
}

ChildPlan plan_in_phases(Dice& dice, const Scale& scale) {
  ChildPlan child;
  const std::uint64_t bursts = dice.between(1, static_cast<std::uint64_t>(scale.most_bursts));
  // Quiet for a good part of its lifetime, so that hand-offs meet it alive.
  const Millis quiet = share_of(scale.lifetime, dice.between(30, 70)) / bursts;
  // Each burst's share of the quiet varies by half either way. With 50 percent of 25 s over 4
  // bursts the share is 3125 ms, and the pauses run from 1562 to 4687 ms.
  for (std::uint64_t i = 0; i < bursts; ++i)
    child.bursts.push_back({dice.spread_between(scale.smallest_burst, scale.largest_burst),
                            share_of(quiet, dice.between(50, 150))});
  // Ten equal outcomes: 0 to 4 exit, 5 to 7 are killed, 8 and 9 leave a writer.
  const std::uint64_t roll = dice.between(0, 9);
  child.ending = roll < 5 ? Ending::Exits : roll < 8 ? Ending::Killed : Ending::LeavesWriter;
  plan_end(child, dice, scale.lifetime, 10);
  // Where the scale rules out late reaping, the right side is not evaluated and no draw is used
  // up.
  child.reaped_early = !scale.late_reaping || dice.chance(0.5);
  return child;
}

// As much as its slow brains read in the time, in one or two bursts early in
// its life, far faster than they read; no writer left behind, whose endless
// stream no slow brain could read out.
ChildPlan plan_slowly_read(Dice& dice, const Scale& scale, double rate) {
  ChildPlan child;
  const Millis reading = dice.between(scale.shortest_slow_reading, scale.longest_slow_reading);
  // rate is in bytes a second and reading in milliseconds: 50'000 over 8000 ms gives 400'000
  // bytes.
  const auto bytes = static_cast<std::uint64_t>(rate * static_cast<double>(reading.count()) / 1000);
  // About half the children write it all at once. The others put 50 to 90 percent in the first
  // burst: at 60 percent, 400'000 bytes split into 240'000 and 160'000. The second is found by
  // subtraction, so rounding loses no bytes.
  const std::uint64_t first = dice.chance(0.5) ? bytes : bytes * dice.between(50, 90) / 100;
  child.bursts.push_back({first, share_of(scale.slow_lifetime, dice.between(10, 30))});
  if (first < bytes)
    child.bursts.push_back({bytes - first, share_of(scale.slow_lifetime, dice.between(10, 30))});
  child.ending = dice.chance(0.6) ? Ending::Exits : Ending::Killed;
  plan_end(child, dice, scale.slow_lifetime, 30);
  return child;
}

// One burst thousands of chunks long, then quiet until after the take-over.
ChildPlan plan_trickled(Dice& dice, const Scale& scale) {
  ChildPlan child;
  child.bursts.push_back(
      {dice.spread_between(scale.smallest_trickle_burst, scale.largest_trickle_burst),
       share_of(scale.slow_lifetime, dice.between(85, 95))});
  child.ending = dice.chance(0.7) ? Ending::Exits : Ending::Killed;
  // No kill before 90 percent of the lifetime: plan_steps puts the take-over as late as 80
  // percent, and it has to meet the child alive.
  plan_end(child, dice, scale.slow_lifetime, 90);
  return child;
}

// A slow brain's bytes a second.
double slow_rate(Dice& dice) { return static_cast<double>(dice.spread_between(10'000, 100'000)); }

}  // namespace

RoundPlan plan_round(Dice& dice, const RoundShape& shape) {
  RoundPlan plan;
  const auto count = [&](Range range) {
    return dice.between(static_cast<std::uint64_t>(range.fewest),
                        static_cast<std::uint64_t>(range.most));
  };
  for (auto i = count(shape.in_phases); i > 0; --i) plan.sessions.push_back({});
  for (auto i = count(shape.steady); i > 0; --i)
    plan.sessions.push_back({.brains = Brains::Steady, .rate = slow_rate(dice)});
  for (auto i = count(shape.shared_connections); i > 0; --i) {
    const auto sessions = dice.between(2, 4);
    const double share = slow_rate(dice);
    for (auto j = sessions; j > 0; --j)
      plan.sessions.push_back(
          {.brains = Brains::Shared, .rate = share, .connection = plan.connections.size()});
    // Added after its sessions, so the size they recorded just above is this connection's index.
    // Three sessions with a share of 20'000 each make it read 60'000 bytes a second.
    plan.connections.push_back({sessions, share * static_cast<double>(sessions)});
  }
  for (auto i = count(shape.trickle); i > 0; --i)
    plan.sessions.push_back({.brains = Brains::Trickle, .rate = slow_rate(dice)});
  return plan;
}

// Steady and shared sessions are planned alike, because kind.rate already holds a shared session's
// own share and not the rate of its connection.
ChildPlan plan_child(Dice& dice, const Scale& scale, const SessionKind& kind) {
  switch (kind.brains) {
    case Brains::InPhases:
      return plan_in_phases(dice, scale);
    case Brains::Steady:
    case Brains::Shared:
      return plan_slowly_read(dice, scale, kind.rate);
    case Brains::Trickle:
      return plan_trickled(dice, scale);
  }
  return {};
}

std::string script_of(const ChildPlan& child) {
  const std::string writer = testkit::records::child_path();
  std::string script;
  // The offset runs on from burst to burst, so that the pieces join into one stream: bursts of 100
  // and 50 bytes start the writer at 0 and then at 100.
  std::uint64_t offset = 0;
  for (const Burst& burst : child.bursts) {
    script += fmt::format("'{}' {} {}; sleep {}; ", writer, offset, burst.bytes,
                          seconds_text(burst.quiet));
    offset += burst.bytes;
  }
  // The writer goes to the background ignoring SIGHUP, so that the end of the shell's terminal
  // session does not take it along, and carries on at the offset the bursts reached. The short
  // sleep gives the trap and the exec time to take hold before the shell exits. No tail is
  // printed, since the writer's output would follow it.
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

namespace {

Millis lifetime_of(const Scale& scale, const SessionKind& kind) {
  return kind.brains == Brains::InPhases ? scale.lifetime : scale.slow_lifetime;
}

// The times are drawn independently and may coincide; plan_steps puts them in order.
void plan_handoffs(Dice& dice, std::uint64_t count, Millis earliest, Millis latest, double rate,
                   std::vector<Step>& steps) {
  for (std::uint64_t i = 0; i < count; ++i)
    steps.push_back({.at = dice.between(earliest, latest),
                     .kind = pick_handoff(dice),
                     .from = pick_from(dice),
                     .closes_at_once = dice.chance(0.5),
                     .rate = rate});
}

// At least one viewer is planned for each session. The kill may be timed before some of them, and
// the driver drops those still to come once the session has gone.
void plan_viewers(Dice& dice, const Scale& scale, Millis lifetime, std::vector<Step>& steps) {
  const auto viewers = dice.between(1, static_cast<std::uint64_t>(scale.most_viewers));
  for (std::uint64_t i = 0; i < viewers; ++i)
    steps.push_back({.at = dice.between(0ms, share_of(lifetime, 90)),
                     .kind = dice.chance(0.3) ? StepKind::StallingViewer : StepKind::Viewer,
                     .from = dice.chance(0.5) ? FromSeq::Start : FromSeq::Seen});
}

}  // namespace

std::vector<Step> plan_steps(Dice& dice, const Scale& scale, const SessionKind& kind,
                             const ChildPlan& child) {
  std::vector<Step> steps;
  const Millis lifetime = lifetime_of(scale, kind);
  const auto most_handoffs = static_cast<std::uint64_t>(scale.most_handoffs);
  switch (kind.brains) {
    case Brains::InPhases:
      plan_handoffs(dice, dice.between(1, most_handoffs), 100ms, share_of(lifetime, 80), 0, steps);
      break;
    case Brains::Steady:
      plan_handoffs(dice, dice.between(1, most_handoffs), 100ms, share_of(lifetime, 80), kind.rate,
                    steps);
      break;
    case Brains::Shared:
      // Late, if at all: the connection keeps its sessions for most of their life.
      plan_handoffs(dice, dice.between(0, 1), share_of(lifetime, 60), share_of(lifetime, 80),
                    kind.rate, steps);
      break;
    case Brains::Trickle:
      // The named controller must be in place before the take-over can displace it. It comes at
      // 300 ms at the latest, while 40 percent of even a 6 s lifetime is 2.4 s.
      steps.push_back(
          {.at = dice.between(100ms, 300ms), .kind = StepKind::Take, .rate = kind.rate});
      steps.push_back({.at = dice.between(share_of(lifetime, 40), share_of(lifetime, 80)),
                       .kind = StepKind::TakeOverBehind,
                       .from = FromSeq::Resume});
      break;
  }
  plan_viewers(dice, scale, lifetime, steps);
  steps.push_back({.at = child.kill_at, .kind = StepKind::Kill});
  // The driver walks the list once, waiting for each time in turn, so the order must be right.
  // Steps at the same time keep the order they were added in, which puts the kill after the
  // others.
  std::ranges::stable_sort(steps, {}, &Step::at);
  return steps;
}

// A shared session has a rate too, yet gives 0 here: its connection is paced as a whole, and a
// pace for the spawner would slow it twice.
double spawner_rate(const SessionKind& kind) {
  return kind.brains == Brains::Steady || kind.brains == Brains::Trickle ? kind.rate : 0;
}

std::string_view brains_name(Brains brains) {
  switch (brains) {
    case Brains::InPhases:
      return "read in phases";
    case Brains::Steady:
      return "read steadily";
    case Brains::Shared:
      return "on a shared connection";
    case Brains::Trickle:
      return "trickled behind";
  }
  return "?";
}

// These go into the labels of subscribers and through them into the reports of faults.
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
    case StepKind::TakeOverBehind:
      return "take-over behind";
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
