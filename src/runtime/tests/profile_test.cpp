/*
 * Tests how a profile overlay changes an adapter manifest, from splitting a spec such as
 * `alpha:strict`, through merging two TOML trees, to reading the merged tree back as a manifest.
 * The text helpers read the base on the document road and the overlay as a value tree, pass both
 * to apply_overlay, and give back the manifest, "<ok>" or the error text. Expected errors are
 * written out in full, so rewording a message breaks rows here. Base and overlay are also compared
 * with copies taken beforehand, because callers may use them again after a merge.
 */
#include "profile.hpp"

#include <gtest/gtest.h>

#include "mox/record/toml.hpp"
#include "reading.hpp"

namespace mox::runtime::profile {
namespace {

using manifest::Manifest;
using manifest::OverCap;
using manifest::ShellApproval;
using record::TomlValue;
using runtime::testing::read_document;

constexpr std::string_view kHarness =
    "[adapter]\nname = 'a'\nversion = '1'\nmin_mox_core_version = '1'\n";
// Ends inside [shell], so a test can append bare keys such as `over_cap = 'reject'` and they land
// in that table. Such keys must come before any new table header that is appended.
constexpr std::string_view kShell =
    "[adapter]\nname = 'a'\nkind = 'shell'\nversion = '1'\nmin_mox_core_version = '1'\n"
    "[shell]\nspawn = 's'\n";

// Throws on bad TOML, so a typing error in a test's own text stops that test with the parser's
// message and is not mistaken for a result of the merge.
TomlValue parsed(std::string_view text) {
  auto v = record::parse_toml(text);
  if (!v) throw std::runtime_error(v.error().message);
  return std::move(*v);
}

// Takes the overlay as a tree, because a bare value such as TomlValue(5) cannot be written as a
// whole TOML document.
std::string outcome(const Manifest& base, const TomlValue& overlay) {
  auto m = apply_overlay(base, overlay);
  return m ? "<ok>" : m.error().to_string();
}

std::string outcome(std::string_view base, std::string_view overlay) {
  return outcome(read_document<Manifest>(base), parsed(overlay));
}

Manifest applied(std::string_view base, std::string_view overlay) {
  auto m = apply_overlay(read_document<Manifest>(base), parsed(overlay));
  if (!m) throw std::runtime_error(m.error().to_string());
  return std::move(*m);
}

TEST(ProfileSpec, SplitsAtTheFirstColon) {
  // Later colons stay in the profile, so `alpha:a:b` gives `a:b`. A trailing colon gives an empty
  // profile, which is distinct from the nullopt of a spec without a colon.
  const struct {
    std::string spec;
    ProfileSpec split;
  } rows[] = {
      {"alpha", {"alpha", std::nullopt}}, {"alpha:strict", {"alpha", "strict"}},
      {"alpha:a:b", {"alpha", "a:b"}},    {"alpha:", {"alpha", ""}},
      {":strict", {"", "strict"}},        {"", {"", std::nullopt}},
  };
  for (const auto& row : rows) EXPECT_EQ(split_spec(row.spec), row.split) << row.spec;
}

TEST(ProfileMerge, TablesMergeKeyByKeyAndEverythingElseIsReplaced) {
  const TomlValue base = parsed(
      "keep = 1\nswap = { x = 1 }\nlist = [1, 2, 3]\n[t]\nx = 1\ny = 'b'\n[t.deep]\nz = 1\n"
      "[[hints]]\ntext = 'one'\n[[hints]]\ntext = 'two'\n");
  const TomlValue overlay = parsed(
      "swap = 'text'\nlist = [9]\nnew = { n = true }\nhints = [{ text = 'only' }]\n"
      "[t]\ny = 2\nw = 'new'\n[t.deep]\nq = 2\n");
  const TomlValue base_before = base;
  const TomlValue overlay_before = overlay;
  // In `t`, x survives, y changes type from 'b' to 2 and w is added; the same rule goes one level
  // down, where `t.deep` keeps z and gains q. Where either side is no table the overlay's value
  // wins whole: [1, 2, 3] becomes [9], the table `swap` becomes a string, and two hints become
  // one.
  EXPECT_EQ(deep_merge(base, overlay),
            parsed("keep = 1\nswap = 'text'\nlist = [9]\nnew = { n = true }\n"
                   "hints = [{ text = 'only' }]\n[t]\nx = 1\ny = 2\nw = 'new'\n"
                   "[t.deep]\nz = 1\nq = 2\n"));
  EXPECT_EQ(base, base_before);
  EXPECT_EQ(overlay, overlay_before);

  // The same rule holds at the root: if either side is no table, the overlay is the result. An
  // empty table overlay has no keys to bring and leaves the base as it was.
  EXPECT_EQ(deep_merge(parsed("a = 1"), TomlValue(5)), TomlValue(5));
  EXPECT_EQ(deep_merge(TomlValue("x"), parsed("a = 1")), parsed("a = 1"));
  EXPECT_EQ(deep_merge(parsed("a = { b = 1 }"), parsed("a = 2")), parsed("a = 2"));
  EXPECT_EQ(deep_merge(parsed("a = 1"), parsed("")), parsed("a = 1"));
}

TEST(ProfileOverlay, ConsentFloorsMayOnlyTighten) {
  const std::string shell(kShell);
  // From lax to tight the order is None, Remembered, Always for require_approval, and Approve,
  // Reject for over_cap. An overlay may keep or raise the base's level. A base that leaves
  // over_cap out counts as Reject, so 'approve' fails there just as it does against a written
  // 'reject'. When both floors are loosened, the error names require_approval alone.
  const struct {
    std::string base, overlay, outcome;
  } rows[] = {
      {shell, "shell = { require_approval = 'always' }", "<ok>"},
      {shell + "require_approval = 'none'\n", "shell = { require_approval = 'remembered' }",
       "<ok>"},
      {shell + "require_approval = 'always'\n", "shell = { require_approval = 'remembered' }",
       "manifest invalid: profile loosens a consent floor: require_approval Remembered is laxer "
       "than parent Always (tighten-only)"},
      {shell + "require_approval = 'remembered'\n", "shell = { require_approval = 'none' }",
       "manifest invalid: profile loosens a consent floor: require_approval None is laxer than "
       "parent Remembered (tighten-only)"},
      {shell, "shell = { over_cap = 'approve' }",
       "manifest invalid: profile loosens a consent floor: over_cap Approve is laxer than parent "
       "Reject (tighten-only)"},
      {shell + "over_cap = 'reject'\n", "shell = { over_cap = 'approve' }",
       "manifest invalid: profile loosens a consent floor: over_cap Approve is laxer than parent "
       "Reject (tighten-only)"},
      {shell + "over_cap = 'approve'\n", "shell = { over_cap = 'reject' }", "<ok>"},
      {shell + "require_approval = 'always'\n",
       "shell = { require_approval = 'none', over_cap = 'approve' }",
       "manifest invalid: profile loosens a consent floor: require_approval None is laxer than "
       "parent Always (tighten-only)"},
      {shell + "require_approval = 'always'\nover_cap = 'approve'\n",
       "shell = { spawn = 'other', persistent = true }", "<ok>"},
      // A capability's approval is no floor.
      {shell + "[shell.capabilities.c]\nrequire_approval = 'always'\n",
       "shell.capabilities.c = { require_approval = 'none' }", "<ok>"},
      // A [shell] added to a manifest without one may bring any floors.
      {std::string(kHarness),
       "adapter = { kind = 'shell' }\nshell = { spawn = 's', over_cap = 'approve' }", "<ok>"},
      // Validation comes first.
      {shell + "require_approval = 'always'\n",
       "shell = { require_approval = 'none' }\ndigest = { extractor = ' ' }",
       "manifest invalid: [digest] requires a non-empty `extractor` command"},
      {shell, "adapter = { kind = 'harness' }",
       "manifest invalid: harness adapter 'a' must not declare a [shell] section (set kind = "
       "\"shell\")"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(outcome(row.base, row.overlay), row.outcome) << row.base << "\n--\n" << row.overlay;

  // "<ok>" only shows that the overlay was accepted; this shows that the tighter floor reached the
  // result.
  EXPECT_EQ(applied(kShell, "shell = { require_approval = 'always' }").shell->require_approval,
            ShellApproval::Always);
}

TEST(ProfileOverlay, ValuesMergeDeeplyAndArraysAreReplaced) {
  const Manifest hints =
      applied(std::string(kHarness) +
                  "[[hints]]\ntext = '1'\n[[hints]]\ntext = '2'\n[[hints]]\ntext = '3'\n",
              "[[hints]]\ntext = 'only'\n");
  ASSERT_EQ(hints.hints.size(), 1u);
  EXPECT_EQ(hints.hints[0].text, "only");

  const Manifest role =
      applied(std::string(kHarness) + "[session.self]\ncommand = 'old'\ncwd = '/w'\n",
              "[session.self]\ncommand = 'new'\n");
  // The overlay names only `command`, so `cwd` must come from the base: nested tables are merged,
  // not swapped whole.
  ASSERT_TRUE(role.session.self);
  EXPECT_EQ(role.session.self->command, "new");
  EXPECT_EQ(role.session.self->cwd, "/w");

  // An unknown key is dropped without an error, so the misspelt floor leaves require_approval at
  // None.
  const Manifest misspelt = applied(kShell, "shell = { require_aproval = 'always' }");
  EXPECT_EQ(misspelt.shell->require_approval, ShellApproval::None);
}

TEST(ProfileOverlay, AMergedValueThatIsNoManifestIsAParseError) {
  // These overlays merge without trouble and fail only when the merged tree is read as a Manifest.
  // The error then gives the key path, except at the root, which has none.
  const Manifest base = read_document<Manifest>(kHarness);
  EXPECT_EQ(outcome(base, TomlValue(5)),
            "manifest parse error: invalid type: integer `5`, expected struct Manifest");
  EXPECT_EQ(outcome(base, parsed("adapter = 'x'")),
            "manifest parse error: invalid type: string \"x\", expected struct Adapter\n"
            "in `adapter`");
  EXPECT_EQ(outcome(base, parsed("session = { self = { cwd = 1 } }")),
            "manifest parse error: invalid type: integer `1`, expected a string\n"
            "in `session.self.cwd`");
}

TEST(ProfileOverlay, TheResultHasNoShippedProfiles) {
  const std::string base = std::string(kHarness) + "[profiles.p]\nadapter = { version = '2' }\n";
  // Profiles are dropped whether they came from the base (p) or the overlay (q), so a second
  // with_profile on the result finds neither name.
  for (const std::string overlay : {"", "[profiles.q]\nadapter = { version = '3' }\n"}) {
    const Manifest m = applied(base, overlay);
    EXPECT_TRUE(m.profiles.empty());
    for (const std::string name : {"p", "q"}) {
      auto again = m.with_profile(name);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().to_string(), "unknown adapter profile '" + name + "'");
    }
  }
  // With an empty overlay, clearing the profiles must be the only difference, so the trip through
  // a TOML tree and back loses no other field.
  Manifest without_profiles = read_document<Manifest>(base);
  without_profiles.profiles.clear();
  EXPECT_EQ(applied(base, ""), without_profiles);
}

TEST(ProfileOverlay, ABaseThatCannotBeWrittenFailsAsInvalid) {
  Manifest base = read_document<Manifest>(kShell);
  // This is 2^63, one more than the largest signed 64-bit integer, 9223372036854775807, which is
  // TOML's integer range. The base is written out as a tree before merging, so even an empty
  // overlay fails.
  base.shell->close_timeout_ms = 9223372036854775808u;
  EXPECT_EQ(outcome(base, parsed("")),
            "manifest invalid: profile base serialize failed: u64 value was too large");
}

TEST(ProfileOverlay, NeitherInputChanges) {
  const Manifest base =
      read_document<Manifest>(std::string(kShell) + "[profiles.p]\nshell = { spawn = 'x' }\n");
  const TomlValue overlay = parsed("shell = { spawn = 'y', require_approval = 'always' }");
  const Manifest base_before = base;
  const TomlValue overlay_before = overlay;
  auto m = apply_overlay(base, overlay);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->shell->spawn, "y");
  EXPECT_EQ(base, base_before);
  EXPECT_EQ(overlay, overlay_before);
}

TEST(ManifestWithProfile, AppliesTheShippedProfileOfThatExactName) {
  const Manifest base = read_document<Manifest>(
      std::string(kShell) +
      "[profiles.strict]\nshell = { require_approval = 'always', over_cap = 'reject' }\n"
      "[profiles.five]\n");
  auto strict = base.with_profile("strict");
  ASSERT_TRUE(strict) << strict.error().to_string();
  EXPECT_EQ(strict->shell->require_approval, ShellApproval::Always);
  EXPECT_EQ(strict->shell->over_cap, OverCap::Reject);
  EXPECT_TRUE(strict->profiles.empty());

  // Names are matched by exact case, so `Strict` does not find `strict`.
  auto wrong_case = base.with_profile("Strict");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().to_string(), "unknown adapter profile 'Strict'");

  Manifest five = base;
  // Puts a bare integer where a profile's table belongs. with_profile finds the name, and the
  // failure comes from reading the merged value, with the same message as for an overlay of 5.
  five.profiles.insert_or_assign("five", TomlValue(5));
  auto not_a_table = five.with_profile("five");
  ASSERT_FALSE(not_a_table);
  EXPECT_EQ(not_a_table.error().to_string(),
            "manifest parse error: invalid type: integer `5`, expected struct Manifest");
}

}  // namespace
}  // namespace mox::runtime::profile
