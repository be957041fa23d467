#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The seeded plans of a soak: how large a round is, what the child of each
// session writes and how it ends, and the steps its driver takes meanwhile.
namespace mox::bench::soak {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// What a child writes last, unless it leaves a writer behind.
inline constexpr std::string_view kTail = "END";

// How large a round is. The smoke's fits in a few seconds also under a
// sanitizer on two loaded cores: its rounds are bounded in time, its data small.
struct Scale {
  int fewest_sessions;
  int most_sessions;
  std::uint64_t smallest_burst;
  std::uint64_t largest_burst;
  int most_bursts;
  // A child still running this long after its spawn is killed.
  Millis lifetime;
  int most_handoffs;
  int most_viewers;
  Millis longest_reading;
  Millis longest_short_pause;
  bool long_pauses;
  // Whether a writer left behind may be reaped only once its session is over.
  bool late_reaping;
};

// The rounds of a full run, and of the smoke.
extern const Scale kFull;
extern const Scale kSmoke;

// The plans' randomness, from the run's seed.
class Dice {
 public:
  explicit Dice(std::uint64_t seed);

  // Inclusive of both ends.
  std::uint64_t between(std::uint64_t low, std::uint64_t high);
  Millis between(Millis low, Millis high);
  // Spread evenly over the orders of magnitude, as sizes are.
  std::uint64_t spread_between(std::uint64_t low, std::uint64_t high);
  bool chance(double p);
  std::uint64_t seed();

 private:
  std::mt19937_64 engine_;
};

enum class Ending { Exits, Killed, LeavesWriter };

struct Burst {
  std::uint64_t bytes;
  Millis quiet;
};

struct ChildPlan {
  std::vector<Burst> bursts;
  Ending ending = Ending::Exits;
  int code = 0;
  // When the driver kills the child: at a random time, or at the end of its
  // lifetime when it is still running then.
  Millis kill_at{0};
  // A writer left behind is reaped as soon as the child has gone, or only once
  // the session is over (its end comes up to 5 s after the child's).
  bool reaped_early = true;

  std::uint64_t planned_bytes() const;
  std::uint64_t checked_bytes() const;
};

ChildPlan plan_child(Dice& dice, const Scale& scale);
// The shell script the child runs.
std::string script_of(const ChildPlan& child);
std::string describe(const ChildPlan& child);

enum class StepKind {
  Take,             // take by a new name
  ControlNewName,   // control by a new name: over the nameless spawner, or refused
  ControlSameName,  // control by the controller's name, from another connection
  HandBack,         // the same, gone at once: control returns to the one before
  Nameless,         // control without a name: a viewer beside a named controller
  Viewer,
  StallingViewer,
  Kill,
};

// Where a subscriber starts: the first seq, one some reader has seen, or
// where a brain would resume by "sessions".
enum class FromSeq { Start, Seen, Resume };

struct Step {
  Millis at;
  StepKind kind;
  FromSeq from = FromSeq::Start;
  // A hand-back brain closes at once, or says "unsubscribe" and asks
  // "sessions" first, which tells when control has gone back.
  bool closes_at_once = false;
};

// The steps of a session in the order of their times, the child's kill among them.
std::vector<Step> plan_steps(Dice& dice, const Scale& scale, const ChildPlan& child);
std::string_view intent_name(StepKind kind);

}  // namespace mox::bench::soak
