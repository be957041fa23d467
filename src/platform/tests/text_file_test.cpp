/*
 * Reads files of many kinds and checks both the content and the exact error text. The first test
 * is about encoding and missing files. The second sets each kind of entry that is not a plain
 * small file at a path and reads it twice, with links followed and not followed, under the same
 * size cap.
 */
#include "mox/platform/text_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "mox/testkit/outside_files.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::platform::text_file {
namespace {

namespace fs = std::filesystem;

TEST(TextFile, ReadsTheWholeFileOnlyWhenItIsUtf8) {
  testkit::TempDir dir;
  const auto write = [&](const char* name, std::string_view bytes) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before its path is handed out.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  // Far more than a common 4096-byte chunk, so a reader that stopped after one such read would be
  // caught.
  const std::string big(40'000, 'x');
  EXPECT_EQ(read(write("big", big)).value(), big);
  EXPECT_EQ(read(write("empty", "")).value(), "");
  EXPECT_EQ(read(write("text", "gr\xC3\xBC\xC3\x9F")).value(), "gr\xC3\xBC\xC3\x9F");

  // The byte FF occurs nowhere in UTF-8, so the text read fails, while read_bytes below returns
  // the same file unchanged.
  auto bad = read(write("bad", "a\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(read_bytes(dir.path() / "bad").value(), "a\xFF");

  auto missing = read(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(text_file::exists(dir.path() / "missing"));
  // A folder exists, although reading it as a file is refused.
  EXPECT_TRUE(text_file::exists(dir.path()));
}

TEST(TextFile, ReadsAtMostItsCapAndNothingButARegularFile) {
  testkit::TempDir dir;
  const fs::path outside = dir.path() / "elsewhere";
  std::ofstream(outside) << "the user's own";
  constexpr std::size_t kCap = 1000;
  const ReadOptions capped{.max_bytes = kCap};
  const ReadOptions no_links{.max_bytes = kCap, .follow_symlinks = false};
  struct Expected {
    // Both fields hold the error message wanted; a link to a small regular file is the one kind
    // that reads when followed.
    std::string_view followed;  // "" when it reads as the outside file
    std::string_view unfollowed;
  };
  const std::map<testkit::OutsideKind, Expected> expected{
      {testkit::OutsideKind::Fifo, {"not a regular file", "not a regular file"}},
      {testkit::OutsideKind::LinkToDevZero,
       {"not a regular file", "a symbolic link, not followed"}},
      {testkit::OutsideKind::LinkOutside, {"", "a symbolic link, not followed"}},
      {testkit::OutsideKind::OverCap,
       {"file larger than 1000 bytes", "file larger than 1000 bytes"}},
      {testkit::OutsideKind::Folder, {"not a regular file", "not a regular file"}},
  };
  for (const auto& [name, kind] : testkit::kOutsideCases) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / "cases" / name;
    testkit::make_outside_entry(path, kind, kCap, outside);
    // at() throws for a kind without a row, so a kind added to the shared cases cannot go
    // unchecked.
    const Expected& want = expected.at(kind);
    auto followed = read(path, capped);
    if (want.followed.empty())
      EXPECT_EQ(followed.value_or("(failed)"), "the user's own");
    else
      EXPECT_EQ(followed ? "(read)" : followed.error().message, want.followed);
    auto unfollowed = read(path, no_links);
    // Not one of the kinds may read here, not even the link that has just given the outside text.
    ASSERT_FALSE(unfollowed);
    EXPECT_EQ(unfollowed.error().message, want.unfollowed);
  }
  // Exactly at the cap still reads.
  std::ofstream(dir.path() / "at cap") << std::string(kCap, 'y');
  // The cap is inclusive: 1000 bytes pass where 1000 are allowed.
  EXPECT_EQ(read(dir.path() / "at cap", capped).value().size(), kCap);
}

}  // namespace
}  // namespace mox::platform::text_file
