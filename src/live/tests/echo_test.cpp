/*
 * Runs the echo role as small shell scripts and checks what reaches the commune note, the digest
 * log and the returned error. The fixture's echo saves the script to a file and calls echo_commune
 * with a role that runs it through sh. The lines arrive on the script's standard input, and a
 * script that copies them to its first argument lets the test see what was fed. What the script
 * prints becomes the note.
 */
#include "mox/live/echo.hpp"

#include <gtest/gtest.h>

#include "echo_steps.hpp"
#include "live_test_support.hpp"
#include "runtime_test_support.hpp"

namespace mox::live::echo {
namespace fs = std::filesystem;
using runtime::runner::TemplateVars;
namespace {

using test_support::read_file;
using test_support::write_file;

// A ceiling rather than a wait: the scripts end by themselves, and the timeout test passes a
// shorter limit.
constexpr std::chrono::seconds kLimit{30};

class EchoTest : public test_support::LiveTest {
 protected:
  fs::path commune() const { return drops() / "commune"; }
  fs::path note() const { return commune() / "scout-commune.md"; }
  fs::path digest() const { return home().perch_dir("scout") / "digest.log"; }

  // The echo role runs this script, with the file its input goes to.
  [[nodiscard]] EchoResult<Echoed> echo(std::string_view script,
                                        const std::vector<std::string>& lines = {},
                                        std::chrono::nanoseconds limit = kLimit,
                                        std::string_view project = "atlas") {
    write_file(drops() / "echo.sh", script);
    const TemplateVars vars{{"script", (drops() / "echo.sh").string()},
                            {"input", (drops() / "input").string()}};
    // The 5000 is the time given to a note that is waiting; it comes back as routed_at_ms when
    // that note is ingested.
    return echo_commune(runtime_, home(), "scout", vars, lines, commune(), limit,
                        WaitingNote{project, 5000, 2000});
  }

  runtime::runner::AdapterRuntime runtime_ =
      test_support::runtime_with("[session.echo_commune]\ncommand = 'sh {script} {input}'\n");
};

TEST_F(EchoTest, TheOutputBecomesTheCommuneNoteAndItsSummaryADigestLine) {
  auto echoed = echo("cat > \"$1\"; printf 'first\\nsecond\\n\\n  \\n'", {"h1", "  h2"});
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  // Each line is fed with its own line feed and keeps its leading spaces.
  EXPECT_EQ(read_file(drops() / "input"), "h1\n  h2\n");
  EXPECT_EQ(echoed->note, note());
  // The result keeps the output byte for byte. The note drops the blank lines at the end and
  // closes with one line feed, and the digest joins the two lines with a space.
  EXPECT_EQ(echoed->output, "first\nsecond\n\n  \n");
  EXPECT_EQ(read_file(note()), "Source: echo-commune\nfirst\nsecond\n");
  const std::string log = read_file(digest());
  // The time stamp differs from run to run, so the line is checked before and after it.
  EXPECT_TRUE(log.starts_with(R"({"context_kind":"echo_mirror","body":"first second","ts":")"))
      << log;
  EXPECT_TRUE(log.ends_with("Z\"}\n")) << log;
}

TEST_F(EchoTest, NoOutputGivesTheSourceLineAndAnEmptyLine) {
  ASSERT_TRUE(echo("cat > \"$1\""));
  // The redirection creates the file even when nothing is read, so an empty file means that the
  // input was empty.
  EXPECT_EQ(read_file(drops() / "input"), "");
  EXPECT_EQ(read_file(note()), "Source: echo-commune\n\n");
  EXPECT_TRUE(read_file(digest()).starts_with(R"({"context_kind":"echo_mirror","body":"",)"));
}

TEST_F(EchoTest, AFailedRunWritesNothing) {
  auto exited = echo("echo out; echo word >&2; exit 3");
  ASSERT_FALSE(exited);
  EXPECT_TRUE(std::holds_alternative<EchoError::Exited>(exited.error().kind));
  // The message takes the error output without its final line feed; what the script wrote to
  // standard output is dropped.
  EXPECT_EQ(exited.error().to_string(), "echo-commune exited Some(3): word");

  // The shell kills itself with a signal, so there is no exit code and the message has None in its
  // place.
  auto killed = echo("kill -9 $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().to_string(), "echo-commune exited None: ");

  const auto started = std::chrono::steady_clock::now();
  // The script would sleep for 30 s, so ending in under 10 s shows that it was stopped and not
  // waited for. A timeout is reported as Spawn, not as Exited.
  auto late = echo("sleep 30", {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(late);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(std::holds_alternative<EchoError::Spawn>(late.error().kind));
  EXPECT_EQ(late.error().to_string(),
            "echo-commune spawn failed: bounded invocation timed out after 200ms (killed): sh " +
                (drops() / "echo.sh").string() + " " + (drops() / "input").string());

  const auto no_role = test_support::runtime_with("");
  auto undeclared = echo_commune(no_role, home(), "scout", {}, {}, commune(), kLimit, {});
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().to_string(),
            "echo-commune spawn failed: manifest declares no [session.echo_commune] role");

  // Checked after all four failures: neither the note's folder nor the digest is made unless a run
  // succeeds.
  EXPECT_FALSE(fs::exists(commune()));
  EXPECT_FALSE(fs::exists(digest()));
}

TEST_F(EchoTest, ANoteWaitingThereIsIngestedBeforeTheEchoReplacesIt) {
  write_file(note(), "what the agent dropped");
  ASSERT_TRUE(echo("echo from the echo"));
  EXPECT_EQ(read_file(note()), "Source: echo-commune\nfrom the echo\n");
  EXPECT_EQ(read_file(home().tracked_dir() / "agents/scout/live-context.md"),
            "<!-- mox:source=llm mox:routed_at_ms=5000 -->\nwhat the agent dropped");
  // A single commit, for the waiting note: the echo's own text stays in the new note and is not
  // ingested by this call.
  EXPECT_EQ(commits("a-scout"), (std::vector<std::string>{"commune: live (scout)"}));
}

TEST_F(EchoTest, ANoteThatCannotBeWrittenOrTakenInIsAWriteError) {
  // A plain file has the folder's name, so the folder cannot be made and the note has nowhere to
  // go.
  write_file(commune(), "a file where the folder goes");
  auto blocked = echo("echo x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(std::holds_alternative<EchoError::Write>(blocked.error().kind));
  EXPECT_TRUE(blocked.error().to_string().starts_with("writing the commune drop-file failed: "))
      << blocked.error().to_string();
  fs::remove(commune());

  // The waiting note cannot go into its context, so it is not written over.
  write_file(note(), "<project-context>kept</project-context>");
  // The waiting text belongs to a project, and the project given is not a usable id, so taking it
  // in fails. The old note must then survive as the one copy of its text, and the digest gets no
  // line for an echo that was not stored.
  auto refused = echo("echo x", {}, kLimit, "not a project id");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<EchoError::Write>(refused.error().kind));
  EXPECT_EQ(read_file(note()), "<project-context>kept</project-context>");
  EXPECT_FALSE(fs::exists(digest()));
}

}  // namespace
}  // namespace mox::live::echo
