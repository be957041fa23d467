/*
 * Pins the answers of the logon-task service, which may be registered but can't be controlled, and
 * the start plan that follows from controllability. The registration check is passed in as a
 * function, so both of its answers are tried without a real task.
 */
#include "service.hpp"

#include <gtest/gtest.h>

#include "mox/testkit/scoped.hpp"

namespace mox::launcher::service {
namespace {

TEST(LogonTaskService, IsNeverControllableAndRefusesStartAndStop) {
  for (const bool registered : {false, true}) {
    LogonTaskService service([registered] { return registered; });
    EXPECT_FALSE(service.is_controllable());
    EXPECT_FALSE(service.is_running());
    EXPECT_EQ(service.mode(), "manual");
    for (const auto& result : {service.start(), service.stop()}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, platform::IoErrorKind::Other);
      EXPECT_EQ(result.error().message,
                "no controllable service on Windows (the logon task is boot-only)");
    }
    if (registered)
      EXPECT_EQ(service.status(),
                "at-logon task 'mox-core daemon' registered (auto-starts at logon)");
    else
      EXPECT_EQ(service.status(), std::nullopt);
  }
}

// A service that can't be controlled leads to a manual launch, which is the plan that goes with
// the logon task above.
TEST(StartPlan, FollowsControllability) {
  EXPECT_EQ(start_plan(true), StartPlan::ThroughService);
  EXPECT_EQ(start_plan(false), StartPlan::ManualLaunch);
}

// PATH names a directory that should not exist, so the query tool can't be found. That failure
// counts as "not registered", and the status is then empty instead of an error.
TEST(QueryLogonTask, AToolThatCannotBeStartedSaysNo) {
  testkit::ScopedEnv path("PATH", "/nonexistent");
  EXPECT_FALSE(query_logon_task());
  EXPECT_EQ(platform_service()->status(), std::nullopt);
}

}  // namespace
}  // namespace mox::launcher::service
