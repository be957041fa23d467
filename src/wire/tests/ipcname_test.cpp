/*
 * Pins how a home folder's text becomes the 16-digit suffix in the daemon's pipe names. hash_input
 * lays out the bytes to be hashed: an optional prefix, the path components run together, then an
 * eight-byte checksum of the component lengths. suffix_for_home hashes them, and the pipe name
 * functions put the suffix into fixed names. The work is on text alone, with Windows and POSIX
 * spellings checked side by side, so two processes meet on a pipe only if their spellings fold to
 * the same bytes.
 */
#include "mox/wire/ipcname.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mox::wire::ipcname {
namespace {

std::string u64_le(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Strings inside a prefix carry their length in front, unlike the path components, which are
// simply joined.
std::string field(std::string_view text) { return u64_le(text.size()) + std::string(text); }

TEST(HomeSuffix, WorkedExampleBytesAndSuffix) {
  const std::string home = R"(C:\Users\u\AppData\Local\mox-core)";
  const std::string expected =
      u64_le(5) + "C" + "UsersuAppDataLocalmox-core" + u64_le(0x6e40000000000002ULL);
  EXPECT_EQ(hash_input(home), expected);
  // 8 bytes of prefix tag, 1 of drive letter, 26 of components and 8 of checksum.
  EXPECT_EQ(expected.size(), 43u);
  EXPECT_EQ(suffix_for_home(home), "9cc91b28d9a2bc90");
}

TEST(HomeSuffix, SpellingsOfOneFolderFoldTogether) {
  // The drive letter's case, the slash direction, doubled or trailing separators and an inner dot
  // make no difference. A final .. is kept as a component and not resolved, so it gives a suffix
  // of its own.
  const struct {
    const char* home;
    const char* suffix;
  } cases[] = {
      {R"(C:\Users\u\AppData\Local\mox-core)", "9cc91b28d9a2bc90"},
      {"c:/Users/u/AppData/Local/mox-core/", "9cc91b28d9a2bc90"},
      {R"(C:\Users\u\AppData\Local\.\mox-core)", "9cc91b28d9a2bc90"},
      {R"(C:\Users\\u\AppData\Local\mox-core\\)", "9cc91b28d9a2bc90"},
      {R"(C:\Users\u\AppData\Local\mox-core\..)", "c9f7264cda71bc97"},
  };
  for (const auto& c : cases) EXPECT_EQ(suffix_for_home(c.home), c.suffix) << c.home;

  EXPECT_EQ(suffix_for_home("C:"), suffix_for_home(R"(C:\)"));
  // Only the drive letter ignores case; folder names do not.
  EXPECT_NE(suffix_for_home(R"(C:\Users\U\AppData\Local\mox-core)"), "9cc91b28d9a2bc90");
}

TEST(HomeSuffix, PosixSpellingsFoldTogether) {
  const std::string base = suffix_for_home("/tmp/x/home");
  for (const char* home : {"/tmp/./x//home", "/tmp/x/home/", "/tmp//x/home/."}) {
    EXPECT_EQ(suffix_for_home(home), base) << home;
  }
  // An inner dot is dropped but a leading one counts. tmp/xhome joins to the same text as the
  // base, tmpxhome, so it is the checksum of the lengths that keeps the two apart.
  for (const char* home : {"/tmp/x/../x/home", "/tmp/x/Home", "tmp/xhome", "./tmp/x/home"}) {
    EXPECT_NE(suffix_for_home(home), base) << home;
  }
  // No prefix: the components alone, then the checksum of their lengths 3, 1 and 4.
  EXPECT_EQ(hash_input("/tmp/x/home"), "tmpxhome" + u64_le(0x1c00000000000001ULL));
}

TEST(HomeSuffix, PrefixFormsAndTheirFields) {
  const struct {
    const char* home;
    std::string prefix_bytes;
    std::string components;
  } cases[] = {
      {R"(\\server\share\mox)", u64_le(4) + field("server") + field("share"), "mox"},
      {"//server/share/mox", u64_le(4) + field("server") + field("share"), "mox"},
      {R"(\\?\UNC\srv\shr\a/b)", u64_le(1) + field("srv") + field("shr"), "a/b"},
      {R"(\\?\c:\a\.\b)", u64_le(2) + "C", "a.b"},
      {R"(\\?\vol\a)", u64_le(0) + field("vol"), "a"},
      {R"(\\.\pipe\a/./b)", u64_le(3) + field("pipe"), "ab"},
      // A verbatim prefix spelled with '/' is read as a UNC prefix with server "?".
      {"//?/x/y/z", u64_le(4) + field("?") + field("x"), "yz"},
      // Only one of server and share: no prefix at all.
      {R"(\\server)", "", "server"},
  };
  for (const auto& c : cases) {
    const std::string input = hash_input(c.home);
    // Guards the subtraction and the substr calls below. The last eight bytes, the checksum, are
    // left out of the comparison.
    ASSERT_GE(input.size(), c.prefix_bytes.size() + 8) << c.home;
    EXPECT_EQ(input.substr(0, c.prefix_bytes.size()), c.prefix_bytes) << c.home;
    EXPECT_EQ(input.substr(c.prefix_bytes.size(), input.size() - c.prefix_bytes.size() - 8),
              c.components)
        << c.home;
  }
}

TEST(PipeNames, ComeFromTheHomeGiven) {
  const std::string_view home = R"(C:\Users\u\AppData\Local\mox-core)";
  EXPECT_EQ(suffix_for_home(home), "9cc91b28d9a2bc90");
  EXPECT_EQ(seed_pipe_name(home), "mox-daemon-seed-9cc91b28d9a2bc90.sock");
  EXPECT_EQ(drive_pipe_name(home), "mox-daemon-drive-9cc91b28d9a2bc90.sock");
  EXPECT_EQ(broker_pipe_name(home), "mox-daemon-broker-9cc91b28d9a2bc90.sock");
  EXPECT_EQ(tunnel_pipe_name(home), "mox-daemon-tunnel-9cc91b28d9a2bc90.sock");
  // The unresolved .. carries through to the names, so this spelling leads to a different pipe
  // than the parent folder's plain path would.
  EXPECT_EQ(broker_pipe_name(R"(C:\Users\u\AppData\Local\mox-core\..)"),
            "mox-daemon-broker-c9f7264cda71bc97.sock");
}

}  // namespace
}  // namespace mox::wire::ipcname
