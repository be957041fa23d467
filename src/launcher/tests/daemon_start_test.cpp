/*
 * Tests ensure_daemon and launch_daemon_detached without a real daemon, process or wait. For
 * ensure_daemon, a Recorder supplies the steps as lambdas, scripts their answers and keeps a log,
 * the probe bounds and the pauses, from which each test reads the order of events. Its clock is
 * advanced by the steps themselves, so the five-second start window passes instantly and the
 * counts are exact. For launch_daemon_detached, a FakeLaunchSystem stands in for the platform,
 * while the sudo and rung variables are set through ScopedEnv because the code under test takes
 * them from the environment.
 */
#include "mox/launcher/daemon_start.hpp"

#include <gtest/gtest.h>

#include "daemon_start_steps.hpp"
#include "fake_launch_system.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::launcher::daemon {
using platform::IoResult;
using platform::process::Command;
namespace {

using namespace std::chrono_literals;
using platform::IoErrorKind;
using testing::FakeLaunchSystem;
using testing::os_error;
using Log = std::vector<std::string>;

// A service whose answers the test sets; its calls go to the shared log.
class FakeService final : public service::ServiceControl {
 public:
  FakeService(Log& log, bool controllable, IoResult<> start)
      : log_(log), controllable_(controllable), start_(std::move(start)) {}
  // Only start writes to the log; the other calls leave no trace there.
  bool is_controllable() override { return controllable_; }
  bool is_running() override { return false; }
  [[nodiscard]] IoResult<> start() override {
    log_.push_back("service start");
    return start_;
  }
  [[nodiscard]] IoResult<> stop() override { return {}; }
  std::string_view mode() override { return "fake"; }
  std::optional<std::string> status() override { return std::nullopt; }

 private:
  // This refers to the Recorder's own log, so the Recorder must outlive the service it hands out.
  // Sharing one log is what lets a test check the service start's place among the other steps.
  Log& log_;
  bool controllable_;
  IoResult<> start_;
};

// Steps that answer "alive" from the given probe on (never with none), count
// probes and pauses, and log the rest. Their clock moves only by the pauses,
// and by each probe's whole bound when the probes hang.
struct Recorder {
  Log log;
  // Counts only while alive_from has a value, because the && in the alive step skips the increment
  // otherwise. Tests that check this count therefore set alive_from.
  int probes = 0;
  // The longest wait each probe was allowed, in call order, recorded whether or not the probe
  // answers.
  std::vector<std::chrono::milliseconds> bounds;
  std::vector<std::chrono::milliseconds> pauses;
  // The number of probes that fail before the first answer: 0 makes the first probe succeed, 1 the
  // second.
  std::optional<int> alive_from;
  bool probes_hang = false;
  // Starts at the clock's epoch; only differences between readings matter.
  std::chrono::steady_clock::time_point clock;
  bool controllable = false;
  IoResult<> service_start = {};
  IoResult<> launch_result = {};
  IoResult<> pipe_dir = {};

  // The lambdas hold a pointer to this Recorder, so it must stay in place while the steps are
  // used. They read its fields when called, not when the steps are built.
  StartSteps steps() {
    return StartSteps{
        .alive =
            [this](std::chrono::milliseconds bound) {
              bounds.push_back(bound);
              if (probes_hang) clock += bound;
              return alive_from && ++probes > *alive_from;
            },
        .pipe_dir_usable =
            [this] {
              log.push_back("pipe folder");
              return pipe_dir;
            },
        .sleep =
            [this](std::chrono::milliseconds pause) {
              pauses.push_back(pause);
              clock += pause;
            },
        .now = [this] { return clock; },
        .service =
            [this] { return std::make_unique<FakeService>(log, controllable, service_start); },
        .launch =
            [this] {
              log.push_back("launch");
              return launch_result;
            },
        .diagnostic =
            [this](std::string_view tag, std::string_view text) {
              log.push_back("stderr " + std::string(tag) + std::string(text));
            },
    };
  }
};

TEST(EnsureDaemon, ALiveDaemonTakesOneProbeAndNothingElse) {
  Recorder recorder;
  // The first probe raises the count to 1, which is already above 0, so ensure_daemon returns
  // before checking the pipe folder.
  recorder.alive_from = 0;
  ASSERT_TRUE(ensure_daemon(recorder.steps()));
  EXPECT_EQ(recorder.probes, 1);
  EXPECT_TRUE(recorder.pauses.empty());
  EXPECT_TRUE(recorder.log.empty());
}

TEST(EnsureDaemon, ADaemonAnsweringAfterThreeSecondsTakes120Pauses) {
  Recorder recorder;
  // Probes 1 to 121 fail and probe 122 answers. One of the failures comes before the launch and
  // each of the other 120 is followed by a 25 ms pause, which makes 3 s.
  recorder.alive_from = 1 + 120;  // the first probe, then one after each pause
  ASSERT_TRUE(ensure_daemon(recorder.steps()));
  EXPECT_EQ(recorder.pauses.size(), 120u);
  EXPECT_EQ(recorder.log, (Log{"pipe folder", "launch"}));
}

TEST(EnsureDaemon, ADaemonThatNeverAnswersTimesOutAfter200PausesWithNoProbeAfterTheLast) {
  Recorder recorder;
  // High enough that the window runs out first, as only 201 probes are made.
  recorder.alive_from = 1000;
  const auto started = ensure_daemon(recorder.steps());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(started.error().message, "daemon did not come up within the start window");
  // 200 pauses of 25 ms fill the 5 s window exactly, since probes that return at once take no time
  // on this clock.
  EXPECT_EQ(recorder.pauses, std::vector<std::chrono::milliseconds>(200, 25ms));
  EXPECT_EQ(recorder.probes, 1 + 200);  // the probe before the launch, and 200 in the window
}

TEST(EnsureDaemon, ProbesThatHangShareTheWindowAndEachWaitsAtMostASecond) {
  Recorder recorder;
  recorder.alive_from = 1000;
  recorder.probes_hang = true;
  // Taken before the call so that the probe made ahead of the launch is part of the measured time.
  const auto start = recorder.clock;
  const auto started = ensure_daemon(recorder.steps());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "daemon did not come up within the start window");
  // The probe before the launch, then the window's: 1 s each while a second
  // is left, then what is left; the last pause ends the wait.
  EXPECT_EQ(recorder.bounds, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s, 1s, 1s, 900ms}));
  // Four probes of 1 s, each with a 25 ms pause, use 4.1 s of the window. The fifth gets the
  // remaining 900 ms, and its pause runs 25 ms past the end. The extra 1 s is the probe before the
  // launch.
  EXPECT_EQ(recorder.clock - start, 1s + 5s + 25ms);
}

TEST(EnsureDaemon, AFailedLaunchIsReturnedWithoutWaiting) {
  Recorder recorder;
  recorder.alive_from = 1000;
  // The launch error must come back unchanged rather than as the window's timeout.
  recorder.launch_result = os_error(IoErrorKind::Other, "every rung failed");
  const auto started = ensure_daemon(recorder.steps());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "every rung failed");
  EXPECT_TRUE(recorder.pauses.empty());
}

TEST(EnsureDaemon, AFolderWhereTheDaemonCouldNotBindFailsAtOnceAndStartsNothing) {
  // Both values are tried because the folder check must come before either way of starting: the
  // service or the launch.
  for (const bool controllable : {false, true}) {
    Recorder recorder;
    recorder.alive_from = 1000;
    recorder.controllable = controllable;
    recorder.pipe_dir = os_error(IoErrorKind::NotFound, "parent does not exist");
    const auto started = ensure_daemon(recorder.steps());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "parent does not exist");
    // No "service start" and no "launch" entry may follow the folder check.
    EXPECT_EQ(recorder.log, (Log{"pipe folder"}));
    EXPECT_EQ(recorder.probes, 1);
    EXPECT_TRUE(recorder.pauses.empty());
  }
}

TEST(EnsureDaemon, AControllableServiceIsStartedAndFallsBackWhenItFails) {
  {
    Recorder recorder;
    // The probe before the start fails and the next one answers, so neither case needs a pause.
    recorder.alive_from = 1;
    recorder.controllable = true;
    ASSERT_TRUE(ensure_daemon(recorder.steps()));
    // No "launch" entry: a service that started makes a manual daemon needless.
    EXPECT_EQ(recorder.log, (Log{"pipe folder", "service start"}));
  }
  {
    Recorder recorder;
    recorder.alive_from = 1;
    recorder.controllable = true;
    // A failed service start is not fatal. Its text goes into the diagnostic, and the launch that
    // follows decides the outcome.
    recorder.service_start = os_error(IoErrorKind::Other, "unit failed");
    ASSERT_TRUE(ensure_daemon(recorder.steps()));
    EXPECT_EQ(recorder.log,
              (Log{"pipe folder", "service start",
                   "stderr DAEMON_SERVICE_START_FALLBACK: unit failed — starting a manual daemon",
                   "launch"}));
  }
}

TEST(EnsureDaemon, ThePlatformServiceIsNeverStarted) {
  Recorder recorder;
  recorder.alive_from = 1;
  auto steps = recorder.steps();
  // Replaces the fake with the real LogonTaskService, its callback answering true. A launch
  // straight after the folder check, with no fallback diagnostic between them, shows that the
  // manual path was chosen from the outset.
  steps.service = [] { return std::make_unique<service::LogonTaskService>([] { return true; }); };
  ASSERT_TRUE(ensure_daemon(steps));
  EXPECT_EQ(recorder.log, (Log{"pipe folder", "launch"}));
}

// launch_daemon_detached over the recording system.
struct Launch {
  // Forcing one rung gives the log a single predictable spawn entry, so one scripted result is
  // enough for a successful launch.
  testkit::ScopedEnv force{"MOX_FORCE_LAUNCH_RUNG", "breakaway"};
  testkit::ScopedEnv marker{"MOX_LAUNCH_RUNG_MARKER", std::nullopt};
  FakeLaunchSystem system;
};

TEST(LaunchDaemonDetached, AnUnelevatedCallerGoesStraightToTheLadder) {
  // A sudo user is set on purpose: without elevation it must have no effect.
  testkit::ScopedEnv sudo("SUDO_UID", "1000");
  Launch launch;
  launch.system.spawn_results.push_back(42);
  ASSERT_TRUE(launch_daemon_detached(launch.system, store::Home("/srv/h")));
  EXPECT_EQ(launch.system.log,
            (Log{"detached breakaway", "stderr DAEMON_LAUNCH_VIA_BREAKAWAY: pid 42"}));
  ASSERT_EQ(launch.system.started.size(), 1u);
  // MOX_HOME must appear exactly once in this command's environment, which also rules out a second
  // entry inherited from the test process.
  const Command& command = launch.system.started[0];
  EXPECT_EQ(command.program, "/opt/mox/mox");
  EXPECT_EQ(command.args, (std::vector<std::string>{"daemon", "run", "--detached"}));
  // The daemon serves the launcher's home whatever the caller's environment says.
  EXPECT_EQ(std::count(command.env.begin(), command.env.end(),
                       std::pair<std::string, std::string>{"MOX_HOME", "/srv/h"}),
            1);
}

TEST(LaunchDaemonDetached, AnElevatedCallerWithoutADesktopUserIsWarnedAndUsesTheLadder) {
  testkit::ScopedEnv sudo("SUDO_UID", std::nullopt);
  Launch launch;
  launch.system.elevated = true;
  launch.system.spawn_results.push_back(43);
  ASSERT_TRUE(launch_daemon_detached(launch.system, store::Home("/srv/h")));
  // The warning comes before the spawn, and the launch still succeeds.
  EXPECT_EQ(launch.system.log,
            (Log{"stderr ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the "
                 "elevated token",
                 "detached breakaway", "stderr DAEMON_LAUNCH_VIA_BREAKAWAY: pid 43"}));
}

TEST(LaunchDaemonDetached, AnElevatedCallerStartsTheDaemonAsTheDesktopUser) {
  testkit::ScopedEnv sudo("SUDO_UID", "1000");
  testkit::ScopedEnv sudo_gid("SUDO_GID", "1000");
  Launch launch;
  launch.system.elevated = true;
  launch.system.spawn_results.push_back(44);
  ASSERT_TRUE(launch_daemon_detached(launch.system, store::Home("/srv/h")));
  // The ladder's "DAEMON_LAUNCH_VIA" line is absent because a start as the desktop user bypasses
  // the ladder.
  EXPECT_EQ(launch.system.log, (Log{"as user 1000:1000 breakaway"}));
}

TEST(LaunchDaemonDetached, AFailedDeelevatedStartRefusesEveryOtherLaunch) {
  testkit::ScopedEnv sudo("SUDO_UID", "1000");
  Launch launch;
  launch.system.elevated = true;
  launch.system.spawn_results.push_back(os_error(IoErrorKind::NotFound, "no such program"));
  const auto launched = launch_daemon_detached(launch.system, store::Home("/srv/h"));
  ASSERT_FALSE(launched);
  // The spawn's NotFound is replaced by Other, and its text is kept between the tag and the
  // advice.
  EXPECT_EQ(launched.error().kind, IoErrorKind::Other);
  EXPECT_EQ(launched.error().message,
            "DEELEVATE_FAIL: no such program — refusing to start an ELEVATED daemon (it would "
            "deny unelevated clients); run mox from an unelevated shell");
  // A single entry: neither an in-job retry nor a ladder rung may follow, as either could leave an
  // elevated daemon running.
  EXPECT_EQ(launch.system.log, (Log{"as user 1000:1000 breakaway"}));
}

TEST(LaunchDaemonDetached, AnUnreadableDesktopUserIsADeelevateFailure) {
  testkit::ScopedEnv sudo("SUDO_UID", "someone");
  Launch launch;
  launch.system.elevated = true;
  const auto launched = launch_daemon_detached(launch.system, store::Home("/srv/h"));
  ASSERT_FALSE(launched);
  EXPECT_TRUE(launched.error().message.starts_with("DEELEVATE_FAIL: SUDO_UID is not an id — "));
  // An id that cannot be parsed stops the launch before any spawn, instead of counting as no
  // desktop user.
  EXPECT_TRUE(launch.system.log.empty());
}

}  // namespace
}  // namespace mox::launcher::daemon
