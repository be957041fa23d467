/*
 * Looks programs up in folder lists given as text and splits such lists. The searches run on real
 * files in temporary folders, as the outcome depends on file type and permissions; splitting is
 * checked on strings alone.
 */
#include "mox/platform/program_search.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "mox/testkit/scoped.hpp"

namespace mox::platform::program_search {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, fs::perms perms) {
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

TEST(ProgramSearch, FirstRegularExecutableWins) {
  testkit::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  fs::create_directories(a / "tool");  // a folder is not a program
  fs::create_directories(b);
  fs::create_directories(c);
  write_file(b / "tool", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  write_file(c / "tool", fs::perms::owner_all);
  // The search passes the folder in a, the empty entry and the file without an execute bit in b,
  // and so gets to c.
  const std::string list = a.string() + "::" + b.string() + ":" + c.string();
  EXPECT_EQ(find_in_path("tool", list), c / "tool");
  EXPECT_EQ(find_in_path("other", list), std::nullopt);
  EXPECT_EQ(find_in_path("", list), std::nullopt);
}

TEST(ProgramSearch, AnEmptyEntryIsNotTheCurrentFolder) {
  testkit::TempDir dir;
  write_file(dir.path() / "tool", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  // The tool now lies in the current folder, so a search that took an empty entry for "." would
  // find it. The folder is process-wide state, hence the results are kept and the old one is
  // restored before they are checked.
  fs::current_path(dir.path());
  const auto empty_entries = find_in_path("tool", ":");
  const auto empty_list = find_in_path("tool", "");
  const auto named = find_in_path("tool", ".");
  fs::current_path(before);
  EXPECT_EQ(empty_entries, std::nullopt);
  EXPECT_EQ(empty_list, std::nullopt);
  EXPECT_EQ(named, fs::path("./tool"));
}

TEST(ProgramSearch, ListsSplitWithOrWithoutQuotes) {
  EXPECT_EQ(split_list("/usr/bin::/bin:", ':', false),
            (std::vector<std::string>{"/usr/bin", "/bin"}));
  // Without quote handling a quote is an ordinary character and stays in the entry. With it, as
  // below, a separator inside quotes does not split and the quotes are dropped.
  EXPECT_EQ(split_list("/a;b:\"/c\"", ':', false), (std::vector<std::string>{"/a;b", "\"/c\""}));
  EXPECT_EQ(split_list("C:\\a;\"C:\\b;c\";;D:\\", ';', true),
            (std::vector<std::string>{"C:\\a", "C:\\b;c", "D:\\"}));
  EXPECT_EQ(split_list("", ';', true), std::vector<std::string>{});
}

}  // namespace
}  // namespace mox::platform::program_search
