#pragma once

#include <chrono>
#include <cstddef>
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

// Who reads a session, beside its viewers.
enum class Brains {
  // Brains of a connection each, that read in phases, at full speed or paced,
  // and pause.
  InPhases,
  // Brains of a connection each, that read steadily in small pieces at one
  // slow rate and never pause.
  Steady,
  // One brain whose connection carries it and 1-3 more sessions of the round,
  // all spawned there and read steadily at one rate in all, a slow one for
  // each; the brains of its hand-offs read steadily at its share.
  Shared,
  // A named controller that trickles through a burst and falls thousands of
  // chunks behind, then a take-over from where "sessions" says to resume.
  Trickle,
};

struct SessionKind {
  Brains brains = Brains::InPhases;
  // Bytes a second its steady brains read (on a shared connection, its share).
  double rate = 0;
  // Of a shared session: the round's shared connection it is spawned on.
  std::size_t connection = 0;
};

struct Range {
  int fewest;
  int most;
};

// How many sessions of each kind a round runs.
struct RoundShape {
  Range in_phases;
  Range steady;
  // Connections that carry 2-4 sessions each.
  Range shared_connections;
  Range trickle;
};

// How large a round is. The smoke's fits in 15 s also under a sanitizer on
// two loaded cores: its rounds are bounded in time, its data small but for
// the trickled burst.
struct Scale {
  // Taken in turn by the rounds of a run.
  std::vector<RoundShape> shapes;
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
  // Of the sessions read by slow brains: how long a child lives, for how
  // long a brain reads what a steady session's child writes, and the burst
  // that a trickling controller falls behind in.
  Millis slow_lifetime;
  Millis shortest_slow_reading;
  Millis longest_slow_reading;
  std::uint64_t smallest_trickle_burst;
  std::uint64_t largest_trickle_burst;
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

// A connection that carries several sessions of a round.
struct SharedPlan {
  std::size_t sessions;
  // Bytes a second it reads, of all its sessions together.
  double rate;
};

struct RoundPlan {
  std::vector<SessionKind> sessions;
  std::vector<SharedPlan> connections;
};

RoundPlan plan_round(Dice& dice, const RoundShape& shape);

ChildPlan plan_child(Dice& dice, const Scale& scale, const SessionKind& kind);
// The shell script the child runs.
std::string script_of(const ChildPlan& child);
std::string describe(const ChildPlan& child);

enum class StepKind {
  Take,             // take by a new name
  ControlNewName,   // control by a new name: over the nameless spawner, or refused
  ControlSameName,  // control by the controller's name, from another connection
  HandBack,         // the same, gone at once: control returns to the one before
  Nameless,         // control without a name: a viewer beside a named controller
  TakeOverBehind,   // take by a new name from where "sessions" says to resume, while the
                    // controller trickles behind, held still a moment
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
  // Bytes a second its brain reads, steadily in small pieces; 0: in phases.
  double rate = 0;
};

// The steps of a session in the order of their times, the child's kill among them.
std::vector<Step> plan_steps(Dice& dice, const Scale& scale, const SessionKind& kind,
                             const ChildPlan& child);
// How fast the spawner reads, steadily; 0: in phases, or by a shared connection.
double spawner_rate(const SessionKind& kind);
std::string_view brains_name(Brains brains);
std::string_view intent_name(StepKind kind);

}  // namespace mox::bench::soak
