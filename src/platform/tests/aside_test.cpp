/*
 * Checks how move_aside gets a file out of the way: the new name is the old one plus a suffix,
 * with a number after it once that name is taken. The test is one sequence in a private folder, so
 * later steps rely on the files that earlier ones left there.
 */
#include "mox/platform/aside.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mox/testkit/files.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::platform::aside {
namespace {

namespace fs = std::filesystem;

using testkit::read_file;

TEST(Aside, EachFileSetAsideKeepsANameOfItsOwn) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "record.json";
  for (const char* text : {"first", "second", "third"}) {
    std::ofstream(file) << text;
    ASSERT_TRUE(move_aside(file, ".kept"));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(dir.path() / "record.json.kept"), "first");
  EXPECT_EQ(read_file(dir.path() / "record.json.kept.1"), "second");
  EXPECT_EQ(read_file(dir.path() / "record.json.kept.2"), "third");

  // A link is moved itself, its target left where it is.
  fs::create_symlink(dir.path() / "record.json.kept", file);
  EXPECT_EQ(move_aside(file, ".link").value(), dir.path() / "record.json.link");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "record.json.link"));
  EXPECT_EQ(read_file(dir.path() / "record.json.kept"), "first");

  // The link itself was moved in the step before, so nothing stands at this path and the call must
  // fail.
  auto missing = move_aside(file, ".kept");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace mox::platform::aside
