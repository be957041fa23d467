// The reading scheme as the manifest's records meet it: the adapter table,
// the session role, the shell capability, the translation binary table and
// the enumerations, on both roads.
#include <gtest/gtest.h>

#include "mox/runtime/manifest.hpp"
#include "reading.hpp"

namespace mox::runtime::manifest {
namespace {

using testing::document_message;
using testing::read_document;
using testing::tree_message;

// Root record for the cases. Its members are optional, so a text can hold just the one table under
// test and an error comes from that table, not from an absent neighbour.
struct Probe {
  std::optional<Adapter> adapter;
  std::optional<SessionRole> role;
  std::optional<ShellCapability> capability;
  std::optional<IdleTranslationBinary> binary;

  static constexpr std::string_view record_name = "Probe";
  // Ties each top-level key used in the case texts to its member; a key in a new case needs an
  // entry here to be read at all.
  static constexpr auto record_fields() {
    return std::tuple{record::optional("adapter", &Probe::adapter),
                      record::optional("role", &Probe::role),
                      record::optional("capability", &Probe::capability),
                      record::optional("binary", &Probe::binary)};
  }
};

// For texts where the document road, which reads the text directly, and the tree road, which reads
// an already parsed value, must give the same message.
void expect_on_both_roads(const std::vector<testing::Case>& cases) {
  testing::expect_on_both_roads<Probe>(cases);
}

// For texts where the roads differ. A case holds the text, then the document road's message, then
// the tree road's.
void expect_per_road(const std::vector<testing::SplitCase>& cases) {
  testing::expect_per_road<Probe>(cases);
}

// The three required keys without their header, so a case can put other adapter keys before them.
constexpr std::string_view kAdapterKeys = "name = 'a'\nversion = '1'\nmin_mox_core_version = '0'\n";

TEST(AdapterReader, Cases) {
  // A std::string, because the cases join it to literals with +.
  const std::string full(kAdapterKeys);
  // In array form the fields are taken by position, and the length in the message is the index of
  // the required field that was not found, not the size of the array. ['a'] gives 2: name is at 0,
  // kind at 1 falls back to its default, version at 2 is missing. Three elements give 3, for
  // min_mox_core_version, and four are enough. Empty strings pass, since reading checks shape and
  // leaves blank names to validation. A wrong value is reported ahead of a missing field, as with
  // kind = 'Shell'.
  expect_on_both_roads({
      {"[adapter]\n" + full, "<ok>"},
      {"[adapter]\nname = ''\nversion = ''\nmin_mox_core_version = ''", "<ok>"},
      {"[adapter]", "missing field `name`"},
      {"[adapter]\nname = 'a'\nmin_mox_core_version = '0'", "missing field `version`"},
      {"[adapter]\nname = 'a'\nversion = '1'", "missing field `min_mox_core_version`"},
      {"[adapter]\nName = 'a'\nversion = '1'\nmin_mox_core_version = '0'", "missing field `name`"},
      {"[adapter]\nkind = 'Shell'", "unknown variant `Shell`, expected `harness` or `shell`"},
      {"[adapter]\nname = 1", "invalid type: integer `1`, expected a string"},
      {"[adapter]\nhostable_types = 'x'\n" + full,
       "invalid type: string \"x\", expected a sequence"},
      {"[adapter]\nhost_binaries = ['a', 2]\n" + full,
       "invalid type: integer `2`, expected a string"},
      {"[adapter]\nkind = { shell = 1 }\n" + full, "expected table, found integer"},
      {"[adapter]\nkind = {}\n" + full, "wanted exactly 1 element, found 0 elements"},
      {"adapter = 5", "invalid type: integer `5`, expected struct Adapter"},
      {"adapter = []", "invalid length 0, expected struct Adapter with 7 elements"},
      {"adapter = ['a']", "invalid length 2, expected struct Adapter with 7 elements"},
      {"adapter = ['a', 'shell']", "invalid length 2, expected struct Adapter with 7 elements"},
      {"adapter = ['a', 'shell', '1.0']",
       "invalid length 3, expected struct Adapter with 7 elements"},
      {"adapter = ['a', 'shell', '1.0', '0.4']", "<ok>"},
      {"[[adapter]]\n" + full, "invalid type: map, expected a string"},
  });
  // With eight elements for seven fields the document road stops after the seventh, while the tree
  // road counts them and refuses. With two bad keys the document road reports the one written
  // first, version, and the tree road reports name.
  expect_per_road({
      {"[adapter]\nkind = 1\n" + full, "wanted string or table",
       "invalid type: unit variant, expected string only"},
      {"adapter = ['a', 'harness', '1.0', '0.4', ['t'], 's', ['h'], 'more']", "<ok>",
       "invalid length 8, expected fewer elements in array"},
      {"[adapter]\nversion = 1\nname = 2", "invalid type: integer `1`, expected a string",
       "invalid type: integer `2`, expected a string"},
  });
}

TEST(AdapterReader, DefaultsAndPositions) {
  const Adapter least = *read_document<Probe>("[adapter]\n" + std::string(kAdapterKeys)).adapter;
  EXPECT_EQ(least.name, "a");
  EXPECT_EQ(least.kind, AdapterKind::Harness);
  EXPECT_EQ(least.version, "1");
  EXPECT_EQ(least.min_mox_core_version, "0");
  EXPECT_TRUE(least.hostable_types.empty());
  EXPECT_EQ(least.shortcut_basename, std::nullopt);
  EXPECT_TRUE(least.host_binaries.empty());

  // One element per field, in the order name, kind, version, min_mox_core_version, hostable_types,
  // shortcut_basename, host_binaries. That order is part of the accepted format, so moving a field
  // would change what such arrays mean.
  const Adapter full =
      *read_document<Probe>("adapter = ['a', 'harness', '1.0', '0.4', ['t'], 's', ['h.exe']]")
           .adapter;
  EXPECT_EQ(full.hostable_types, std::vector<std::string>{"t"});
  EXPECT_EQ(full.shortcut_basename, "s");
  EXPECT_EQ(full.host_binaries, std::vector<std::string>{"h.exe"});

  EXPECT_EQ(read_document<Probe>("adapter = ['a', 'shell', '1.0', '0.4']").adapter->kind,
            AdapterKind::Shell);
  // Starts with a newline because it follows a key on the same line.
  const std::string rest = "\nname = 'a'\nversion = '1'\nmin_mox_core_version = '0'";
  // A variant may also be written as a table with its name as the single key. The value under it
  // must be empty, {} or [], as { shell = 1 } is refused above.
  EXPECT_EQ(read_document<Probe>("[adapter]\nkind = { shell = {} }" + rest).adapter->kind,
            AdapterKind::Shell);
  EXPECT_EQ(read_document<Probe>("[adapter]\nkind = { shell = [] }" + rest).adapter->kind,
            AdapterKind::Shell);
  // An empty string counts as given and stays distinct from an absent key, which reads as nullopt.
  EXPECT_EQ(
      read_document<Probe>("[adapter]\nshortcut_basename = ''" + rest).adapter->shortcut_basename,
      "");
}

TEST(SessionRoleReader, Cases) {
  // Only command is required, and it sits at position 0, so [] fails with length 0 while ['run']
  // passes. Unknown keys are skipped whatever their value, which also means that a misspelt
  // command shows up only as a missing field.
  expect_on_both_roads({
      {"[role]\ncommand = 'run {x}'", "<ok>"},
      {"[role]", "missing field `command`"},
      {"[role]\nother = 1", "missing field `command`"},
      {"[role]\nCommand = 'x'\ncommand_ = 'x'", "missing field `command`"},
      {"[role]\ncommand = 'x'\n[role.extra]\nt = 1\n", "<ok>"},
      {"[role]\ncommand = 'x'\nodd = [1, 'a', { b = 2 }]", "<ok>"},
      {"role = 'run'", "invalid type: string \"run\", expected struct SessionRole"},
      {"[role]\ncommand = 'x'\ndetach = 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"[role]\ndetach = 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"[role]\ncommand = 'x'\nenv_remove = 'A'",
       "invalid type: string \"A\", expected a sequence"},
      {"role = []", "invalid length 0, expected struct SessionRole with 6 elements"},
      {"role = ['run']", "<ok>"},
      {"role = [1]", "invalid type: integer `1`, expected a string"},
  });
  // The same two differences as for the adapter: a surplus seventh element, and two bad keys,
  // where the document road meets detach first and the tree road cwd.
  expect_per_road({
      {"role = ['run', 'c', 'G', true, ['A'], ['k'], 'seventh']", "<ok>",
       "invalid length 7, expected fewer elements in array"},
      {"[role]\ndetach = 'yes'\ncwd = 1", "invalid type: string \"yes\", expected a boolean",
       "invalid type: integer `1`, expected a string"},
  });
}

TEST(SessionRoleReader, DefaultsAndPositions) {
  // The braces in the command come through untouched, so reading does not expand placeholders.
  const SessionRole only = *read_document<Probe>("[role]\ncommand = 'run {x}'").role;
  EXPECT_EQ(only.command, "run {x}");
  EXPECT_EQ(only.cwd, std::nullopt);
  EXPECT_EQ(only.recursion_guard_env, std::nullopt);
  EXPECT_FALSE(only.detach);
  EXPECT_TRUE(only.env_remove.empty());
  EXPECT_TRUE(only.keys.empty());

  // Positions are command, cwd, recursion_guard_env, detach, env_remove, keys. The seventh element
  // is dropped without an error, as this goes by the document road.
  const SessionRole all =
      *read_document<Probe>("role = ['run', 'c', 'G', true, ['A'], ['k'], 'seventh']").role;
  EXPECT_EQ(all.cwd, "c");
  EXPECT_EQ(all.recursion_guard_env, "G");
  EXPECT_TRUE(all.detach);
  EXPECT_EQ(all.env_remove, std::vector<std::string>{"A"});
  EXPECT_EQ(all.keys, std::vector<std::string>{"k"});
}

TEST(ShellCapabilityReader, Cases) {
  // No field is required here, so both an empty table and an empty array give a capability made of
  // defaults. Variant spellings are matched with case, hence the refusal of 'Always'.
  expect_on_both_roads({
      {"[capability]", "<ok>"},
      {"capability = []", "<ok>"},
      {"capability = [['a'], 'remembered', 'k']", "<ok>"},
      {"[capability]\nrequire_approval = 'Always'",
       "unknown variant `Always`, expected one of `none`, `remembered`, `always`"},
      {"[capability]\nargs = [1]", "invalid type: integer `1`, expected a string"},
      {"capability = 'x'", "invalid type: string \"x\", expected struct ShellCapability"},
  });
  const ShellCapability empty = *read_document<Probe>("[capability]").capability;
  EXPECT_TRUE(empty.args.empty());
  EXPECT_EQ(empty.require_approval, ShellApproval::None);
  EXPECT_EQ(empty.class_key, std::nullopt);
  const ShellCapability given =
      *read_document<Probe>("capability = [['a'], 'remembered', 'k']").capability;
  EXPECT_EQ(given.args, std::vector<std::string>{"a"});
  EXPECT_EQ(given.require_approval, ShellApproval::Remembered);
  EXPECT_EQ(given.class_key, "k");
}

TEST(IdleTranslationBinaryReader, Cases) {
  // An empty path is fine for the reader; it is validation that refuses it.
  expect_on_both_roads({
      {"[binary]\npath = ''", "<ok>"},
      {"[binary]", "missing field `path`"},
      {"binary = []", "invalid length 0, expected struct IdleTranslationBinary with 1 element"},
      {"binary = ['p']", "<ok>"},
      {"binary = true", "invalid type: boolean `true`, expected struct IdleTranslationBinary"},
  });
  EXPECT_EQ(read_document<Probe>("binary = ['p']").binary->path, "p");
}

// One optional field per enumeration, read as `v`.
template <class E>
struct EnumProbe {
  std::optional<E> v;
  static constexpr std::string_view record_name = "EnumProbe";
  static constexpr auto record_fields() { return std::tuple{record::optional("v", &EnumProbe::v)}; }
};

// Walks the name table and takes the index as the enumerator's value, so the enumerators must
// count up from zero in the order of their names. The loop alone would accept any spelling found
// in the table; the refusal text, which lists the names in order, is what pins them.
template <class E>
void expect_spellings(std::string_view refusal) {
  const auto& names = record::EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string text = fmt::format("v = '{}'", names[i]);
    EXPECT_EQ(read_document<EnumProbe<E>>(text).v, static_cast<E>(i)) << text;
    // Doubled braces are literal in a format string, so for pty this yields v = { pty = {} }.
    const std::string table = fmt::format("v = {{ {} = {{}} }}", names[i]);
    EXPECT_EQ(read_document<EnumProbe<E>>(table).v, static_cast<E>(i)) << table;
  }
  // The unknown name is tried as a plain string on the document road and as a table key on the
  // tree road, and both must give the same words.
  EXPECT_EQ(document_message<EnumProbe<E>>("v = 'Bogus'"), refusal);
  EXPECT_EQ(tree_message<EnumProbe<E>>("v = { Bogus = {} }"), refusal);
}

TEST(ManifestEnums, SpellingsAndRefusals) {
  // Two names are listed as "a or b", three or more as "one of" with commas.
  expect_spellings<AdapterKind>("unknown variant `Bogus`, expected `harness` or `shell`");
  expect_spellings<EnvDirection>("unknown variant `Bogus`, expected `inject` or `read`");
  expect_spellings<InjectMethod>(
      "unknown variant `Bogus`, expected one of `pty`, `hook`, `relay`, `http`");
  expect_spellings<UpdateAvenue>(
      "unknown variant `Bogus`, expected one of `delegated`, `file_pull`, `gh_release`");
  expect_spellings<ShellApproval>(
      "unknown variant `Bogus`, expected one of `none`, `remembered`, `always`");
  expect_spellings<CommandReceipt>(
      "unknown variant `Bogus`, expected one of `http`, `stdin`, `relay`");
  expect_spellings<HistoryStrategy>(
      "unknown variant `Bogus`, expected one of `fetcher`, `locate_normalize`, `native`");
  expect_spellings<SessionIdSource>(
      "unknown variant `Bogus`, expected `post_spawn` or `uuid_inject`");
  expect_spellings<Broadcast>(
      "unknown variant `Bogus`, expected one of `subnet`, `same-node`, `none`");
  expect_spellings<OverCap>("unknown variant `Bogus`, expected `reject` or `approve`");
  // This spelling has a hyphen, and the underscore form is not taken as an alias.
  EXPECT_EQ(document_message<EnumProbe<Broadcast>>("v = 'same_node'"),
            "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`");
}

TEST(ManifestEnums, ConsentFloors) {
  EXPECT_EQ(diagnostic_name(ShellApproval::None), "None");
  EXPECT_EQ(diagnostic_name(ShellApproval::Remembered), "Remembered");
  EXPECT_EQ(diagnostic_name(ShellApproval::Always), "Always");
  EXPECT_EQ(diagnostic_name(OverCap::Reject), "Reject");
  EXPECT_EQ(diagnostic_name(OverCap::Approve), "Approve");
  // Strictness is a ranking of its own and not the enumerator's value: reject is listed before
  // approve, yet Reject ranks as the stricter of the two.
  EXPECT_LT(strictness(ShellApproval::None), strictness(ShellApproval::Remembered));
  EXPECT_LT(strictness(ShellApproval::Remembered), strictness(ShellApproval::Always));
  EXPECT_LT(strictness(OverCap::Approve), strictness(OverCap::Reject));
}

TEST(SessionModel, RolesInFixedOrderAndEmptiness) {
  Session session;
  EXPECT_TRUE(session.is_empty());
  EXPECT_TRUE(session.roles().empty());
  // Set in the opposite order to the expected one, so roles() must follow its fixed order, self
  // before notif, and skip the roles that are not set.
  session.notif.emplace().command = "n";
  session.self.emplace().command = "s";
  const auto roles = session.roles();
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].name, "self");
  EXPECT_EQ(roles[0].role.command, "s");
  EXPECT_EQ(roles[1].name, "notif");
  EXPECT_FALSE(session.is_empty());
  Session folder_only;
  // A folder alone makes the session non-empty though roles() has nothing to list. Testing for
  // roles only would treat this session as having no content.
  folder_only.commune_dir = "d";
  EXPECT_FALSE(folder_only.is_empty());
}

}  // namespace
}  // namespace mox::runtime::manifest
