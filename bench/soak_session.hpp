#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/testkit/frame_client.hpp"
#include "mox/wire/net_types.hpp"
#include "soak_faults.hpp"
#include "soak_monitor.hpp"
#include "soak_plan.hpp"
#include "soak_shared.hpp"
#include "soak_subscriber.hpp"

// One session of a round: its driver takes the steps of its plan, then checks
// what every subscriber got.
namespace mox::bench::soak {

// What the sessions of a run share.
struct Soak {
  const Scale& scale;
  std::string pipe;
  Monitor& monitor;
  Faults& faults;
};

class SessionDriver {
 public:
  // `shared`: the connection a shared session is spawned on.
  SessionDriver(Soak& soak, int round, int index, std::uint64_t seed, SessionKind kind,
                SharedConnection* shared);

  void run();

  std::optional<std::uint64_t> session() const;
  const Tally& tally() const;

 private:
  // -- the child

  bool spawn();
  // On a connection of its own, or on the shared one.
  Subscriber& add_spawner();
  // Until the step's time; false once the child has gone.
  bool wait_for(Millis at);
  void kill_child();
  // The steps end once the child has gone, or with its kill.
  void finish_child();
  // Kills whatever the child left behind holding the terminal.
  void reap_group();
  // The broker's threads for them end with them, before the round's checks.
  void close_connections();

  // -- subscribers

  Subscriber& add_subscriber(std::string label, std::optional<std::string> by,
                             std::uint64_t from_seq);
  void start(Subscriber& sub);
  std::uint64_t from_seq(FromSeq from);
  std::string fresh_name();
  // The role the subscribe was given; none when it was refused.
  std::optional<std::string> subscribe(Subscriber& sub, wire::net::AttachIntent intent);
  void take_step(const Step& step);
  void add_viewer(const Step& step);
  std::optional<std::string> name_for(StepKind kind);
  void hand_off(const Step& step);
  // A take from where "sessions" says to resume, while the controller in
  // place, held still, has its socket full and its writer stopped.
  void take_over_behind(const Step& step);
  // When the controller held still with its socket full; none when it did
  // not hold.
  std::optional<Clock::time_point> hold_still(Subscriber& sub);
  void take_role(Subscriber& before, Subscriber& sub, std::string_view role);
  void hand_back(Subscriber& before, Subscriber& brain, bool closes_at_once);
  // Once the margin after a closing hand-back has passed, the one before is
  // owed its exit if the session was still listed then; a child gone before
  // leaves it uncertain.
  void resolve_hand_back();

  // -- checks

  std::string where(const Subscriber* sub) const;
  void fault(const Subscriber* sub, std::string what);
  void fault_in_stream(const Subscriber& sub, std::string what);
  std::optional<std::uint64_t> last_seq() const;
  // The chunks the session published at least: up to the last seq any
  // subscriber saw, and as many as the records its child wrote fill.
  std::uint64_t published_at_least(std::optional<std::uint64_t> last) const;
  void check();
  // A child ends once: every exit of the session carries the same code.
  void check_one_code();
  void check_subscriber(const Subscriber& sub, std::optional<std::uint64_t> last);
  // A gap can only be where the session no longer held the chunks: the end
  // gave up onto its last one on a brain that stopped reading, or the
  // controller fell more than 8192 behind.
  void check_gaps(const Subscriber& sub, std::optional<std::uint64_t> last);
  // The take-over behind starts at its from_seq, and the controller it
  // replaced stops at once.
  void check_take_over(const Subscriber& sub, std::optional<std::uint64_t> last);
  void check_owed(const Subscriber& sub);
  void check_exit(const Subscriber& sub, std::optional<std::uint64_t> last);

  Soak& soak_;
  int round_;
  int index_;
  SessionKind kind_;
  SharedConnection* shared_;
  Dice dice_;
  ChildPlan child_;
  std::vector<Step> steps_;
  // Sends the kills.
  wire::client::FrameClient control_;
  std::uint64_t id_ = 0;
  pid_t pid_ = 0;
  Clock::time_point spawned_at_;
  SessionSignals signals_;
  bool kill_sent_ = false;
  std::vector<std::unique_ptr<Subscriber>> subscribers_;
  // The controller the driver believes in place.
  Subscriber* controller_ = nullptr;
  // When a hand-back brain closed at once, until that is resolved.
  std::optional<Clock::time_point> closed_hand_back_;
  int names_ = 0;
  Tally tally_;
};

}  // namespace mox::bench::soak
