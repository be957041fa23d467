// The executable's command lines: none (the scenario) or the test framework's
// flags, and exactly "daemon run --detached" for the daemon. Anything else is
// refused before anything runs, so that a mistyped daemon command cannot pass
// for a daemon that started.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/process.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::app_testing {
namespace {

using namespace std::chrono_literals;

// Must match the program's own usage text byte for byte: the tests below compare the whole of
// stderr and the end of stdout with it.
constexpr std::string_view kUsage =
    "usage: mox-e2e [test framework flags]   the end-to-end hosting scenario, as one test case\n"
    "   or: mox-e2e daemon run --detached    the daemon of the home that MOX_HOME names\n";

// The executable with `args`, its temporary folders, home and pipes all in `dir`.
std::optional<platform::process::Captured> run_with(const testkit::TempDir& dir,
                                                    std::vector<std::string> args) {
  // These two are made beforehand so that their entries can be counted afterwards. The home is
  // left unmade, so finding it after a run shows that the program created it.
  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "run");
  platform::process::Command command;
  command.program = programs::mox_e2e;
  command.args = std::move(args);
  command.env = platform::env::with_overrides(platform::env::snapshot(),
                                              {{"TMPDIR", (dir.path() / "tmp").string()},
                                               {"MOX_HOME", (dir.path() / "home").string()},
                                               {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}});
  // The result has two layers: an error, which is recorded as a failure here, and an empty value
  // inside a success, for a program that gave no result within 60 seconds. Callers see nullopt for
  // both.
  auto ran = platform::process::run_bounded(std::move(command), std::nullopt, 60s);
  EXPECT_TRUE(ran) << ran.error().message;
  if (!ran || !*ran) return std::nullopt;
  return std::move(**ran);
}

// One refused command line. The name becomes part of the test's name, so it has to be unique and
// made of letters and digits; the problem is the text expected after "mox-e2e: " on the first line
// of stderr.
struct WrongLine {
  std::string name;
  std::vector<std::string> args;
  std::string problem;
};

// The test framework finds this by argument-dependent lookup and prints the name in its messages,
// where it would otherwise dump the struct's bytes.
void PrintTo(const WrongLine& line, std::ostream* out) { *out << line.name; }

class WrongCommandLine : public ::testing::TestWithParam<WrongLine> {};

// The exit code and the exact stderr show the refusal. The empty stdout shows that no test ran, as
// the framework would have announced it there, and the untouched folders show that nothing was
// left behind.
TEST_P(WrongCommandLine, IsRefusedWithTheUsageAndRunsNothing) {
  const testkit::TempDir dir("mox-e2e-test");
  const auto ran = run_with(dir, GetParam().args);
  ASSERT_TRUE(ran) << "it did not end";
  EXPECT_EQ(ran->status.code, std::optional(64));
  EXPECT_EQ(ran->err, fmt::format("mox-e2e: {}\n{}", GetParam().problem, kUsage));
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(testkit::entries_in(dir.path() / "tmp"), 0u);
  EXPECT_EQ(testkit::entries_in(dir.path() / "run"), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "home"));
}

// With --gtest_brief=1 in front, the framework takes its flag out first, so the message names just
// the three words left. "-h" is refused although it looks like a call for help: after its dash
// comes "h", which has no gtest prefix, and the whole is not "--help". "--version" falls through
// the same way.
INSTANTIATE_TEST_SUITE_P(
    Lines, WrongCommandLine,
    ::testing::Values(WrongLine{"DetachedInCapitals",
                                {"daemon", "run", "--Detached"},
                                "unknown arguments \"daemon run --Detached\""},
                      WrongLine{"DaemonAlone", {"daemon"}, "unknown arguments \"daemon\""},
                      WrongLine{"DaemonRun", {"daemon", "run"}, "unknown arguments \"daemon run\""},
                      WrongLine{"DaemonCommandAndMore",
                                {"daemon", "run", "--detached", "--now"},
                                "unknown arguments \"daemon run --detached --now\""},
                      WrongLine{"DaemonCommandAfterAFlag",
                                {"--gtest_brief=1", "daemon", "run", "--detached"},
                                "unknown arguments \"daemon run --detached\""},
                      WrongLine{"Help", {"help"}, "unknown arguments \"help\""},
                      WrongLine{"DashH", {"-h"}, "unknown arguments \"-h\""},
                      WrongLine{"Version", {"--version"}, "unknown arguments \"--version\""}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLineHelp, NamesBothUsesBesideTheFrameworksFlags) {
  const testkit::TempDir dir("mox-e2e-test");
  const auto ran = run_with(dir, {"--help"});
  ASSERT_TRUE(ran) << "it did not end";
  EXPECT_EQ(ran->status.code, std::optional(0));
  // The framework prints its own flags while it is initialised, and main adds the usage after
  // them; hence this looks anywhere in the output and the next check at its end.
  EXPECT_NE(ran->out.find("--gtest_filter="), std::string::npos) << ran->out;
  EXPECT_TRUE(ran->out.ends_with(kUsage)) << ran->out;
  // This bar opens the framework's report of a run, so its absence shows that main returned before
  // running the tests.
  EXPECT_EQ(ran->out.find("[==========]"), std::string::npos) << "the scenario ran";
  EXPECT_EQ(testkit::entries_in(dir.path() / "tmp"), 0u);
}

}  // namespace
}  // namespace mox::app_testing
