// A daemon that cannot start says what stood in its way and leaves the
// folders it was given as it found them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon_process.hpp"
#include "mox/platform/process.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::app_testing {
namespace {

using namespace std::chrono_literals;

// What a case gives the daemon that cannot start: its home, and a daemon
// already there when the case needs one.
struct Setting {
  // Members are initialised in declaration order, so dir must stay ahead of home and runtime,
  // whose defaults read it. It is a reference, so the folder must outlive the setting.
  const testkit::TempDir& dir;
  fs::path home = dir.path() / "home";
  fs::path runtime = dir.path() / "run";
  // Killed along with the setting, which the test declares after dir and so destroys before it.
  std::unique_ptr<DaemonProcess> first{};
};

struct StartFailure {
  std::string name;
  // Prepares the setting; gives the line the daemon must end with.
  std::function<std::string(Setting&)> prepare;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for a parameter.
void PrintTo(const StartFailure& failure, std::ostream* out) { *out << failure.name; }

// The names in a folder; none when it is not there.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // A missing folder, or a plain file in its place, sets ec and skips the loop, so the result is
  // empty rather than an exception. Subfolders are not entered.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

fs::path journal_of(const fs::path& home) { return home / "daemon-effects.log"; }

// What the journal holds; empty when it is not a file.
std::string journal_text(const fs::path& home) {
  // The check keeps a journal that is a folder, or a home that is a plain file, from being read as
  // text.
  return fs::is_regular_file(journal_of(home)) ? testkit::read_file(journal_of(home)) : "";
}

class DaemonStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(DaemonStartFailure, NamesItsSubjectAndLeavesNothingBehind) {
  const testkit::TempDir dir("mox-daemon-test");
  Setting setting{dir};
  fs::create_directories(setting.runtime);
  fs::permissions(setting.runtime, fs::perms::owner_all);
  // Must run before the snapshots below: it may create files, start the first daemon or point
  // setting.home elsewhere.
  const std::string expected = GetParam().prepare(setting);
  const auto runtime_before = names_in(setting.runtime);
  // Taken separately because the names in the runtime folder do not show what lies inside its
  // subfolders.
  const auto pipes_before = names_in(setting.runtime / "mox");
  const auto home_before = names_in(setting.home);
  const auto journal_before = journal_text(setting.home);

  const auto ran = platform::process::run_bounded(daemon_command(setting.home, setting.runtime),
                                                  std::nullopt, 20s);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(*ran) << "the daemon did not end";
  EXPECT_EQ((*ran)->status.code, std::optional(1));
  // The whole of stderr is compared, so one extra line fails the case as surely as a wrong one.
  EXPECT_EQ((*ran)->err, expected + "\n");
  EXPECT_EQ(names_in(setting.runtime), runtime_before);
  EXPECT_EQ(names_in(setting.runtime / "mox"), pipes_before);
  EXPECT_EQ(names_in(setting.home), home_before);
  // Equal names would not reveal a journal that was rewritten in place, so its text is compared
  // too.
  EXPECT_EQ(journal_text(setting.home), journal_before);
  // Only the second-daemon case sets this: the refused start must leave the running daemon
  // answering on its pipes.
  if (setting.first) {
    EXPECT_TRUE(every_pipe_answers(setting.first->pipes()));
  }
}

std::string second_daemon(Setting& setting) {
  setting.first = std::make_unique<DaemonProcess>(setting.dir);
  const Pipes& pipes = setting.first->pipes();
  // The first daemon must be serving before the second starts, or the two could race for the pipes
  // and the snapshots could miss some.
  EXPECT_TRUE(testkit::eventually([&] { return every_pipe_answers(pipes); }));
  return fmt::format("daemon: a daemon already serves the home \"{}\": its pipe \"{}\" is taken",
                     setting.home.string(), (pipes.folder / pipes.broker).string());
}

std::string journal_not_utf8(Setting& setting) {
  fs::create_directories(setting.home);
  testkit::write_file(journal_of(setting.home),
                      "DONE 1 2\nPENDING 3 4 net-dial\nDONE \xff\xfe 4\n");
  return fmt::format("daemon: {}: line 3 is not valid UTF-8", journal_of(setting.home).string());
}

std::string journal_a_folder(Setting& setting) {
  // Creates the home as well, with a folder where the journal file would be; 21 is EISDIR on
  // Linux.
  fs::create_directories(journal_of(setting.home));
  return fmt::format("daemon: {}: Is a directory (os error 21)", journal_of(setting.home).string());
}

std::string home_a_file(Setting& setting) {
  setting.home = setting.dir.path() / "notadir";
  testkit::write_file(setting.home, "a file");
  return fmt::format("daemon: MOX_HOME names \"{}\", which is not a folder", setting.home.string());
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonStartFailure,
                         ::testing::Values(StartFailure{"SecondDaemon", second_daemon},
                                           StartFailure{"JournalNotUtf8", journal_not_utf8},
                                           StartFailure{"JournalAFolder", journal_a_folder},
                                           StartFailure{"HomeAFile", home_a_file}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mox::app_testing
