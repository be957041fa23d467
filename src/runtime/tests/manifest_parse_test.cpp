/*
 * Feeds small TOML texts to Manifest::parse and compares the result with fixed wording. Parsing
 * has two stages: reading text into records, then validation, which runs on what was read and
 * stops at the first broken rule. The error's prefix tells the stage, "manifest parse error: " or
 * "manifest invalid: ". Most texts are a minimal adapter with a table appended, and outcome()
 * turns success and failure into one string, so a plain loop can check a table of cases.
 */
#include <gtest/gtest.h>

#include "mox/runtime/manifest.hpp"

namespace mox::runtime::manifest {
namespace {

// Leaves out kind, so the adapter is a harness by default. The closing newline lets a case append
// a table header directly.
const std::string kHarness = "[adapter]\nname = 'x'\nversion = '1'\nmin_mox_core_version = '1'\n";
// A shell adapter is refused without a [shell] section, so this one carries it. The text ends
// inside [shell]: appended bare keys would land there, and the cases append table headers instead.
const std::string kShell =
    "[adapter]\nname = 'x'\nkind = 'shell'\nversion = '1'\nmin_mox_core_version = '1'\n"
    "[shell]\nspawn = 's'\n";

// The name and version go into TOML double-quoted strings unescaped, so a quote or backslash in an
// argument would be read as TOML syntax.
std::string adapter_named(std::string_view name, std::string_view version = "1") {
  return fmt::format("[adapter]\nname = \"{}\"\nversion = \"{}\"\nmin_mox_core_version = '1'\n",
                     name, version);
}

// "<ok>" cannot be mistaken for a failure, because error texts start with one of the "manifest
// ..." prefixes.
std::string outcome(std::string_view text) {
  auto m = Manifest::parse(text);
  return m ? "<ok>" : m.error().to_string();
}

// One minimal manifest per message of validation, in the order of the rules.
TEST(ManifestValidation, EveryMessage) {
  // Messages are stored without the prefix, which the loop adds. Two rows also pin the order in
  // which map entries are visited: capabilities b and a both break the rule and a is named, and of
  // env.a and env.B it is B, since upper case sorts first in byte order.
  const struct {
    std::string text, message;
  } rows[] = {
      {adapter_named("   "), "adapter.name must not be empty"},
      {adapter_named(" x ", " "), "adapter ' x ': version must not be empty"},
      {"[adapter]\nname = 'x'\nkind = 'shell'\nversion = '1'\nmin_mox_core_version = '1'\n",
       "shell adapter 'x' is missing its [shell] section"},
      {kHarness + "[shell]\nspawn = 's'\n",
       "harness adapter 'x' must not declare a [shell] section (set kind = \"shell\")"},
      {kShell + "[shell.tunnel]\nprotocol = 'ssh'\n",
       "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes "
       "an enabled tunnel's opaque wire"},
      {kShell +
           "[shell.capabilities.b]\nclass_key = 'k'\n[shell.capabilities.a]\nclass_key = 'k'\n",
       "[shell.capabilities.a]: `class_key` needs a gated `require_approval` (remembered|always) "
       "\u2014 a class key only scopes a grant"},
      {kHarness + "[history]\nstrategy = 'fetcher'\n",
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {kHarness + "[history]\nstrategy = 'locate_normalize'\nlocate_template = 'l'\n",
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
       "`normalize_command`"},
      {kHarness + "[digest]\nextractor = ' '\n",
       "[digest] requires a non-empty `extractor` command"},
      {kHarness + "[digest]\nextractor = 'e'\n",
       "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a "
       "log-less adapter pushes via `api digest-entry` and declares no [digest])"},
      {kHarness + "[digest]\nextractor = 'e'\nsource = 's'\nwindow_turns = 0\n",
       "[digest] `window_turns` must be greater than 0"},
      {kHarness + "[message-idle-translation-binary]\npath = ''\n",
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for "
       "no translation binary)"},
      {kHarness + "[env.a]\ndirection = 'inject'\n[env.B]\ndirection = 'inject'\n",
       "[env.B] direction = \"inject\" requires a `value`"},
      {kHarness + "[update]\navenue = 'delegated'\n",
       "[update] avenue = \"delegated\" requires `command`"},
      {kHarness + "[update]\navenue = 'file_pull'\n",
       "[update] avenue = \"file_pull\" requires `repo`"},
      {kHarness + "[update]\navenue = 'file_pull'\nrepo = 'r'\n",
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {kHarness + "[update]\navenue = 'gh_release'\n",
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases "
       "ship updates)"},
  };
  // A row lost or added by accident stops the build. A new rule message needs its own row and a
  // count of 18.
  static_assert(std::size(rows) == 17);
  for (const auto& row : rows) EXPECT_EQ(outcome(row.text), "manifest invalid: " + row.message);
}

TEST(ManifestValidation, WhatPasses) {
  // Near neighbours of the refused texts. Several rules ask only that a key be present, so fetcher
  // = '', command = '' and value = '' pass, while a blank name or extractor does not. A digest
  // without source passes when [history] has locate_template, even under the native strategy.
  const std::string passing[] = {
      kHarness,
      adapter_named(" x "),
      adapter_named("\u00a0x"),
      adapter_named("\ufeff"),  // U+FEFF is no white space
      kShell,
      kShell + "[shell.tunnel]\nenable = true\nprotocol = 'ssh'\n",
      kShell + "[shell.tunnel]\nenable = true\n",
      kShell + "[shell.capabilities.a]\nclass_key = 'k'\nrequire_approval = 'remembered'\n",
      kShell + "[shell.capabilities.a]\nrequire_approval = 'none'\n",
      kHarness + "[history]\nstrategy = 'fetcher'\nfetcher = ''\n",
      kHarness + "[history]\nstrategy = 'fetcher'\nfetcher = ' '\n",
      kHarness + "[history]\nstrategy = 'native'\n",
      kHarness +
          "[history]\nstrategy = 'locate_normalize'\nlocate_template = ''\n"
          "normalize_command = ''\n",
      kHarness +
          "[history]\nstrategy = 'native'\nlocate_template = 'l'\n[digest]\nextractor = 'e'\n",
      kHarness + "[digest]\nextractor = 'e'\nsource = ''\nwindow_turns = 1\n",
      kHarness + "[env.a]\ndirection = 'read'\n[env.b]\ndirection = 'inject'\nvalue = ''\n",
      kHarness + "[update]\navenue = 'delegated'\ncommand = ''\n",
      kHarness + "[update]\navenue = 'file_pull'\nrepo = 'r'\nsigning_key = 'k'\n",
      kHarness + "[update]\navenue = 'gh_release'\nrepo = 'o/r'\n",
  };
  for (const auto& text : passing) EXPECT_EQ(outcome(text), "<ok>") << text;
}

TEST(ManifestValidation, OnlyTheFirstBrokenRuleIsReported) {
  // The order of the rules decides, not the order of the text: in the last row [update] comes
  // first and is incomplete too, yet the [digest] message wins. The U+3000 row breaks one rule
  // only and shows that this wide space counts as blank.
  const struct {
    std::string text, message;
  } rows[] = {
      {"[adapter]\nname = ''\nkind = 'shell'\nversion = ''\nmin_mox_core_version = '1'\n",
       "adapter.name must not be empty"},
      {adapter_named("\u3000"), "adapter.name must not be empty"},
      {kShell + "[shell.tunnel]\nprotocol = 'p'\n[env.a]\ndirection = 'inject'\n",
       "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes "
       "an enabled tunnel's opaque wire"},
      {kHarness + "[update]\navenue = 'gh_release'\n[digest]\nextractor = ''\n",
       "[digest] requires a non-empty `extractor` command"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(row.text), "manifest invalid: " + row.message);
}

// The texts here have a blank name, which validation would refuse, so a parse error proves that
// validation was not reached.
TEST(ManifestParse, ReadingFailuresAreParseErrorsAndSkipValidation) {
  const std::string syntax = outcome("[adapter\nname = ''\n");
  EXPECT_TRUE(syntax.starts_with("manifest parse error: TOML parse error at line 1, column"))
      << syntax;
  // The position is that of the offending value: "version = " takes ten columns on the third line,
  // so the 1 stands at column 11.
  const std::string reading = outcome("[adapter]\nname = ''\nversion = 1\n");
  EXPECT_TRUE(reading.starts_with("manifest parse error: TOML parse error at line 3, column 11"))
      << reading;
  EXPECT_TRUE(reading.ends_with("\ninvalid type: integer `1`, expected a string")) << reading;
  // A missing required key, here version, is also a reading failure and not a validation one.
  EXPECT_TRUE(std::holds_alternative<ManifestError::Parse>(
      Manifest::parse("[adapter]\nname = ''\n").error().kind));
}

TEST(ManifestParse, TheScenarioFixture) {
  const std::string d = "/tmp/mox-drops";
  const std::string lines[] = {
      "[adapter]",
      "name=\"mock\"",
      "version=\"1\"",
      "min_mox_core_version=\"1\"",
      "",
      "[session]",
      "commune_dir=\"" + d + "\"",
      "signoff_dir=\"" + d + "\"",
      "",
      "[session.psyche_init]",
      "command='true'",
      "cwd=\"{psyche_dir}\"",
      "keys=[]",
      "",
      "[session.echo_commune]",
      "command='sort'",
  };
  std::string fixture;
  // The newline after each piece keeps headers and keys on lines of their own, as TOML requires.
  for (const auto& line : lines) fixture += line + "\n";
  auto m = Manifest::parse(fixture);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->adapter.name, "mock");
  EXPECT_EQ(m->session.commune_dir, d);
  // The optional roles are dereferenced unchecked, which holds only while the fixture keeps both
  // role tables.
  EXPECT_EQ(m->session.psyche_init->command, "true");
  EXPECT_EQ(m->session.psyche_init->cwd, "{psyche_dir}");
  EXPECT_EQ(m->session.echo_commune->command, "sort");
}

TEST(ManifestError, DisplayTexts) {
  EXPECT_EQ(ManifestError{ManifestError::Parse{"bad"}}.to_string(), "manifest parse error: bad");
  EXPECT_EQ(ManifestError{ManifestError::Validation{"rule"}}.to_string(), "manifest invalid: rule");
  EXPECT_EQ(ManifestError{ManifestError::UnknownProfile{"p"}}.to_string(),
            "unknown adapter profile 'p'");
}

TEST(ManifestValidation, ValidateLooksAtAManifestMadeInCode) {
  // Validation also works on a manifest that never went through TOML. Kind defaults to harness, so
  // no shell section is needed, and the untouched min_mox_core_version is not objected to.
  Manifest m;
  m.adapter.name = "n";
  m.adapter.version = "1";
  EXPECT_TRUE(m.validate());
  // Indexing creates the entry "K" with no value set, which is just what an injected variable may
  // not lack.
  m.env["K"].direction = EnvDirection::Inject;
  EXPECT_EQ(m.validate().error().to_string(),
            "manifest invalid: [env.K] direction = \"inject\" requires a `value`");
}

}  // namespace
}  // namespace mox::runtime::manifest
