/*
 * Tests the launch ladder, which tries four ways of starting the daemon until one works, and each
 * of those ways separately. The answers come from FakeLaunchSystem, and the order of attempts is
 * read from its log. run_launch_ladder is tested for the order and the error it returns,
 * launch_with_ladder for the forcing variable, the announcements and the marker file. The tests of
 * the single rungs compare the exact tool arguments, rebuilding the expected lines with the same
 * line and script helpers where quoting would make them hard to read.
 */
#include "mox/launcher/ladder.hpp"

#include <gtest/gtest.h>

#include "fake_launch_system.hpp"
#include "ladder_rungs.hpp"
#include "launch_line.hpp"
#include "mox/platform/base64.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/testkit/scoped.hpp"
#include "wmi.hpp"

namespace mox::launcher::daemon {
using platform::IoResult;
using platform::env::Pairs;
using platform::process::Command;
namespace {

using platform::IoErrorKind;
using testing::FakeLaunchSystem;
using testing::os_error;
using testing::tool_failed;
using testing::tool_ok;
using Log = std::vector<std::string>;

Command daemon_command() {
  Command command;
  command.program = "/opt/mox/mox";
  command.args = {"daemon", "run", "--detached"};
  // The entries are picked for the WMI test: TERM must be dropped on the way, XDG_RUNTIME_DIR must
  // be kept, and the quote in MOX_HOME exercises the escaping.
  command.env = {{"PATH", "/usr/bin"},
                 {"HOME", "/home/u"},
                 {"TERM", "xterm"},
                 {"XDG_RUNTIME_DIR", "/run/user/1000"},
                 {"MOX_HOME", "/h/it's"}};
  return command;
}

TEST(LaunchRung, NamesAndForcingValues) {
  const struct {
    LaunchRung rung;
    std::string_view force;
    std::string_view name;
  } cases[] = {{LaunchRung::Wmi, "wmi", "WMI"},
               {LaunchRung::Schtasks, "schtasks", "SCHTASKS"},
               {LaunchRung::Breakaway, "breakaway", "BREAKAWAY"},
               {LaunchRung::InJob, "injob", "IN_JOB"}};
  for (const auto& c : cases) {
    EXPECT_EQ(rung_name(c.rung), c.name);
    EXPECT_EQ(forced_rung(c.force), c.rung);
    // A forced ladder still has four slots, all filled with the same rung.
    EXPECT_EQ(ladder_for(std::string(c.force)), (Ladder{c.rung, c.rung, c.rung, c.rung}));
  }
  // Matching is exact in case and spacing, and even the printed name "WMI" does not force a rung.
  // An unknown value falls back to the default order without an error.
  for (const std::string other : {"WMI", " wmi", "wmi ", "in_job", ""})
    EXPECT_EQ(ladder_for(other), default_ladder()) << other;
  EXPECT_EQ(ladder_for(std::nullopt), default_ladder());
  EXPECT_EQ(default_ladder(), (Ladder{LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway,
                                      LaunchRung::InJob}));
}

TEST(RunLaunchLadder, TriesEachSlotAndStopsAtTheFirstSuccess) {
  FakeLaunchSystem system;
  // The tool answers with a return value and a pid, so "2 0" means that creation failed with code
  // 2 although PowerShell itself ran.
  system.powershell_results.push_back(tool_ok("2 0"));
  system.schtasks_results.push_back(tool_failed(1, "ERROR: no\n"));
  // The denied breakaway uses up one spawn result, which leaves 321 for the in-job rung.
  system.spawn_results.push_back(os_error(IoErrorKind::PermissionDenied, "denied"));
  system.spawn_results.push_back(321);
  const auto launched = run_launch_ladder(system, default_ladder(), daemon_command());
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_EQ(launched->rung, LaunchRung::InJob);
  EXPECT_EQ(launched->pid, 321u);
  // A failed /create is not followed by a delete; the breakaway rung does not retry in-job.
  EXPECT_EQ(system.log,
            (Log{"powershell", "schtasks /create", "detached breakaway", "detached in-job"}));
}

TEST(RunLaunchLadder, AForcedRungIsTriedFourTimesAndTheLastErrorReturns) {
  FakeLaunchSystem system;
  // A different code for each attempt shows which error is returned: the message must carry the 4
  // of the last one.
  for (const char* answer : {"1 0", "2 0", "3 0", "4 0"})
    system.powershell_results.push_back(tool_ok(answer));
  const auto launched = run_launch_ladder(system, ladder_for("wmi"), daemon_command());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message, "WMI launch: Win32_Process.Create ReturnValue=4");
  EXPECT_EQ(system.log, (Log{"powershell", "powershell", "powershell", "powershell"}));
}

TEST(LaunchWithLadder, WhenEveryRungFailsNothingIsPrinted) {
  // Unset, so that the default order applies whatever the test process was started with.
  testkit::ScopedEnv force("MOX_FORCE_LAUNCH_RUNG", std::nullopt);
  FakeLaunchSystem system;  // every call fails "not scripted"
  const auto launched = launch_with_ladder(system, daemon_command());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message, "not scripted");
  // No "stderr" entries: the caller gets only the last rung's error and does its own reporting.
  EXPECT_EQ(system.log,
            (Log{"powershell", "schtasks /create", "detached breakaway", "detached in-job"}));
}

TEST(LaunchWithLadder, AnInJobLaunchIsAnnouncedThenWarnedAboutAndMarked) {
  const testkit::TempDir dir("mox-ladder");
  const auto marker = dir.path() / "rung";
  testkit::ScopedEnv force("MOX_FORCE_LAUNCH_RUNG", "injob");
  testkit::ScopedEnv mark("MOX_LAUNCH_RUNG_MARKER", marker.string());
  FakeLaunchSystem system;
  // The first forced slot fails and the second succeeds, so the announcement must appear once,
  // after the successful attempt and with its pid.
  system.spawn_results.push_back(os_error(IoErrorKind::Other, "no"));
  system.spawn_results.push_back(77);
  const auto pid = launch_with_ladder(system, daemon_command());
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 77u);
  EXPECT_EQ(
      system.log,
      (Log{"detached in-job", "detached in-job", "stderr DAEMON_LAUNCH_VIA_IN_JOB: pid 77",
           "stderr DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped "
           "if the launching terminal/tab closes)"}));
  // The file holds the rung's printed name alone, with no line end. The fallback "?" makes an
  // unreadable file fail the comparison.
  EXPECT_EQ(platform::text_file::read(marker).value_or("?"), "IN_JOB");
}

TEST(LaunchWithLadder, AMarkerThatCannotBeWrittenDoesNotFailTheLaunch) {
  testkit::ScopedEnv force("MOX_FORCE_LAUNCH_RUNG", "breakaway");
  // The parent folder does not exist, so the write fails. The daemon is already running by then,
  // and the pid must still be returned with no extra log line.
  testkit::ScopedEnv mark("MOX_LAUNCH_RUNG_MARKER", "/nonexistent/folder/rung");
  FakeLaunchSystem system;
  system.spawn_results.push_back(9);
  const auto pid = launch_with_ladder(system, daemon_command());
  ASSERT_TRUE(pid);
  EXPECT_EQ(system.log, (Log{"detached breakaway", "stderr DAEMON_LAUNCH_VIA_BREAKAWAY: pid 9"}));
}

TEST(LaunchViaSchtasks, CreatesRunsAndDeletesTheOneShotTask) {
  FakeLaunchSystem system;
  // One success each for /create, /run and /delete.
  for (int i = 0; i < 3; ++i) system.schtasks_results.push_back(tool_ok());
  const auto pid = launch_via_schtasks(system, daemon_command());
  ASSERT_TRUE(pid);
  // The scheduler does not report the pid of what it starts, so 0 stands for an unknown one.
  EXPECT_EQ(*pid, 0u);
  const std::string line = launch_line::sh_start_line(
      "/opt/mox/mox", {"daemon", "run", "--detached"}, daemon_command().env);
  // The pid in the task name keeps launchers that run at the same time apart. /run starts the task
  // at once; the /st time is there because schtasks asks for one with "/sc once".
  EXPECT_EQ(system.schtasks_calls, (std::vector<std::vector<std::string>>{
                                       {"/create", "/f", "/sc", "once", "/tn",
                                        "mox-daemon-launch-4711", "/tr", line, "/st", "23:59"},
                                       {"/run", "/tn", "mox-daemon-launch-4711"},
                                       {"/delete", "/f", "/tn", "mox-daemon-launch-4711"}}));
}

// Once /create has succeeded, /delete must follow even if /run fails, or the task would be left
// behind. The error returned is that of /run, so the "x" from a failed delete is not seen. The
// tool's text is trimmed: " ERROR: denied \n" becomes "ERROR: denied". A call that fails outright
// returns its own message without the "failed:" prefix.
TEST(LaunchViaSchtasks, FailuresOfEachStep) {
  const struct {
    std::vector<IoResult<ToolRun>> results;
    Log calls;
    std::string error;
  } cases[] = {
      {{tool_failed(1, " ERROR: denied \n")},
       {"schtasks /create"},
       "schtasks /create failed: ERROR: denied"},
      {{os_error(IoErrorKind::NotFound, "no tool")}, {"schtasks /create"}, "no tool"},
      {{tool_ok(), tool_failed(1, "ERROR: gone\n"), tool_failed(1, "x")},
       {"schtasks /create", "schtasks /run", "schtasks /delete"},
       "schtasks /run failed: ERROR: gone"},
      {{tool_ok(), os_error(IoErrorKind::Other, "start failed"), tool_ok()},
       {"schtasks /create", "schtasks /run", "schtasks /delete"},
       "start failed"},
  };
  for (const auto& c : cases) {
    FakeLaunchSystem system;
    // Copied, since the cases are const.
    for (const auto& result : c.results) system.schtasks_results.push_back(result);
    const auto pid = launch_via_schtasks(system, daemon_command());
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, c.error);
    EXPECT_EQ(system.log, c.calls);
  }
}

TEST(LaunchViaWmi, HandsTheDesignedScriptAndTheStandInToPowerShell) {
  FakeLaunchSystem system;
  // Return value 0 means the process was created, and 4242 is its pid; the line end must not upset
  // the parsing.
  system.powershell_results.push_back(tool_ok("0 4242\n"));
  const auto pid = launch_via_wmi(system, daemon_command());
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 4242u);
  ASSERT_EQ(system.powershell_calls.size(), 1u);
  const auto& call = system.powershell_calls[0];
  EXPECT_EQ(call.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_EQ(call.args.size(), 4u);
  EXPECT_EQ(std::vector(call.args.begin(), call.args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  // The single quote of the forwarded MOX_HOME is doubled inside the script's quotes.
  const std::string start_line =
      R"(cmd.exe /c set "MOX_HOME=/h/it''s" & start "" /b /opt/mox/mox daemon run --detached)";
  // Encoding the expected script and comparing it with the argument checks the whole script,
  // quoting included, without decoding anything.
  EXPECT_EQ(call.args[3], wmi::encode_command(wmi::wmi_script(start_line)));
  EXPECT_EQ(call.stand_in,
            wmi::stand_in_script(launch_line::sh_start_line(
                "/opt/mox/mox", {"daemon", "run", "--detached"}, daemon_command().env)));
  // The daemon binds its pipes in the caller's runtime folder, where the caller looks.
  EXPECT_EQ(call.env, (Pairs{{"PATH", "/usr/bin"},
                             {"HOME", "/home/u"},
                             {"XDG_RUNTIME_DIR", "/run/user/1000"},
                             {"MOX_HOME", "/h/it's"}}));
}

TEST(SpawnDetachedBreakaway, FallsBackInJobOnlyWhenBreakawayIsDenied) {
  {
    FakeLaunchSystem system;
    // Unlike the breakaway rung in run_launch_ladder, this function does its own in-job retry,
    // because no later rung would do it. The notice is logged before the retry, so it appears even
    // when the retry fails.
    system.spawn_results.push_back(os_error(IoErrorKind::PermissionDenied, "denied"));
    system.spawn_results.push_back(os_error(IoErrorKind::Other, "in-job failed too"));
    const auto pid = spawn_detached_breakaway(system, daemon_command());
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, "in-job failed too");
    EXPECT_EQ(
        system.log,
        (Log{"detached breakaway",
             "stderr DETACH_BREAKAWAY_DENIED: launching Job Object forbids breakaway; spawned "
             "IN-JOB (may be reaped if the launching terminal closes)",
             "detached in-job"}));
  }
  {
    FakeLaunchSystem system;
    // A missing program would fail in-job as well, so the first error returns with no notice and
    // no second attempt.
    system.spawn_results.push_back(os_error(IoErrorKind::NotFound, "no program"));
    const auto pid = spawn_detached_breakaway(system, daemon_command());
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, "no program");
    EXPECT_EQ(system.log, (Log{"detached breakaway"}));
  }
}

}  // namespace
}  // namespace mox::launcher::daemon
