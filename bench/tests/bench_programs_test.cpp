// The benchmarks' command lines, and how they end when told to stop: a wrong
// argument is refused before anything runs, and SIGTERM or SIGINT ends a run
// with its temporary folders and the processes it started gone.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mox/platform/env.hpp"
#include "mox/platform/process.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::programs {
// The paths of the benchmarks in this build.
extern const char* const broker_bench;
extern const char* const broker_soak;
extern const char* const broker_load;
extern const char* const registry_bench;
extern const char* const live_bench;
extern const char* const bounded_run_bench;
extern const char* const quic_bench;
extern const char* const quic_flood_bench;
}  // namespace mox::programs

namespace mox::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A benchmark with its temporary folders in `tmp`.
platform::process::Command bench_command(const char* program, std::vector<std::string> args,
                                         const fs::path& tmp) {
  platform::process::Command command;
  command.program = program;
  command.args = std::move(args);
  // TMPDIR goes in through the environment, so the benchmark's own command line does not hold the
  // path and `processes_naming` does not find it by that path; the rest of the environment is
  // passed on as it is.
  command.env =
      platform::env::with_overrides(platform::env::snapshot(), {{"TMPDIR", tmp.string()}});
  return command;
}

// The processes still running whose command line names `text`.
std::vector<pid_t> processes_naming(const std::string& text) {
  // The match is a plain substring of the command line, so `text` must be as distinctive as a
  // test's own temporary path. A short word could match, and get killed, processes that have
  // nothing to do with the test.
  std::vector<pid_t> found;
  testkit::each_process([&](pid_t pid) {
    if (testkit::proc_file(pid, "cmdline").find(text) != std::string::npos &&
        !testkit::process_ended(pid))
      found.push_back(pid);
  });
  return found;
}

// The tests compare the whole text, line feed included, so a figure or option added to the
// benchmark's usage must be added here too.
constexpr std::string_view kBrokerBenchUsage =
    "usage: broker_bench [--smoke] [--mib=N] "
    "[--only=throughput,viewers,stalled,attach,tail,sessions,handoff,spawn,input]\n";
constexpr std::string_view kSoakUsage = "usage: broker_soak [--seconds=N] [--seed=N] [--smoke]\n";

// One command line to refuse. `name` becomes part of the test's name, so it must be unique in the
// list and hold only letters, digits and underscores.
struct WrongLine {
  std::string name;
  const char* program;
  std::vector<std::string> args;
  // What standard error must say.
  std::string err;
};

// GoogleTest finds this through the namespace of the argument's type and shows the name in place
// of a dump of the object's bytes.
void PrintTo(const WrongLine& line, std::ostream* out) { *out << line.name; }

class WrongBenchLine : public ::testing::TestWithParam<WrongLine> {};

// Runs the program to its end, then checks three traces of a refusal: the exit code, the exact
// text on each output stream, and a temporary folder with no entries.
TEST_P(WrongBenchLine, IsRefusedWithTheUsageBeforeAnythingRuns) {
  const testkit::TempDir dir("mox-bench-test");
  const auto ran = platform::process::run_bounded(
      bench_command(GetParam().program, GetParam().args, dir.path()), std::nullopt, 20s);
  // What a run that went ahead started, as a broker in a process of its own.
  for (const pid_t pid : processes_naming(dir.path().string())) ::kill(pid, SIGKILL);
  // The asserts stand after the kill loop because a failed ASSERT returns from the test at once
  // and would leave started processes running. The outer result fails if the run itself failed;
  // the inner one is empty if the 20 seconds ran out.
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(*ran) << "it did not end";
  // Comparing with an optional also fails, without a crash, when the status holds no exit code.
  EXPECT_EQ((*ran)->status.code, std::optional(64));
  EXPECT_EQ((*ran)->err, GetParam().err);
  EXPECT_EQ((*ran)->out, "");
  EXPECT_EQ(testkit::entries_in(dir.path()), 0u);
}

// Builds the two parts a refusal prints: `refused("broker_load", "unknown argument \"--smoke\"",
// "usage: broker_load\n")` gives the line `broker_load: unknown argument "--smoke"` and then the
// usage. The usage brings its own final line feed; none is added.
std::string refused(std::string_view program, std::string_view problem, std::string_view usage) {
  return fmt::format("{}: {}\n{}", program, problem, usage);
}

// The cases sit at the edges of each option: 0 is the largest whole number `--mib` refuses, one
// bad name refuses a list that also holds a good one, and an empty list counts as a figure with an
// empty name. `--smoke` is wrong only for the programs whose usage does not list it.
INSTANTIATE_TEST_SUITE_P(
    Lines, WrongBenchLine,
    ::testing::Values(
        WrongLine{"MibNotANumber",
                  programs::broker_bench,
                  {"--mib=abc"},
                  refused("broker_bench", "--mib takes a whole number of MiB above 0, not \"abc\"",
                          kBrokerBenchUsage)},
        WrongLine{"MibNegative",
                  programs::broker_bench,
                  {"--mib=-5"},
                  refused("broker_bench", "--mib takes a whole number of MiB above 0, not \"-5\"",
                          kBrokerBenchUsage)},
        WrongLine{"MibZero",
                  programs::broker_bench,
                  {"--mib=0"},
                  refused("broker_bench", "--mib takes a whole number of MiB above 0, not \"0\"",
                          kBrokerBenchUsage)},
        WrongLine{"OnlyUnknownFigure",
                  programs::broker_bench,
                  {"--only=throughput,bogus"},
                  refused("broker_bench", "--only names no figure \"bogus\"", kBrokerBenchUsage)},
        WrongLine{"OnlyEmpty",
                  programs::broker_bench,
                  {"--only="},
                  refused("broker_bench", "--only names no figure \"\"", kBrokerBenchUsage)},
        WrongLine{"BrokerBenchUnknown",
                  programs::broker_bench,
                  {"--frobnicate"},
                  refused("broker_bench", "unknown argument \"--frobnicate\"", kBrokerBenchUsage)},
        WrongLine{
            "SoakSecondsNotANumber",
            programs::broker_soak,
            {"--seconds=abc"},
            refused("broker_soak", "--seconds takes a number of seconds, not \"abc\"", kSoakUsage)},
        WrongLine{"SoakSeedNotANumber",
                  programs::broker_soak,
                  {"--seed=x"},
                  refused("broker_soak", "--seed takes a whole number, not \"x\"", kSoakUsage)},
        WrongLine{"LoadTakesNone",
                  programs::broker_load,
                  {"--smoke"},
                  refused("broker_load", "unknown argument \"--smoke\"", "usage: broker_load\n")},
        WrongLine{"RegistryUnknown",
                  programs::registry_bench,
                  {"--fast"},
                  refused("registry_bench", "unknown argument \"--fast\"",
                          "usage: registry_bench [--smoke]\n")},
        WrongLine{
            "LiveUnknown",
            programs::live_bench,
            {"--fast"},
            refused("live_bench", "unknown argument \"--fast\"", "usage: live_bench [--smoke]\n")},
        WrongLine{"BoundedRunUnknown",
                  programs::bounded_run_bench,
                  {"--fast"},
                  refused("bounded_run_bench", "unknown argument \"--fast\"",
                          "usage: bounded_run_bench [--smoke]\n")},
        WrongLine{
            "QuicUnknown",
            programs::quic_bench,
            {"--fast"},
            refused("quic_bench", "unknown argument \"--fast\"", "usage: quic_bench [--smoke]\n")},
        WrongLine{"QuicFloodTakesNone",
                  programs::quic_flood_bench,
                  {"--smoke"},
                  refused("quic_flood_bench", "unknown argument \"--smoke\"",
                          "usage: quic_flood_bench\n")}),
    [](const auto& info) { return info.param.name; });

// Help that was asked for is a success: the usage goes to standard output with code 0, while a
// wrong line gets it on standard error with code 64.
TEST(BenchHelp, PrintsTheUsageAndRunsNothing) {
  const testkit::TempDir dir("mox-bench-test");
  const auto ran = platform::process::run_bounded(
      bench_command(programs::broker_bench, {"--help"}, dir.path()), std::nullopt, 20s);
  // The first operand guards the second: a failed run has no inner value to look at.
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ((*ran)->status.code, std::optional(0));
  EXPECT_EQ((*ran)->out, kBrokerBenchUsage);
  EXPECT_EQ(testkit::entries_in(dir.path()), 0u);
}

// One benchmark to stop while it runs. `signal` is both what the test sends and what the process
// must be seen to die of.
struct StoppedRun {
  std::string name;
  const char* program;
  std::vector<std::string> args;
  int signal;
};

void PrintTo(const StoppedRun& run, std::ostream* out) { *out << run.name; }

class StoppedBench : public ::testing::TestWithParam<StoppedRun> {};

// Waits until the benchmark is at work, signals it, and then checks in turn how it ended, that its
// folders are gone and that its processes are gone.
TEST_P(StoppedBench, EndsByTheSignalAndLeavesNothingBehind) {
  const StoppedRun& run = GetParam();
  const testkit::TempDir dir("mox-bench-test");
  // A copy of the path that `left` refers to; it is declared before `left`, so it still exists
  // when that destructor runs.
  const fs::path tmp = dir.path();
  auto spawned = platform::process::spawn(bench_command(run.program, run.args, tmp));
  ASSERT_TRUE(spawned) << spawned.error().message;
  platform::Child& bench = spawned->child;
  // Whatever outlived the benchmark, killed at the end; it is not ours to reap.
  struct LeftKilled {
    const fs::path& tmp;
    platform::Child& bench;
    // Runs on every way out, a failed ASSERT included. The benchmark is killed and reaped first,
    // so that it cannot start another process after the search for the ones it left.
    ~LeftKilled() {
      // Best effort: one that has ended has nothing to kill; the wait reaps it.
      (void)bench.kill();
      (void)bench.wait();
      for (const pid_t pid : processes_naming(tmp.string())) ::kill(pid, SIGKILL);
      std::error_code ignored;
      // The error code overload reports failure without throwing, which a destructor must not do.
      fs::remove_all(tmp, ignored);
    }
  } left{tmp, bench};
  // Under way: its folders made, and the processes it starts started.
  ASSERT_TRUE(testkit::eventually([&] { return testkit::entries_in(tmp) > 0; }, 60s));
  // The first folder shows only that the run has begun. Without this pause the signal could arrive
  // before any process was started, and the check for survivors would prove nothing.
  std::this_thread::sleep_for(500ms);

  ASSERT_TRUE(bench.signal(run.signal));
  // An empty inner value means that 30 seconds passed and the benchmark was still running.
  const auto ended = bench.wait_for(30s);
  ASSERT_TRUE(ended && *ended) << "the benchmark still runs";
  // A handler that cleans up and then exits with a code, even 0, fails here: the process must end
  // by the signal itself. The message prints -1 when there is no exit code either.
  EXPECT_EQ((*ended)->signal, std::optional(run.signal))
      << "exit code " << (*ended)->code.value_or(-1);
  // Polled, as are the processes below, because the last removals may show a moment after the
  // benchmark itself has ended.
  EXPECT_TRUE(testkit::eventually([&] { return testkit::entries_in(tmp) == 0; }))
      << testkit::entries_in(tmp) << " folders left";
  EXPECT_TRUE(testkit::eventually([&] { return processes_naming(tmp.string()).empty(); }, 10s))
      << processes_naming(tmp.string()).size() << " processes outlived the benchmark";
}

// SIGTERM and SIGINT take three programs each. A run listed here must last well past its first
// folder and the half second after it, or it would end by itself before the signal.
INSTANTIATE_TEST_SUITE_P(
    Runs, StoppedBench,
    ::testing::Values(
        StoppedRun{"BrokerBenchSessions", programs::broker_bench, {"--only=sessions"}, SIGTERM},
        StoppedRun{"BrokerSoak", programs::broker_soak, {}, SIGINT},
        StoppedRun{"BrokerLoad", programs::broker_load, {}, SIGTERM},
        StoppedRun{"Registry", programs::registry_bench, {}, SIGINT},
        StoppedRun{"Live", programs::live_bench, {}, SIGTERM},
        StoppedRun{"QuicFlood", programs::quic_flood_bench, {}, SIGINT}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mox::bench
