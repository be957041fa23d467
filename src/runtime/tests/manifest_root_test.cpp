/*
 * Reads whole manifests without validating them, from text on the document road and from parsed
 * values on the tree road. The cases cover the one required table, unknown and misspelt keys,
 * defaults, the order of maps and lists, and the array form of the root. Small helpers build the
 * texts around a minimal adapter table or cut a value out of a parsed text. Since no rule is
 * applied, some accepted inputs would fail in Manifest::parse.
 */
#include <gtest/gtest.h>

#include "mox/runtime/manifest.hpp"
#include "reading.hpp"

namespace mox::runtime::manifest {
namespace {

using record::TomlValue;
using testing::read_document;

// Begins with a table header, so anything appended as a bare key would belong to the adapter and
// not to the root.
constexpr std::string_view kAdapter =
    "[adapter]\nname = 'a'\nversion = '1'\nmin_mox_core_version = '1'\n";

// Tables after the adapter table; top-level keys go before it.
std::string with_adapter(std::string_view tables) {
  return std::string(kAdapter) + std::string(tables);
}
// The keys must end in a newline, or the adapter header would run on from the last of them.
std::string keys_then_adapter(std::string_view keys) {
  return std::string(keys) + std::string(kAdapter);
}

// Keeps the map's own iteration order, which is what the tests compare.
template <class Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// The value under `m` in a parsed text, for reading as a whole merged tree.
TomlValue tree_of(std::string_view text) {
  auto root = record::parse_toml(text);
  // A throw makes a broken test text fail its test at once instead of reaching the dereference
  // below.
  if (!root) throw std::runtime_error(root.error().message);
  // Returned as a copy because the parsed root ends with this function. The pointer from find is
  // not checked, so the text has to define m.
  return *root->as_table().find("m");
}

// Takes a ready value instead of text, so that a root which is no table can be tried too.
std::string tree_message(const TomlValue& value) {
  auto r = record::read_toml_tree<Manifest>(value);
  return r ? "<ok>" : testing::bare_message(r.error().message);
}

TEST(ManifestRootReader, Cases) {
  // Unknown root keys are skipped, so version = 3 outside the adapter passes, and so does the
  // underscore spelling of message-idle-translation-binary, whose missing path goes unnoticed;
  // only the hyphenated key is read. With hooks = 5 the wrong type is reported ahead of the
  // missing adapter.
  testing::expect_on_both_roads<Manifest>({
      {"", "missing field `adapter`"},
      {"[session]\ncommune_dir = 'd'", "missing field `adapter`"},
      {"[Adapter]\nname = 'a'\nversion = '1'\nmin_mox_core_version = '1'",
       "missing field `adapter`"},
      {"hooks = 5", "invalid type: integer `5`, expected a map"},
      {with_adapter("[extras]\nx = 1\n"), "<ok>"},
      {keys_then_adapter("version = 3\n"), "<ok>"},
      {keys_then_adapter("hooks = {}\n") + "[env]\n", "<ok>"},
      {keys_then_adapter("hints = []\n"), "<ok>"},
      {with_adapter("[hints]\ntext = 't'\n"), "invalid type: map, expected a sequence"},
      {keys_then_adapter("shell = 5\n"), "invalid type: integer `5`, expected struct Shell"},
      {with_adapter("[message-idle-translation-binary]\n"), "missing field `path`"},
      {with_adapter("[message_idle_translation_binary]\n"), "<ok>"},
      {keys_then_adapter("profiles = []\n"), "invalid type: sequence, expected a map"},
      {keys_then_adapter("strings = 'x'\n"), "invalid type: string \"x\", expected a map"},
  });
  // Both keys are bad: the document road reports shell, which is written first, and the tree road
  // adapter.
  testing::expect_per_road<Manifest>({
      {"shell = 5\nadapter = 5\n", "invalid type: integer `5`, expected struct Shell",
       "invalid type: integer `5`, expected struct Adapter"},
  });
}

TEST(ManifestRootReader, TheScenarioFixture) {
  const Manifest m = read_document<Manifest>(
      "[adapter]\nname=\"mock\"\nversion=\"1\"\nmin_mox_core_version=\"1\"\n\n"
      "[session]\ncommune_dir=\"/tmp/drops\"\nsignoff_dir=\"/tmp/drops\"\n\n"
      "[session.psyche_init]\ncommand='true'\ncwd=\"{psyche_dir}\"\nkeys=[]\n\n"
      "[session.echo_commune]\ncommand='sort'\n");
  EXPECT_EQ(m.adapter.name, "mock");
  EXPECT_EQ(m.session.commune_dir, "/tmp/drops");
  EXPECT_EQ(m.session.signoff_dir, "/tmp/drops");
  // Guards the dereferences that follow.
  ASSERT_TRUE(m.session.psyche_init);
  EXPECT_EQ(m.session.psyche_init->command, "true");
  EXPECT_EQ(m.session.psyche_init->cwd, "{psyche_dir}");
  ASSERT_TRUE(m.session.echo_commune);
  EXPECT_EQ(m.session.echo_commune->command, "sort");
  EXPECT_EQ(m.session.roles().size(), 2u);
  EXPECT_TRUE(m.hooks.empty() && m.env.empty() && m.profiles.empty() && m.strings.empty());
  EXPECT_TRUE(m.hints.empty());
  EXPECT_FALSE(m.history || m.digest || m.inject || m.message_idle_translation_binary ||
               m.identity || m.update || m.shell);
}

TEST(ManifestRootReader, LeastManifestTakesEveryDefault) {
  // Only the three required adapter keys are given: collections come out empty and optional
  // sections unset, not present with defaults.
  const Manifest m = read_document<Manifest>(kAdapter);
  EXPECT_EQ(m.adapter.kind, AdapterKind::Harness);
  EXPECT_TRUE(m.adapter.hostable_types.empty() && m.adapter.host_binaries.empty());
  EXPECT_EQ(m.adapter.shortcut_basename, std::nullopt);
  EXPECT_TRUE(m.session.is_empty());
  EXPECT_TRUE(m.hooks.empty() && m.env.empty() && m.profiles.empty() && m.strings.empty());
  EXPECT_TRUE(m.hints.empty());
  EXPECT_FALSE(m.history || m.digest || m.inject || m.message_idle_translation_binary ||
               m.identity || m.update || m.shell);
}

TEST(ManifestRootReader, MapsInByteOrderHintsInDocumentOrder) {
  // Maps sort by byte value, so "Zeta" (0x5A) comes before "alpha" (0x61) and "zeta" (0x7A). Hints
  // form a list and keep the order of the text.
  const Manifest m = read_document<Manifest>(with_adapter(
      "[hooks.zeta]\nfires = 'z'\n[hooks.alpha]\nfires = 'a'\n[hooks.Zeta]\nfires = 'Z'\n"
      "[env.b]\ndirection = 'read'\n[env.a]\ndirection = 'read'\n"
      "[profiles]\nstrict = { shell = { over_cap = 'reject' } }\nplain = 'x'\n"
      "[strings]\ny = 1\nX = [1, 'two']\nw = 1979-05-27\n"
      "[[hints]]\ntext = 'first'\n[[hints]]\ntext = 'second'\n"));
  EXPECT_EQ(keys_of(m.hooks), (std::vector<std::string>{"Zeta", "alpha", "zeta"}));
  EXPECT_EQ(keys_of(m.env), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys_of(m.profiles), (std::vector<std::string>{"plain", "strict"}));
  // Profiles and strings keep their raw TOML values: a profile that is no table is accepted here,
  // and the date below stays a date and does not become text.
  EXPECT_EQ(m.profiles.at("plain"), TomlValue("x"));
  EXPECT_EQ(m.profiles.at("strict").kind(), TomlValue::Kind::Table);
  EXPECT_EQ(keys_of(m.strings), (std::vector<std::string>{"X", "w", "y"}));
  EXPECT_EQ(m.strings.at("w").kind(), TomlValue::Kind::DateTime);
  ASSERT_EQ(m.hints.size(), 2u);
  EXPECT_EQ(m.hints[0].text, "first");
  EXPECT_EQ(m.hints[1].text, "second");

  const Manifest copy = m;
  EXPECT_EQ(copy.profiles, m.profiles);
  EXPECT_EQ(copy.hooks.at("alpha").fires, "a");
}

// What a profile overlay can hand over: a whole merged value that is not
// (or not only) a table.
TEST(ManifestRootReader, WholeValueTrees) {
  const std::string adapter = "{ name = 'a', version = '1', min_mox_core_version = '1' }";
  // Thirteen elements that follow the adapter, fourteen in all, in field order. They include a
  // shell section under a harness adapter and a digest without a source; validation refuses both,
  // reading does not.
  const std::string sections =
      "{}, {}, {}, { strategy = 'native' }, { extractor = 'x' }, {}, { path = 'p' }, "
      "{ session_id_source = 'post_spawn' }, { avenue = 'delegated' }, { spawn = 's' }, {}, {}, "
      "[]";
  EXPECT_EQ(tree_message(tree_of("m = [" + adapter + "]")), "<ok>");
  EXPECT_EQ(tree_message(tree_of("m = [" + adapter + ", " + sections + "]")), "<ok>");
  // One element beyond the fourteen fields, so the tree road refuses with the full count of 15.
  EXPECT_EQ(tree_message(tree_of("m = [" + adapter + ", " + sections + ", 1]")),
            "invalid length 15, expected fewer elements in array");
  // The adapter is at position 0 and is required, hence length 0; the one-element array above is
  // already enough.
  EXPECT_EQ(tree_message(tree_of("m = []")),
            "invalid length 0, expected struct Manifest with 14 elements");
  EXPECT_EQ(tree_message(TomlValue(3)), "invalid type: integer `3`, expected struct Manifest");
  EXPECT_EQ(tree_message(TomlValue("x")), "invalid type: string \"x\", expected struct Manifest");

  auto one = record::read_toml_tree<Manifest>(tree_of("m = [" + adapter + "]"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->adapter.name, "a");
  EXPECT_TRUE(one->session.is_empty());
}

}  // namespace
}  // namespace mox::runtime::manifest
