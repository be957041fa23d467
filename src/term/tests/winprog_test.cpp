/*
 * Checks how a program name becomes a command line, and how search lists are split, under Windows
 * and POSIX rules. The Windows cases run on any system, because the test for a file is a predicate
 * passed in with the rules and here asks a set of names. The POSIX cases use real files in a
 * temporary folder, since their predicate looks at file type and permission.
 */
#include "mox/term/winprog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace mox::term::winprog {
namespace {

namespace fs = std::filesystem;

// Also what `parse_pathext` falls back to. The order counts: within a directory the first
// extension with a file wins.
const std::vector<std::string> kDefaultExts{".COM", ".EXE", ".BAT", ".CMD"};

struct WindowsCase {
  const char* name;
  std::string program;
  std::vector<std::string> dirs;
  // The whole file system of the case. Paths are compared as exact text, so letter case and
  // separators must match too.
  std::set<std::string> files;
  WinCommand expected;
};

TEST(WindowsRules, ResolveTable) {
  // The first case, traced: `/empty` holds nothing; in `/windows/system32` there is no `.COM`, and
  // `.EXE` is tried before `.BAT`. The `.COM` in `/later` is not reached, as the earlier directory
  // wins.
  const std::vector<WindowsCase> cases = {
      {"first PATHEXT entry of the first directory holding any",
       "findstr",
       {"/empty", "/windows/system32", "/later"},
       {"/windows/system32/findstr.BAT", "/windows/system32/findstr.EXE", "/later/findstr.COM"},
       {"/windows/system32/findstr.EXE", {}}},
      {"an extension is neither searched nor tested",
       "findstr.exe",
       {"/windows/system32"},
       {},
       {"findstr.exe", {}}},
      {"a batch file found by PATHEXT beside the text",
       "/tools/run",
       {},
       {"/tools/run.CMD"},
       {"cmd.exe", {"/d", "/c", "/tools/run.CMD"}}},
      {"a batch extension that does not exist",
       "/tools/run.cmd",
       {},
       {},
       {"cmd.exe", {"/d", "/c", "/tools/run.cmd"}}},
      {"a .bat under cmd", "go.bat", {}, {}, {"cmd.exe", {"/d", "/c", "go.bat"}}},
      {"PowerShell, letter case kept",
       "script.PS1",
       {},
       {},
       {"powershell.exe", {"-NoProfile", "-File", "script.PS1"}}},
      {"a leading dot is no extension",
       ".profile",
       {"/home"},
       {"/home/.profile.EXE"},
       {"/home/.profile.EXE", {}}},
      {"a dot in the directory is no extension",
       "/my.dir/tool",
       {},
       {"/my.dir/tool.BAT"},
       {"cmd.exe", {"/d", "/c", "/my.dir/tool.BAT"}}},
      {"the text itself when no PATHEXT candidate exists",
       "/my.dir/tool",
       {},
       {"/my.dir/tool"},
       {"/my.dir/tool", {}}},
      {"a PATHEXT match later on PATH beats a bare file earlier",
       "tool",
       {"/a", "/b"},
       {"/a/tool", "/b/tool.EXE"},
       {"/b/tool.EXE", {}}},
      {"a bare file on PATH as the last resort",
       "tool",
       {"/a", "/b"},
       {"/b/tool"},
       {"/b/tool", {}}},
      {"backslashes separate too",
       "C:\\tools\\run",
       {},
       {"C:\\tools\\run.CMD"},
       {"cmd.exe", {"/d", "/c", "C:\\tools\\run.CMD"}}},
      {"not found keeps the text", "nothere", {"/a"}, {}, {"nothere", {}}},
      {"no PATH finds nothing", "tool", {}, {"tool.EXE", "tool"}, {"tool", {}}},
      {"the current folder is not searched", "tool", {"/a"}, {"tool.EXE"}, {"tool", {}}},
  };
  for (const auto& c : cases) {
    const auto rules =
        windows_rules([&](const std::string& path) { return c.files.contains(path); });
    EXPECT_EQ(resolve_command(c.program, c.dirs, kDefaultExts, rules), c.expected) << c.name;
  }
}

// `classify` compares the extension as given, so its caller lowers it first; that is how
// `script.PS1` above finds its runner.
TEST(WindowsRules, ClassifyByLowerCaseExtension) {
  EXPECT_EQ(classify("a.cmd", "cmd").kind, ProgramKind::Batch);
  EXPECT_EQ(classify("a.bat", "bat").kind, ProgramKind::Batch);
  EXPECT_EQ(classify("a.ps1", "ps1").kind, ProgramKind::PowerShell);
  EXPECT_EQ(classify("a.exe", "exe").kind, ProgramKind::Direct);
  EXPECT_EQ(classify("a", "").kind, ProgramKind::Direct);
}

TEST(WindowsRules, Pathext) {
  EXPECT_EQ(parse_pathext(std::nullopt), kDefaultExts);
  // Not valid UTF-8: the whole value gives way to the default, including the entry that could be
  // read.
  EXPECT_EQ(parse_pathext("\xff.EXE"), kDefaultExts);
  // Blanks are trimmed, the empty entry is dropped and `cmd` gets its dot.
  EXPECT_EQ(parse_pathext(" .exe ;;cmd"), (std::vector<std::string>{".exe", ".cmd"}));
  EXPECT_EQ(parse_pathext(".Py;.EXE"), (std::vector<std::string>{".Py", ".EXE"}));
  EXPECT_EQ(parse_pathext(""), std::vector<std::string>{});
}

TEST(SearchPathLists, SplitByConvention) {
  const auto windows = windows_rules([](const std::string&) { return false; });
  const auto posix = posix_rules();
  // Quotes keep the `;` inside an entry and are then removed.
  EXPECT_EQ(split_path_list("C:\\a;\"C:\\b;c\";;D:\\", windows),
            (std::vector<std::string>{"C:\\a", "C:\\b;c", "D:\\"}));
  EXPECT_EQ(split_path_list("", windows), std::vector<std::string>{});
  // Empty entries, which a POSIX shell takes as the current folder, are dropped.
  EXPECT_EQ(split_path_list("/usr/bin::/bin:", posix),
            (std::vector<std::string>{"/usr/bin", "/bin"}));
  // Under POSIX rules `;` and quotes are ordinary characters of a name.
  EXPECT_EQ(split_path_list("/a;b:\"/c\"", posix), (std::vector<std::string>{"/a;b", "\"/c\""}));
}

// Four folders that each hold something called `tool`: a file without execute permission, a
// folder, and two executables between which only the order of the search decides.
class PosixSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mox-winprog-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(root_);
    for (const char* d : {"plain", "folder", "exec", "later"}) fs::create_directories(root_ / d);
    make_file("plain/tool", 0644);
    fs::create_directories(root_ / "folder/tool");
    make_file("exec/tool", 0755);
    make_file("later/tool", 0755);
    make_file("exec/run.cmd", 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The mode is set by `chmod` afterwards, because the umask does not cut it there as it does when
  // a file is created.
  void make_file(const std::string& rel, mode_t mode) {
    std::ofstream(root_ / rel) << "#!/bin/sh\n";
    ::chmod((root_ / rel).c_str(), mode);
  }
  std::string dir(const char* name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(PosixSearch, FirstRegularExecutableOnPath) {
  const auto rules = posix_rules();
  const std::vector<std::string> dirs{dir("plain"), dir("folder"), dir("exec"), dir("later")};
  const std::string exec_tool = dir("exec") + "/tool";
  // `plain` and `folder` are passed over, and `exec` comes before `later`.
  EXPECT_EQ(resolve_command("tool", dirs, {}, rules), (WinCommand{exec_tool, {}}));
  // Extensions mean nothing here: no runner, still searched.
  EXPECT_EQ(resolve_command("run.cmd", dirs, {}, rules),
            (WinCommand{dir("exec") + "/run.cmd", {}}));
  // A name with a slash is taken as a path, so it needs no directories.
  EXPECT_EQ(resolve_command(exec_tool, {}, {}, rules), (WinCommand{exec_tool, {}}));
  // Not executable, a folder, or absent: the text stays as it was.
  EXPECT_EQ(resolve_command("tool", {dir("plain"), dir("folder")}, {}, rules),
            (WinCommand{"tool", {}}));
  // The directories are not tried for a name with a slash, although `exec` holds a `tool` that
  // would do.
  EXPECT_EQ(resolve_command(dir("plain") + "/tool", dirs, {}, rules),
            (WinCommand{dir("plain") + "/tool", {}}));
  EXPECT_EQ(resolve_command("tool", {}, {}, rules), (WinCommand{"tool", {}}));
}

}  // namespace
}  // namespace mox::term::winprog
