#include "mox/platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "mox/testkit/files.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::platform::folders {
namespace {

namespace fs = std::filesystem;

TEST(CreatePrivate, EveryFolderItMakesIsOnlyOursWhateverTheUmask) {
  // 0277 also takes the owner's own write bit, which a folder of ours needs.
  for (const mode_t umask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    const testkit::TempDir dir("mox-folders");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    {
      const testkit::ScopedUmask scoped(umask);
      ASSERT_TRUE(create_private(dir.path() / "a" / "b"));
    }
    EXPECT_EQ(testkit::mode_of(dir.path() / "a"), 0700u) << std::oct << umask;
    EXPECT_EQ(testkit::mode_of(dir.path() / "a" / "b"), 0700u) << std::oct << umask;
    // A folder that was there keeps the mode it was given.
    EXPECT_EQ(testkit::mode_of(dir.path()), 0755u) << std::oct << umask;
  }
}

TEST(CreatePrivate, AFileInTheWayIsNamed) {
  const testkit::TempDir dir("mox-folders");
  testkit::write_file(dir.path() / "file", "");
  for (const fs::path& path : {dir.path() / "file", dir.path() / "file" / "below"}) {
    const auto made = create_private(path);
    ASSERT_FALSE(made) << path;
    EXPECT_NE(made.error().message.find((dir.path() / "file").string()), std::string::npos)
        << made.error().message;
  }
}

}  // namespace
}  // namespace mox::platform::folders
