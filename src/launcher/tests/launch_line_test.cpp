/*
 * Checks the builders that turn a program, its arguments and its environment pairs into one
 * command line, for the Windows splitting rules, for cmd.exe and for /bin/sh. The Windows and
 * cmd.exe lines are compared as text. The sh start line is run by a real shell instead, so what
 * counts there is what the started program receives.
 */
#include "launch_line.hpp"

#include <gtest/gtest.h>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"

namespace mox::launcher::launch_line {
namespace {

// Backslashes are doubled only where a quote follows them. In `a\"b` the one backslash becomes two
// and a third escapes the quote; two backslashes give five. A trailing backslash is doubled too,
// because the closing quote comes next, while the one in `a\b c` stays single.
TEST(QuoteArg, FollowsTheWindowsSplittingRules) {
  const struct {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\path\to\x.exe)", R"(C:\path\to\x.exe)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(C:\with space\)", R"("C:\with space\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\b c)", R"("a\b c")"},
  };
  for (const auto& c : cases) {
    // The prefix shows that quote_arg appends to the string and keeps what it already holds.
    std::string out = "X ";
    quote_arg(out, c.arg);
    EXPECT_EQ(out, "X " + c.quoted) << c.arg;
  }
}

TEST(CommandLine, QuotesTheProgramAndEachArgument) {
  EXPECT_EQ(command_line(R"(C:\Program Files\mox.exe)", {"daemon", "", "a b"}),
            R"("C:\Program Files\mox.exe" daemon "" "a b")");
}

// Only MOX_A and MOX_B may pass: the others lack the exact upper-case prefix at the start of the
// name, or, like MOX_Q, hold a double quote that would end the quoting of `set "..."`.
const Pairs kCallerEnv = {{"MOX_A", "1"},     {"PATH", "/bin"},       {"MOX_Q", R"(has"quote)"},
                          {"mox_lower", "x"}, {"MOX_B", "two words"}, {"XMOX_C", "y"}};

TEST(CmdStartLine, ForwardsTheMoxSettingsWithoutQuotesInTheirOrder) {
  EXPECT_EQ(
      cmd_start_line(R"(C:\mox\mox.exe)", {"daemon", "run", "--detached"}, kCallerEnv),
      R"(cmd.exe /c set "MOX_A=1" & set "MOX_B=two words" & start "" /b C:\mox\mox.exe daemon run --detached)");
  EXPECT_EQ(cmd_start_line("p", {}, {}), R"(cmd.exe /c start "" /b p)");
}

TEST(ShQuote, SurvivesEveryCharacter) {
  EXPECT_EQ(sh_quote("it's"), R"('it'\''s')");
  EXPECT_EQ(sh_quote(""), "''");
}

// What /bin/sh makes of a start line: the program's arguments and its MOX_ settings.
std::string run_line(const std::string& line) {
  platform::process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", line};
  // With nothing but PATH in the environment, a MOX_ setting that shows up in the output can only
  // have come from the line itself.
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.stdout_mode = platform::process::Stdio::Pipe;
  auto spawned = platform::process::spawn(command);
  EXPECT_TRUE(spawned);
  if (!spawned) return {};
  std::string out;
  // Reading to the end comes before the wait, since a child blocked on a full pipe would never
  // exit.
  EXPECT_TRUE(platform::fd_io::read_to_end(spawned->stdout_pipe.get(), out));
  EXPECT_TRUE(spawned->child.wait());
  return out;
}

TEST(ShStartLine, StartsTheProgramWithItsArgumentsAndSettingsIntact) {
  // Single quotes carry any byte, a double quote too (unlike the cmd.exe line).
  const Pairs env = {{"MOX_A", R"(it's "$HOME" `x`)"}, {"MOX_BAD-NAME", "z"}, {"OTHER", "o"}};
  // After `-c` and the script, "zero" becomes $0 and the rest become "$@". printf repeats its
  // format for each argument, so the empty one shows up as `||`, and `${OTHER-unset}` prints
  // "unset" because OTHER was not forwarded.
  const std::string line =
      sh_start_line("/bin/sh",
                    {"-c", R"(printf '%s|' "$@"; printf '%s/%s/%s' "$MOX_A" "${OTHER-unset}" "$0")",
                     "zero", "a b", "", "q\"uote", "back\\slash"},
                    env);
  EXPECT_EQ(run_line(line), R"(a b||q"uote|back\slash|it's "$HOME" `x`/unset/zero)");
}

}  // namespace
}  // namespace mox::launcher::launch_line
