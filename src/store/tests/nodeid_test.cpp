/*
 * Checks the parsing of 64 hex digits into 32 bytes, the loading of a node key from its file in a
 * home, and the choice of a machine label. Loaded keys are judged by the public key derived from
 * them, against a published pair of seed and public key. Label sources are passed in as functions,
 * apart from one test that reads the real environment.
 */
#include "mox/store/nodeid.hpp"

#include <gtest/gtest.h>

#include "identity_test_support.hpp"

namespace mox::store::nodeid {
namespace {

using namespace identity_test_support;

const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The RFC 8032 public key of that seed.
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(NodeId, ParseHex32) {
  std::array<std::uint8_t, 32> expected{};
  expected[0] = 0xab;
  expected[31] = 0x0f;
  // 2 + 60 + 2 digits make 64. Only the first and last byte are set, and to different values, so a
  // reversed byte order or swapped digits would show.
  const std::string digits = "ab" + std::string(60, '0') + "0f";
  EXPECT_EQ(parse_hex32(digits), expected);
  EXPECT_EQ(parse_hex32("AB" + std::string(60, '0') + "0F"), expected);
  EXPECT_EQ(parse_hex32("aB" + std::string(60, '0') + "0F"), expected);
  // Most of these keep the length at 64, so the character itself must be refused: a sign, a "g", a
  // space, or 62 digits followed by a two-byte UTF-8 letter.
  for (const std::string& bad :
       {digits.substr(1), digits + "0", std::string(), "+" + digits.substr(1),
        "g" + digits.substr(1), " " + digits.substr(1), digits.substr(0, 62) + "\xc3\xa9"}) {
    EXPECT_EQ(parse_hex32(bad), std::nullopt) << bad;
  }
}

TEST(NodeId, LoadNodeKey) {
  TempHome home;
  EXPECT_FALSE(load_node_key(home));
  std::string upper = kSeedHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // White space around the digits and upper-case digits are accepted, as in a file that was edited
  // by hand.
  for (const std::string& text : {kSeedHex, kSeedHex + "\n", "  " + upper + "\r\n"}) {
    write_file(home.node_key_path(), text);
    auto key = load_node_key(home);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(proto::identity::pubkey_hex(proto::identity::verifying_key(*key)), kPublicHex);
  }
  // A byte order mark is not trimmed as white space, and a space between the digits is not
  // skipped. Such a file gives no key at all.
  for (const std::string& text :
       {kSeedHex.substr(1), kSeedHex + "0", "\xEF\xBB\xBF" + kSeedHex, "+" + kSeedHex.substr(1),
        kSeedHex.substr(0, 32) + " " + kSeedHex.substr(32), kSeedHex + "\xff"}) {
    write_file(home.node_key_path(), text);
    EXPECT_FALSE(load_node_key(home)) << text;
  }
}

TEST(NodeId, MachineLabelPrefersComputerNameThenHostName) {
  using Text = std::optional<std::string>;
  struct Row {
    Text computer, host, label;
  };
  // A computer name that is blank, empty or not UTF-8 counts as unset, and the host name is used.
  // Trimming also covers Unicode white space such as U+3000. If neither is usable there is no
  // label.
  const Row rows[] = {
      {"  BOX-1 \t", "host", "BOX-1"},  {"box", std::nullopt, "box"},
      {"   ", "host ", "host"},         {std::nullopt, "\u3000host\u3000", "host"},
      {"\xff", "host", "host"},         {std::nullopt, " ", std::nullopt},
      {"", std::nullopt, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    const LabelSource source{[&] { return row.computer; }, [&] { return row.host; }};
    EXPECT_EQ(machine_label(source), row.label) << row.computer.value_or("<unset>");
  }
}

TEST(NodeId, SystemMachineLabelReadsComputerName) {
  db_test_support::ScopedEnv name("COMPUTERNAME", " desk ");
  EXPECT_EQ(machine_label(), "desk");
}

}  // namespace
}  // namespace mox::store::nodeid
