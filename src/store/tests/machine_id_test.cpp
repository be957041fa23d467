/*
 * Checks how a machine id is derived: the installation's id is taken from the first usable system
 * file, or else from a value kept in the home, and what callers get is a prefixed SHA-256 digest
 * of it. The fixture only names paths in a temporary folder; each test writes the files it needs,
 * so a file left out stands for a machine without it. The system files are passed in, which keeps
 * the real machine's id out of the results.
 */
#include "mox/store/machine_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "machine_id_sources.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/scoped.hpp"
#include "release.hpp"

namespace mox::store::machineid {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

// Upper-case digits fail as well, so this also fixes the letter case of the digest.
bool is_lower_hex_digest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(release::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(release::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashMachineId, IsTheDigestOfThePrefixedTrimmedValue) {
  EXPECT_EQ(hash_machine_id("abc"), release::sha256_hex("mox-machine-id:abc"));
  // White space is trimmed before the prefix is added; otherwise the line break at the end of a
  // file would change the id.
  EXPECT_EQ(hash_machine_id(" \tabc\r\n"), hash_machine_id("abc"));
  EXPECT_NE(hash_machine_id("abc"), "abc");
  EXPECT_TRUE(is_lower_hex_digest(hash_machine_id("")));
}

class MachineIdTest : public ::testing::Test {
 protected:
  // Must stay the first member: the ones below are initialised from its path, in the order of
  // declaration.
  testkit::TempDir dir{"mox-machine-id"};
  Home home{dir.path() / "home"};
  fs::path guid = dir.path() / "etc-machine-id";
  fs::path dbus_guid = dir.path() / "dbus-machine-id";
  // The order is the order of preference: the second file counts only if the first gives nothing
  // usable.
  std::vector<fs::path> system_files{guid, dbus_guid};
};

TEST_F(MachineIdTest, AUsableInstallationIdIsHashedAndTheHomeIsLeftAlone) {
  write_file(guid, "  5f0c2a9e7c0b4f6e9d1a2b3c4d5e6f70\n");
  EXPECT_EQ(read_machine_guid(system_files), "5f0c2a9e7c0b4f6e9d1a2b3c4d5e6f70");
  EXPECT_EQ(machine_id(home, system_files), hash_machine_id("5f0c2a9e7c0b4f6e9d1a2b3c4d5e6f70"));
  // With a usable system id, not even the identity folder is created.
  EXPECT_FALSE(platform::text_file::exists(home.identity_dir()));
}

TEST_F(MachineIdTest, TheSecondInstallationFileStandsInForABlankFirst) {
  write_file(guid, " \n");
  write_file(dbus_guid, "from-dbus\n");
  EXPECT_EQ(machine_id(home, system_files), hash_machine_id("from-dbus"));
}

TEST_F(MachineIdTest, WithoutAnInstallationIdTheHomeFileIsCreatedOnceAndKept) {
  const auto first = machine_id(home, system_files);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_lower_hex_digest(*first));
  const auto stored = platform::text_file::read(machine_id_path(home));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(is_lower_hex_digest(*stored));  // a public key's 64 hex digits, no line break
  // The kept value is hashed like a system id, so the id handed out never equals the file's
  // content.
  EXPECT_EQ(*first, hash_machine_id(*stored));
  EXPECT_NE(*first, *stored);
  // The folder must be 0700 and the file 0600, so other users cannot read the value behind the
  // hash.
  EXPECT_EQ(fs::status(home.identity_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(machine_id_path(home)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (int call = 0; call < 3; ++call) EXPECT_EQ(machine_id(home, system_files), first);
  EXPECT_EQ(platform::text_file::read(machine_id_path(home)).value_or(""), *stored);
}

TEST_F(MachineIdTest, AKeptValueIsReadTrimmed) {
  fs::create_directories(home.identity_dir());
  write_file(machine_id_path(home), "\n  kept-value \n");
  EXPECT_EQ(machine_id_file(home), "kept-value");
  EXPECT_EQ(machine_id(home, system_files), hash_machine_id("kept-value"));
}

TEST_F(MachineIdTest, ABlankOrNonUtf8FileIsReplaced) {
  // The second round overwrites the good value left by the first, so both kinds of bad content are
  // met in an existing file. The explicit length 2 covers exactly the two bytes that are not
  // UTF-8.
  for (const std::string_view bad :
       {std::string_view(" \r\n\t"), std::string_view("\xff\xfe", 2)}) {
    fs::create_directories(home.identity_dir());
    write_file(machine_id_path(home), bad);
    const auto value = machine_id_file(home);
    ASSERT_TRUE(value);
    EXPECT_TRUE(is_lower_hex_digest(*value));
    EXPECT_EQ(platform::text_file::read(machine_id_path(home)).value_or(""), *value);
  }
}

TEST_F(MachineIdTest, AHomeThatCannotBeWrittenGivesNone) {
  // A regular file in the folder's place blocks its creation even for root, whom permission bits
  // would not stop.
  write_file(dir.path() / "home", "a file where the home folder should be");
  EXPECT_EQ(machine_id_file(home), std::nullopt);
  EXPECT_EQ(machine_id(home, system_files), std::nullopt);
}

}  // namespace
}  // namespace mox::store::machineid
