/*
 * Checks the command template rules with tables of cases: filling holes, splitting into words,
 * doing both, and finding the program. The central rule is that splitting comes before filling, so
 * values never create new words. The error texts are tested here too. All substitution tests read
 * the same constant set of variables.
 */
#include "mox/runtime/command_template.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mox/runtime/runtime_error.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::runtime::runner {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// The odd entries each serve a case: an empty key for "{}", the key "{id" for doubled braces, a
// value that looks like a hole, and values with a space or a line break to show that they are not
// split.
const TemplateVars kVars = {{"id", "a b"},    {"x", "1"},      {"y", "2"},           {"", "empty"},
                            {"{id", "inner"}, {"raw", "{id}"}, {"lines", "one\ntwo"}};

// A key runs from the first "{" to the next "}". So "{{id}}" looks up "{id", gives "inner" and
// leaves the last "}" as plain text. A "}" without an opening brace is plain text too.
TEST(SubstituteTemplate, FillsEveryHoleOnce) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"tool --id {id}", "tool --id a b"},
      {"{x}{y}", "12"},
      {"tool {}", "tool empty"},
      {"tool {{id}}", "tool inner}"},
      {"a}b", "a}b"},
      {"x}", "x}"},
      {"{raw}", "{id}"},  // a value is not scanned again
      {"no holes", "no holes"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto out = substitute_template(c.input, kVars);
    ASSERT_TRUE(out) << c.input;
    EXPECT_EQ(*out, c.expected) << c.input;
  }
}

// A hole that is never closed is reported by at most its first 16 characters: 26 letters are cut
// after "p", and 17 accented letters lose just the last. Spaces inside the braces belong to the
// key, so "{ x }" does not find "x".
TEST(SubstituteTemplate, MissingOrUnclosedKeyNamesTheWholeTemplate) {
  struct Case {
    std::string_view input;
    std::string_view key;
  };
  const Case cases[] = {
      {"tool {missing}", "missing"},
      {"tool {abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
      {"tool {äöüßéèêëàáâãåæçñø", "äöüßéèêëàáâãåæçñ"},  // characters, not bytes
      {"{x} {short", "short"},
      {"{ x }", " x "},
  };
  for (const Case& c : cases) {
    auto out = substitute_template(c.input, kVars);
    ASSERT_FALSE(out) << c.input;
    const auto* unknown = std::get_if<RuntimeError::UnknownKey>(&out.error().kind);
    // `get_if` gives null for any other kind of error, so this must stop the test before the
    // pointer is used.
    ASSERT_NE(unknown, nullptr) << c.input;
    EXPECT_EQ(unknown->key, c.key);
    EXPECT_EQ(unknown->command, c.input);
  }
  EXPECT_EQ(substitute_template("tool {missing}", kVars).error().to_string(),
            "no value for substitution key {missing} in command: tool {missing}");
}

// Quotes group without ending a word, so a""b is one word, while "" alone is an empty word that
// still counts. An unclosed quote runs to the end of the text and is no error. A backslash has no
// special meaning, which keeps Windows paths whole, and Unicode spaces such as U+00A0 separate
// like ordinary ones.
TEST(SplitCommand, QuotesGroupAndWhiteSpaceSeparates) {
  struct Case {
    std::string_view input;
    Words expected;
  };
  const Case cases[] = {
      {" \ta \t b\t ", {"a", "b"}},
      {"\"\"", {""}},
      {"a\"\"b", {"ab"}},
      {"x \"a b\" y", {"x", "a b", "y"}},
      {"pre\"fix and\"post", {"prefix andpost"}},
      {"tool \"never closed  here", {"tool", "never closed  here"}},
      {"C:\\tools\\x.exe --flag", {"C:\\tools\\x.exe", "--flag"}},
      {"a\u00a0b\u3000c\nd", {"a", "b", "c", "d"}},
      {"", {}},
      {" \t\n ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command(c.input), c.expected) << c.input;
}

// With id = "a b", the template gives three words; filling before splitting would give four.
TEST(ExpandArgv, SplitsFirstThenFillsEachWord) {
  struct Case {
    std::string_view input;
    Words expected;
  };
  const Case cases[] = {
      {"tool --id {id}", {"tool", "--id", "a b"}},
      {"tool \"{x} {y}\"", {"tool", "1 2"}},
      {"tool {lines}", {"tool", "one\ntwo"}},
      {"tool {raw}", {"tool", "{id}"}},
  };
  for (const Case& c : cases) {
    auto words = expand_argv(c.input, kVars);
    ASSERT_TRUE(words) << c.input;
    EXPECT_EQ(*words, c.expected) << c.input;
  }
  auto failed = expand_argv("tool --a {x} --b {missing}", kVars);
  ASSERT_FALSE(failed);
  const auto* unknown = std::get_if<RuntimeError::UnknownKey>(&failed.error().kind);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->key, "missing");
  // The error carries the full command, not just the word in which the key was missing.
  EXPECT_EQ(unknown->command, "tool --a {x} --b {missing}");
}

// A program is looked for in the folder under its own name and, if it has no extension, with
// ".exe" added. Only files count, so "folder" is not matched. Whatever is not found comes back
// unchanged, without the folder in front.
TEST(ResolveProgram, LooksInTheFolderFirst) {
  testkit::TempDir dir;
  // The temporary stream creates an empty file and closes it at once; being there is enough, as
  // nothing is run.
  for (const char* name : {"tool.exe", "plain", "dotted."}) std::ofstream(dir.path() / name);
  std::filesystem::create_directory(dir.path() / "folder");
  struct Case {
    std::string_view program;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"tool", dir.path() / "tool.exe"},
      {"tool.exe", dir.path() / "tool.exe"},
      {"plain", dir.path() / "plain"},
      {"tool.cmd", "tool.cmd"},  // only under its own name
      {"dotted", "dotted"},      // "dotted.exe" is not there
      {"dotted.", dir.path() / "dotted."},
      {"tool.", "tool."},  // has an (empty) extension, so no ".exe"
      {"folder", "folder"},
      {"/bin/sh", "/bin/sh"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_program(c.program, dir.path()), c.expected) << c.program;
}

// The time-out cases fix how a limit is written: the largest fitting unit with a fraction where
// needed, so 1500ms is 1.5s and 1500us is 1.5ms, while zero is 0ns. The spawn case relies on the
// system's number and wording for ENOENT.
TEST(RuntimeError, DisplayTexts) {
  struct Case {
    RuntimeError error;
    std::string_view text;
  };
  const Case cases[] = {
      {RuntimeError{RuntimeError::UnknownKey{"k", "tool {k}"}},
       "no value for substitution key {k} in command: tool {k}"},
      {RuntimeError{RuntimeError::EmptyCommand{}}, "command template produced an empty command"},
      {RuntimeError{RuntimeError::NoRole{"notif"}}, "manifest declares no [session.notif] role"},
      {RuntimeError{RuntimeError::Spawn{platform::IoError::from_errno(ENOENT)}},
       "failed to spawn session: No such file or directory (os error 2)"},
      {RuntimeError{RuntimeError::Timeout{"tool --x", 30s}},
       "bounded invocation timed out after 30s (killed): tool --x"},
      {RuntimeError{RuntimeError::Timeout{"t", 1500ms}},
       "bounded invocation timed out after 1.5s (killed): t"},
      {RuntimeError{RuntimeError::Timeout{"t", 200ms}},
       "bounded invocation timed out after 200ms (killed): t"},
      {RuntimeError{RuntimeError::Timeout{"t", 1500us}},
       "bounded invocation timed out after 1.5ms (killed): t"},
      {RuntimeError{RuntimeError::Timeout{"t", 10us}},
       "bounded invocation timed out after 10µs (killed): t"},
      {RuntimeError{RuntimeError::Timeout{"t", 0ns}},
       "bounded invocation timed out after 0ns (killed): t"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace mox::runtime::runner
