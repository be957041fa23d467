/*
 * Exercises an emulation of the schtasks tool that keeps each task as a file in a folder, with the
 * task's name as file name and its command line as content. Running a task passes that content to
 * a callback, which the fixture replaces with a recorder, so no process is started. Every call
 * yields an exit code and the tool's output texts, which are compared word for word.
 */
#include "task_folder.hpp"

#include <gtest/gtest.h>

#include "mox/platform/text_file.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::launcher::task_folder {
namespace {

using Args = std::vector<std::string>;

class TaskFolderTest : public ::testing::Test {
 protected:
  // Runs one tool call on the fixture's folder. The callback records the line and returns 1 as the
  // pid, so a start always succeeds here.
  ToolRun schtasks(const Args& args) {
    return run_schtasks(folder, args,
                        [this](const std::string& line) -> platform::IoResult<std::uint32_t> {
                          started.push_back(line);
                          return 1;
                        });
  }

  testkit::TempDir dir{"mox-tasks"};
  // Built from `dir`, which must therefore be declared first. Neither "home" nor the folder exists
  // yet, so the first /create has to make both.
  fs::path folder = dir.path() / "home" / "scheduled-tasks";
  std::vector<std::string> started;
};

TEST_F(TaskFolderTest, ATaskIsCreatedRunAndDeleted) {
  const auto created =
      schtasks({"/create", "/f", "/sc", "once", "/tn", "t1", "/tr", "exec true", "/st", "23:59"});
  EXPECT_EQ(created.code, 0);
  EXPECT_EQ(created.out, "SUCCESS: The scheduled task \"t1\" has successfully been created.\n");
  EXPECT_EQ(platform::text_file::read(folder / "t1").value_or(""), "exec true");
  // Running keeps the task: its file is still there for the /delete that follows.
  EXPECT_EQ(schtasks({"/run", "/tn", "t1"}).out,
            "SUCCESS: Attempted to run the scheduled task \"t1\".\n");
  EXPECT_EQ(started, (std::vector<std::string>{"exec true"}));
  EXPECT_EQ(schtasks({"/delete", "/f", "/tn", "t1"}).out,
            "SUCCESS: The scheduled task \"t1\" was successfully deleted.\n");
  EXPECT_FALSE(platform::text_file::exists(folder / "t1"));
}

TEST_F(TaskFolderTest, TheFoldersItMakesInTheHomeAreOnlyOursUnderACommonUmask) {
  {
    // Under this umask a plain mkdir with mode 0777 would give 0755, so finding 0700 shows that
    // the narrower mode was asked for.
    const testkit::ScopedUmask umask(022);
    ASSERT_EQ(schtasks({"/create", "/tn", "t1", "/tr", "exec true"}).code, 0);
  }
  EXPECT_EQ(testkit::mode_of(dir.path() / "home"), 0700u);
  EXPECT_EQ(testkit::mode_of(folder), 0700u);
}

TEST_F(TaskFolderTest, RefusalsAreTheToolsErrors) {
  // Gives the table a task that already exists. Creating it again without /f must be refused and
  // leave its content "x" in place, which is checked after the loop.
  ASSERT_EQ(schtasks({"/create", "/tn", "kept", "/tr", "x"}).code, 0);
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      {{"/run", "/tn", "missing"}, "ERROR: The system cannot find the file specified.\n"},
      {{"/delete", "/f", "/tn", "missing"}, "ERROR: The system cannot find the file specified.\n"},
      {{"/create", "/tn", "kept", "/tr", "y"},
       "ERROR: Cannot create a file when that file already exists.\n"},
      {{"/create", "/tn", "t"}, "ERROR: Invalid syntax. Mandatory option '/tr' is missing.\n"},
      {{"/run"}, "ERROR: Invalid syntax. Mandatory option '/tn' is missing.\n"},
      {{"/run", "/tn"}, "ERROR: Invalid syntax.\n"},
      {{}, "ERROR: Invalid syntax.\n"},
      {{"/change", "/tn", "kept"}, "ERROR: Invalid argument/option - '/change'.\n"},
      {{"/create", "/tn", "../escape", "/tr", "x"},
       "ERROR: The filename, directory name, or volume label syntax is incorrect.\n"},
      {{"/run", "/tn", ".."},
       "ERROR: The filename, directory name, or volume label syntax is incorrect.\n"},
  };
  // Each refusal exits with 1, writes only to the error text and starts nothing. The name
  // "../escape" would resolve to a file beside the folder, in "home", and the last check looks for
  // it there.
  for (const auto& c : cases) {
    const auto run = schtasks(c.args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(platform::text_file::read(folder / "kept").value_or(""), "x");
  EXPECT_FALSE(platform::text_file::exists(dir.path() / "home" / "escape"));
}

}  // namespace
}  // namespace mox::launcher::task_folder
