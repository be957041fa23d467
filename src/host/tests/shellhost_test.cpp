/*
 * Checks the life of a shell on disk and as a process: how it is prepared and started, how waking
 * and suspending cascade over an owner's shells, and how a close ends it. Tests write records,
 * adapters and pid files into a temporary home, call the shell host, then look at the folder, the
 * process and the spool. A start leaves a token and a pid file behind; a close uses both and
 * removes them. The signing tests at the end need no home and check the message format by itself.
 */
#include "shellhost.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "mox/platform/hex.hpp"
#include "mox/platform/process.hpp"
#include "mox/store/spool.hpp"
#include "mox/testkit/dead_pid.hpp"
#include "mox/testkit/wait.hpp"
#include "shell_fixture.hpp"

namespace mox::host::shellhost {
namespace {

using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;

class ShellHostTest : public ::testing::Test, protected testing::ShellHome {
 protected:
  // A relay shell "s1" of adapter "relay" whose program writes its token and
  // name to "out" and then runs until killed.
  void add_relay_shell(std::string_view more_lines, std::string_view status = "offline") {
    // The output is written under a temporary name and then renamed, so a test that sees "out"
    // sees it complete. The final exec lets sleep keep the script's pid, so killing the recorded
    // pid ends the whole program.
    const fs::path program =
        script("relay.sh",
               "printf '%s %s' \"$1\" \"$2\" > \"$3.tmp\"; mv \"$3.tmp\" \"$3\"; "
               "exec sleep 30");
    // Doubled braces come out of fmt as single ones, so the manifest holds {link_token} and {id}
    // for the shell host to fill in. They reach the script as $1 and $2, and the output path as
    // $3.
    add_adapter("relay", fmt::format("spawn = \"{} {{link_token}} {{id}} {}\"\ncommand_receipt = "
                                     "\"relay\"\npersistent = true\n{}",
                                     program.string(), out().string(), more_lines));
    add_shell("s1", "relay", status);
  }
  fs::path out() const { return scratch() / "out"; }

  // Adapters are listed anew on each call, so a manifest added between two cascades counts. The
  // result holds one text per failed shell; an empty list means that nothing failed.
  std::vector<std::string> cascade_now(bool going_offline, bool waking) {
    return cascade(home(), base(), kOwner, runtime::registry::list_adapters(home().adapters_dir()),
                   home().adapters_dir(), going_offline, waking);
  }

  Shell table(std::string_view spawn) {
    Shell shell;
    shell.spawn = spawn;
    return shell;
  }
};

TEST_F(ShellHostTest,
       WakingStartsAPersistentShellWithAFreshTokenThatSuspendingClosesWithASignedWord) {
  add_relay_shell("pre_close = \"bye <now>\"\nclose_timeout_ms = 200");
  // Leftovers of an earlier waker. The pid file holds no number, so its removal must not depend on
  // reading a pid from it.
  write_file(folder("s1") / "waker.pid", "not a number");
  write_file(folder("s1") / "waker.gaveup", "");

  EXPECT_EQ(cascade_now(false, true), std::vector<std::string>{});
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(out()); }));
  const std::string token = read_file(folder("s1") / "link.token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  // The program saw the same token that was parked in the folder, followed by the shell's name.
  EXPECT_EQ(read_file(out()), token + " s1");
  const auto pid = read_pid_file(folder("s1") / "shell.pid");
  ASSERT_TRUE(pid && *pid != 0);
  EXPECT_TRUE(store::perch::pid_alive(*pid));
  EXPECT_FALSE(fs::exists(folder("s1") / "waker.pid"));
  EXPECT_FALSE(fs::exists(folder("s1") / "waker.gaveup"));
  struct stat info {};
  ASSERT_EQ(::stat((folder("s1") / "link.token").c_str(), &info), 0);
  // The token is the secret both sides sign with, so only the owner may read or write the file.
  // The mask drops the file type bits from st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The cascade relaunches only what is offline; the record stays as it was.
  EXPECT_EQ(store::shellinfo::read_shell(folder("s1"))->status, "offline");

  // Suspending closes only shells recorded as online, and the relaunch left this one offline, so
  // the test sets the status itself.
  add_shell("s1", "relay", "online");
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(cascade_now(true, false), std::vector<std::string>{});
  // The program sleeps for 30 s and ignores the closing word, so the close has to wait out the
  // full 200 ms of close_timeout_ms before it kills.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 200ms);
  EXPECT_FALSE(store::perch::pid_alive(*pid));
  EXPECT_EQ(store::shellinfo::read_shell(folder("s1"))->status, "offline");
  EXPECT_FALSE(fs::exists(folder("s1") / "shell.pid"));
  EXPECT_FALSE(fs::exists(folder("s1") / "link.token"));

  // The closing word stays in the spool as an ordinary row with an empty sender, since no one
  // delivers it in this test.
  auto rows = store::spool::drain(folder("s1"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "");
  // The angle brackets of "<now>" are escaped, so the configured text cannot add markup of its own
  // to the event.
  const std::string event = R"(<EVENT type="shell_close" from="umbra">bye &lt;now&gt;</EVENT>)";
  // The signature is computed from the token read before the close, because the close deletes
  // link.token.
  EXPECT_EQ((*rows)[0].body, signed_message(link_key(token), event));
}

// The record stays offline after a relaunch, so the next wake must find the
// shell still running by its pid file and start nothing.
TEST_F(ShellHostTest, TwoWakesInARowLeaveOneShell) {
  add_relay_shell("");
  EXPECT_EQ(cascade_now(false, true), std::vector<std::string>{});
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(out()); }));
  const auto first = read_pid_file(folder("s1") / "shell.pid");
  ASSERT_TRUE(first && store::perch::pid_alive(*first));
  const std::string token = read_file(folder("s1") / "link.token");

  EXPECT_EQ(cascade_now(false, true), std::vector<std::string>{});
  // An unchanged pid and token show that the second wake neither started a program nor replaced
  // the secret that the running one holds.
  EXPECT_EQ(read_pid_file(folder("s1") / "shell.pid"), first);
  EXPECT_EQ(read_file(folder("s1") / "link.token"), token);
  EXPECT_TRUE(store::perch::pid_alive(*first));
  // Without this the sleeping program would outlive the test.
  kill_shell_process(folder("s1"));
}

// Preparing a spawn is enough to replace the token, so one from an earlier start is no longer the
// parked one.
TEST_F(ShellHostTest, EveryStartParksANewToken) {
  add_relay_shell("");
  const Shell relay = *shellhost::resolve_adapter(
      runtime::registry::list_adapters(home().adapters_dir()), home().adapters_dir(), "relay");
  ASSERT_TRUE(prepare_spawn(base(), kOwner, "s1", "relay", relay));
  const std::string first = read_file(folder("s1") / "link.token");
  ASSERT_TRUE(prepare_spawn(base(), kOwner, "s1", "relay", relay));
  EXPECT_NE(read_file(folder("s1") / "link.token"), first);
}

// For an ephemeral adapter the close removes the folder with its record, where other shells keep
// the record and go offline.
TEST_F(ShellHostTest, AnEphemeralShellGoesWithItsFolder) {
  add_relay_shell("ephemeral = true", "online");
  // The pid belongs to no living process, so the close has nothing to kill.
  write_file(folder("s1") / "shell.pid", std::to_string(testkit::dead_pid()));
  EXPECT_EQ(cascade_now(true, false), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(folder("s1")));
}

// A pre_close text and a token are both present, yet no row is queued, because the recorded
// process is already dead. The record and the leftover files are still put in order.
TEST_F(ShellHostTest, AGoneShellEndsOfflineWithoutALastWord) {
  add_relay_shell("pre_close = \"bye\"", "online");
  write_file(folder("s1") / "shell.pid", std::to_string(testkit::dead_pid()));
  write_file(folder("s1") / "link.token", "token");
  EXPECT_EQ(cascade_now(true, false), std::vector<std::string>{});
  EXPECT_EQ(store::shellinfo::read_shell(folder("s1"))->status, "offline");
  EXPECT_FALSE(fs::exists(folder("s1") / "shell.pid"));
  EXPECT_FALSE(fs::exists(folder("s1") / "link.token"));
  EXPECT_EQ(store::spool::drain(folder("s1"))->size(), 0u);
}

// Both shells fail for the same reason, and the entry for "b" shows that the failure of "a" did
// not stop the cascade. Each text starts with the shell's name and the step that failed.
TEST_F(ShellHostTest, FailuresAreCollectedPerShellAndTheOthersStillHandled) {
  add_adapter("web", "spawn = \"x\"\ncommand_receipt = \"http\"\npersistent = true");
  add_shell("a", "web", "offline");
  add_shell("b", "web", "offline");
  EXPECT_EQ(cascade_now(false, true),
            (std::vector<std::string>{
                "a: relaunch: command_receipt=http is not implemented yet — spawn refused (an "
                "unimplemented mode never falls back silently)",
                "b: relaunch: command_receipt=http is not implemented yet — spawn refused (an "
                "unimplemented mode never falls back silently)"}));
}

// The refusal comes before any preparation: no link.token appears, and waker.gaveup, which a
// successful start removes, is still there.
TEST_F(ShellHostTest, HttpIsRefusedWithoutTouchingTheFolder) {
  add_shell("s1", "web", "offline");
  write_file(folder("s1") / "waker.gaveup", "");
  Shell web = table("x {link_token}");
  web.command_receipt = runtime::manifest::CommandReceipt::Http;
  auto started = relaunch_shell(home(), base(), kOwner, "s1", "web", web);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("command_receipt=http is not implemented yet"));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder("s1")))
    files.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"info.json", "waker.gaveup"}));
}

// The command is found to be empty only after the token has been parked, so link.token remains
// although the spawn failed.
TEST_F(ShellHostTest, ASpawnOfNoWordsFails) {
  add_shell("s1", "relay", "offline");
  EXPECT_EQ(prepare_spawn(base(), kOwner, "s1", "relay", table("  ")).error(),
            "empty spawn command");
  EXPECT_TRUE(fs::exists(folder("s1") / "link.token"));
}

TEST_F(ShellHostTest, TheCloseKillsOnlyTheProcessItsPidFileWasWrittenFor) {
  add_shell("s1", "gone", "online");
  // A process of its own session, as a started shell is.
  platform::process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto unrelated = platform::process::spawn(sleeper);
  ASSERT_TRUE(unrelated);
  const fs::path pid_file = folder("s1") / "shell.pid";
  write_file(pid_file, std::to_string(unrelated->child.pid()));
  // Written a minute before that process started: the pid is another's now.
  fs::last_write_time(pid_file, fs::file_time_type::clock::now() - 60s);
  const fs::path waker_file = folder("s1") / "waker.pid";
  write_file(waker_file, std::to_string(unrelated->child.pid()));
  fs::last_write_time(waker_file, fs::file_time_type::clock::now() - 60s);

  EXPECT_EQ(close_shell(home(), base(), kOwner, "s1", std::nullopt), true);
  // An empty try_wait result means that the process is still running, although the close reported
  // success.
  EXPECT_FALSE(unrelated->child.try_wait().value().has_value());
  // A stale waker file is removed too, without its pid being signalled.
  EXPECT_FALSE(fs::exists(waker_file));

  // The same pid recorded after the start is the shell's: killed.
  add_shell("s1", "gone", "online");
  // Rewriting the file gives it a current modification time, later than the start of the process,
  // so the pid now counts as the shell's.
  write_file(pid_file, std::to_string(unrelated->child.pid()));
  EXPECT_EQ(close_shell(home(), base(), kOwner, "s1", std::nullopt), true);
  auto ended = unrelated->child.wait_for(5s);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

// The folder exists but holds no record, so the close has no status to update and reports that
// under the shell's name.
TEST_F(ShellHostTest, ARecordThatVanishedIsReportedAfterTheKill) {
  fs::create_directories(folder("s1"));
  EXPECT_EQ(close_shell(home(), base(), kOwner, "s1", std::nullopt).error(),
            "s1: shell record unreadable at close");
}

// Waking concerns shells that are offline and whose adapter is persistent. Here one is not
// persistent, one is already online and one has an unknown adapter, so records and folders stay as
// they were and no failure is listed.
TEST_F(ShellHostTest, EachTransitionTouchesOnlyTheShellsItConcerns) {
  add_adapter("keep", "spawn = \"/bin/true\"\npersistent = true");
  add_adapter("once", "spawn = \"/bin/true\"");
  add_shell("a-once-offline", "once", "offline");
  add_shell("b-keep-online", "keep", "online");
  add_shell("c-unknown-offline", "nowhere", "offline");
  const auto before = store::shellinfo::list_shells(base(), kOwner);

  EXPECT_EQ(cascade_now(false, true), std::vector<std::string>{});
  EXPECT_EQ(store::shellinfo::list_shells(base(), kOwner), before);
  EXPECT_FALSE(fs::exists(folder("a-once-offline") / "link.token"));
  EXPECT_FALSE(fs::exists(folder("b-keep-online") / "link.token"));

  // Going offline closes the online one only, though its adapter is not even known.
  add_shell("b-keep-online", "nowhere", "online");
  EXPECT_EQ(cascade_now(true, false), std::vector<std::string>{});
  for (const auto& [shell, info] : store::shellinfo::list_shells(base(), kOwner))
    EXPECT_EQ(info.status, "offline") << shell;
  // This shell was offline already, so the suspend left its record alone, adapter name included.
  EXPECT_EQ(store::shellinfo::read_shell(folder("a-once-offline"))->adapter_name, "once");
}

// The process ends by itself after 0.3 s, and the 5 s limit shows that the close does not wait for
// the configured timeout.
TEST_F(ShellHostTest, AnEndlessCloseTimeoutStillEndsWithTheShell) {
  add_shell("s1", "gone", "online");
  platform::process::Command brief;
  brief.program = "/bin/sleep";
  brief.args = {"0.3"};
  auto shell = platform::process::spawn(brief);
  ASSERT_TRUE(shell);
  write_file(folder("s1") / "shell.pid", std::to_string(shell->child.pid()));
  Shell endless = table("x");
  // This value does not fit a signed 64-bit count of milliseconds, so a deadline computed from it
  // without a cap would overflow.
  endless.close_timeout_ms = std::numeric_limits<std::uint64_t>::max();
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(close_shell(home(), base(), kOwner, "s1", endless), true);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_TRUE(shell->child.wait_for(5s).value().has_value());
}

// Worked out once outside the system, as a shell program checks the word:
// HMAC-SHA-256 under the SHA-256 of the token, in lower-case hex, then a
// space and the event.
TEST(ShellSigning, TheMacIsHmacSha256UnderTheTokensDigest) {
  const std::string event = close_event("umbra", "bye");
  EXPECT_EQ(event, R"(<EVENT type="shell_close" from="umbra">bye</EVENT>)");
  // The key is a 32-byte digest, shown here as 64 hex digits; the token's own text is not used as
  // the key directly.
  EXPECT_EQ(platform::hex::encode(link_key("tok")),
            "1a7674eb4ee78df7e1ac439a93c3fa8e3c945784d4dec9fd8e3011738b2f1d62");
  EXPECT_EQ(signed_message(link_key("tok"), event),
            "c61af7c680e26339829d7f5c5eaa63b6f6c6f7210404f249dc534b1821b11dd4 " + event);
}

TEST(ShellSigning, EndpointsAndLinkTokens) {
  EXPECT_EQ(shell_endpoint("umbra", "s1"), "umbra/shells/s1");
  const std::string token = new_link_token();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  // Two calls in a row must differ, since each start relies on a token of its own.
  EXPECT_NE(new_link_token(), token);
}

}  // namespace
}  // namespace mox::host::shellhost
