#include "mox/platform/text_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mox/testkit/scoped.hpp"

namespace mox::platform::text_file {
namespace {

TEST(TextFile, ReadsTheWholeFileOnlyWhenItIsUtf8) {
  testkit::TempDir dir;
  const auto write = [&](const char* name, std::string_view bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  const std::string big(40'000, 'x');
  EXPECT_EQ(read(write("big", big)).value(), big);
  EXPECT_EQ(read(write("empty", "")).value(), "");
  EXPECT_EQ(read(write("text", "gr\xC3\xBC\xC3\x9F")).value(), "gr\xC3\xBC\xC3\x9F");

  auto bad = read(write("bad", "a\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");

  auto missing = read(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(text_file::exists(dir.path() / "missing"));
  EXPECT_TRUE(text_file::exists(dir.path()));
}

}  // namespace
}  // namespace mox::platform::text_file
