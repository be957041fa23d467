/*
 * Checks the rest-state functions as plain values, without a store or a host. next_state gets the
 * clock, the dormancy start and the threshold as arguments, so a table row fixes its whole input.
 * A second table covers how the configured and the recorded threshold combine, and the last test
 * covers the text form of the states. An empty optional stands for an absent input or for an event
 * that moves nothing.
 */
#include <gtest/gtest.h>

#include "mox/host/resting.hpp"
#include "rest_steps.hpp"

namespace mox::host::resting {
namespace {

using Ms = std::optional<std::uint64_t>;
constexpr auto A = RestState::Active;
constexpr auto D = RestState::Dormant;
constexpr auto S = RestState::Suspended;
constexpr std::nullopt_t none = std::nullopt;

// An empty `to` means that the event moves nothing, which differs from a move to the same state:
// rest on dormant expects none, not D.
struct MachineCase {
  const char* what;
  RestState from;
  Ms dormant_since;
  RestEvent event;
  std::uint64_t now;
  Ms threshold;
  std::optional<RestState> to;
};

TEST(RestMachine, MovesExactlyAlongItsTable) {
  // The threshold is inclusive: dormant since 1000 with 500 is due at 1500, not at 1499. A clock
  // behind the start counts as no time passed: at 10 with a start of 5000, threshold 1 stays put
  // and threshold 0 suspends. An unsigned 10 - 5000 that wrapped round would suspend in both rows.
  const MachineCase cases[] = {
      {"rest from active", A, none, RestEvent::Rest, 0, none, D},
      {"doze from active", A, none, RestEvent::Doze, 0, none, D},
      {"suspend from active", A, none, RestEvent::Suspend, 0, none, S},
      {"suspend from dormant", D, 1000, RestEvent::Suspend, 0, none, S},
      {"wake from dormant", D, 1000, RestEvent::Wake, 0, none, A},
      {"wake from suspended", S, none, RestEvent::Wake, 0, none, A},
      {"tick at the threshold", D, 1000, RestEvent::Tick, 1500, 500, S},
      {"tick one short of it", D, 1000, RestEvent::Tick, 1499, 500, none},
      {"tick long past it", D, 1000, RestEvent::Tick, 1'000'000, 500, S},
      {"tick without a threshold", D, 1000, RestEvent::Tick, 1'000'000, none, none},
      {"tick without a dormancy start", D, none, RestEvent::Tick, 1'000'000, 500, none},
      {"tick before the dormancy start", D, 5000, RestEvent::Tick, 10, 1, none},
      {"tick before the start, threshold 0", D, 5000, RestEvent::Tick, 10, 0, S},
      {"wake on active", A, none, RestEvent::Wake, 0, none, none},
      {"tick on active", A, 1000, RestEvent::Tick, 1'000'000, 500, none},
      {"rest on dormant", D, 1000, RestEvent::Rest, 0, none, none},
      {"doze on dormant", D, 1000, RestEvent::Doze, 0, none, none},
      {"rest on suspended", S, none, RestEvent::Rest, 0, none, none},
      {"suspend on suspended", S, none, RestEvent::Suspend, 0, none, none},
      {"tick on suspended", S, 1000, RestEvent::Tick, 1'000'000, 500, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_state(c.from, c.dormant_since, c.event, c.now, c.threshold), c.to) << c.what;
  }
}

TEST(RestMachine, TheRecordsThresholdWinsAndZeroSwitchesItOff) {
  struct Case {
    const char* what;
    Ms config;
    Ms record;
    Ms threshold;
  };
  // A recorded 0 hides the config's 500 instead of falling back to it, so 0 and an absent record
  // value must stay distinct.
  const Case cases[] = {
      {"config only", 500, none, 500}, {"record over config", 500, 700, 700},
      {"record only", none, 700, 700}, {"record 0 over config", 500, 0, none},
      {"config 0", 0, none, none},     {"neither", none, none, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_suspend_after(c.config, c.record), c.threshold) << c.what;
  }
}

TEST(RestStateText, OnlyTheThreeExactNamesParse) {
  for (RestState state : {A, D, S}) {
    EXPECT_EQ(parse_rest_state(rest_state_name(state)), state);
  }
  EXPECT_EQ(rest_state_name(D), "dormant");
  for (const char* text : {"Dormant", "ACTIVE", " dormant", "suspended\n", ""}) {
    EXPECT_EQ(parse_rest_state(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace mox::host::resting
