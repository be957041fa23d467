/*
 * Starts real programs on ptys and checks what a caller can observe: exit codes, ended processes,
 * terminal and signal state, and error texts. Tests that compare output attach a reader whose sink
 * feeds an `OutputCollector`; the bytes arrive independently of the test, so it waits for a text
 * or for the reader to finish before it compares. The child's end and the end of its output are
 * separate events: `wait` tells of the first, the collector or the reader's handle of the second.
 */
#include "mox/term/pty.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mox/platform/process_tree.hpp"
#include "mox/platform/raw_signal.hpp"
#include "mox/term/reader.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/wait.hpp"
#include "output_collector.hpp"

namespace mox::term::pty {
namespace {

using namespace std::chrono_literals;
using testing::OutputCollector;

// A failed spawn is recorded as a test failure and gives null, so callers assert on the pointer
// before they use it.
std::shared_ptr<PtySession> start_sh(const std::string& script) {
  auto session = spawn_in_pty("sh", {"-c", script}, size(24, 80), std::nullopt, {});
  EXPECT_TRUE(session.has_value()) << session.error().to_string();
  return session ? *session : nullptr;
}

// A view only: the string must outlive the call that gets it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PtySpawn, ExitCodesAndKill) {
  auto three = start_sh("exit 3");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->wait().value(), 3u);
  // Kill after the end is a harmless success; the status stays.
  three->kill();
  EXPECT_EQ(three->wait().value(), 3u);

  auto sleeper = spawn_in_pty("sleep", {"30"}, size(24, 80), std::nullopt, {});
  ASSERT_TRUE(sleeper.has_value());
  ASSERT_TRUE((*sleeper)->pid().has_value());
  EXPECT_GT(*(*sleeper)->pid(), 0u);
  (*sleeper)->kill();
  // A child ended by a signal reports 128 plus the signal's number, here 128 + 9 = 137.
  EXPECT_EQ((*sleeper)->wait().value(), 128u + SIGKILL);
}

// What the child started goes with it, as what runs on a terminal goes when
// the terminal is closed: in its group, in a session of its own, and
// deaf to the hang-up and to SIGTERM.
TEST(PtySpawn, KillEndsWhatTheChildStartedToo) {
  // The empty trap makes the shell ignore both signals, and an ignored signal stays ignored across
  // exec, so the sleeps inherit it.
  auto shell = start_sh("trap '' HUP TERM; sleep 300 & setsid sleep 301 & sleep 302");
  ASSERT_TRUE(shell);
  const auto leader = static_cast<pid_t>(shell->pid().value());
  std::vector<pid_t> started;
  // The shell needs a moment to start its three sleeps; a kill before that would test fewer
  // processes than intended.
  ASSERT_TRUE(testkit::eventually([&] {
    started = platform::process::descendants(leader);
    return started.size() == 3;
  }));
  shell->kill();
  EXPECT_EQ(shell->wait().value(), 128u + SIGKILL);
  for (const pid_t pid : started)
    EXPECT_TRUE(testkit::eventually([pid] { return testkit::process_ended(pid); })) << pid;
  // Ends what a failed expectation above would leave running for five minutes.
  for (const pid_t pid : started) ::kill(pid, SIGKILL);
}

TEST(PtySpawn, ThePtyIsTheControllingTerminal) {
  auto sleeper = spawn_in_pty("sleep", {"30"}, size(24, 80), std::nullopt, {});
  ASSERT_TRUE(sleeper.has_value());
  // The interrupt key reaches only a child whose terminal this is.
  ASSERT_TRUE((*sleeper)->write(bytes("\x03")).has_value());
  // The terminal turns the byte 0x03 into SIGINT for its foreground process group, so the code is
  // 128 + 2 = 130.
  EXPECT_EQ((*sleeper)->wait().value(), 128u + SIGINT);
}

// The bytes a line-mode terminal edits, turns into signals or swallows, and a
// line longer than its 4095-byte line buffer.
TEST(PtySpawn, ARawInputTerminalPassesEveryByteAsWritten) {
  // The literal is broken wherever the next letter is also a hex digit: `\x7f` directly followed
  // by `d` would be read as one longer escape.
  const std::string edited =
      "abc\x7f"
      "d \x15"
      "e\x17"
      "f|before\x03"
      "after|x\x04y|\x13\x11\x16\x1a\x1c\r|";
  const std::string input = edited + std::string(5000, 'z') + "\n";
  // The process id keeps test processes running side by side from writing the same file.
  const auto file =
      std::filesystem::temp_directory_path() / ("mox-raw-input-" + std::to_string(::getpid()));
  // `head` stops by count, as in raw mode no key can signal the end of input. The argument after
  // the script is the shell's `$0`, which passes the path without quoting it into the script.
  auto session = spawn_in_pty(
      "sh", {"-c", "head -c " + std::to_string(input.size()) + " > \"$0\"", file.string()},
      size(24, 80), std::nullopt, {}, InputMode::Raw);
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  ASSERT_TRUE((*session)->write(bytes(input)).has_value());
  // The file is complete only once the child has ended, so this comes before reading it.
  EXPECT_EQ((*session)->wait().value(), 0u);
  std::ifstream in(file, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(file);
  EXPECT_EQ(got, input);
}

TEST(PtySpawn, ProgramThatCannotStartFailsTheSpawn) {
  const std::string prefix = "failed to spawn a child under the pty: ";
  // A name that is nowhere on PATH, a path that does not exist, and a file that exists but is
  // normally not executable.
  for (const std::string program :
       {"mox-no-such-program", "/nonexistent/program", "/etc/hostname"}) {
    auto session = spawn_in_pty(program, {}, size(24, 80), std::nullopt, {});
    ASSERT_FALSE(session.has_value()) << program;
    EXPECT_TRUE(std::holds_alternative<TerminalError::Spawn>(session.error().kind));
    EXPECT_TRUE(session.error().to_string().starts_with(prefix)) << session.error().to_string();
  }
  auto bad_cwd = spawn_in_pty("true", {}, size(24, 80), "/nonexistent/folder", {});
  ASSERT_FALSE(bad_cwd.has_value());
  // Error 2 is ENOENT, what `chdir` gives for a missing folder. Only the end is compared, which
  // leaves open how the program's path begins.
  EXPECT_TRUE(bad_cwd.error().to_string().ends_with(
      "true\" in \"/nonexistent/folder\": No such file or directory (os error 2)"))
      << bad_cwd.error().to_string();
  // A name holding `=` cannot be passed on: `A=B=c` would be read back as `A` with the value
  // `B=c`.
  auto bad_env = spawn_in_pty("true", {}, size(24, 80), std::nullopt, {{"A=B", "c"}});
  ASSERT_FALSE(bad_env.has_value());
  EXPECT_TRUE(std::holds_alternative<TerminalError::Spawn>(bad_env.error().kind));
}

// The child shares our memory until exec, so our handlers, ignored signals and
// blocked signals must all be gone by the time the program starts.
TEST(PtySpawn, TheProgramStartsWithEverySignalAtItsDefault) {
  // The C library keeps this one for thread cancellation; we may be started with it ignored.
  constexpr int kLibrarySignal = 32;
  // Set by the raw call, because the C library's own `sigaction` refuses the signals it keeps for
  // itself.
  platform::raw_signal::Action ignored{};
  ignored.handler = SIG_IGN;
  platform::raw_signal::Action old_library{};
  ASSERT_EQ(platform::raw_signal::set_action(kLibrarySignal, ignored, &old_library), 0);
  // Three signals, one for each line checked below: SIGUSR2 is caught, SIGHUP ignored, SIGUSR1
  // blocked. Exec resets caught signals by itself but keeps ignored and blocked ones, so those two
  // depend on the child's own reset.
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  struct sigaction old_usr2 {};
  struct sigaction old_hup {};
  ASSERT_EQ(::sigaction(SIGUSR2, &handler, &old_usr2), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  // `cat` prints its own status, so the lines show the state the started program got.
  auto cat = spawn_in_pty("cat", {"/proc/self/status"}, size(24, 80), std::nullopt, {});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  platform::raw_signal::set_action(kLibrarySignal, old_library);
  // Checked only after our own signal state is back: a failed ASSERT returns at once and would
  // leave later tests with the changed state.
  ASSERT_TRUE(cat.has_value()) << cat.error().to_string();
  OutputCollector out;
  ASSERT_TRUE(reader::start_reader(**cat, out.sink()).has_value());
  EXPECT_EQ((*cat)->wait().value(), 0u);
  // The kernel prints this line after the other two, so they have arrived by then.
  ASSERT_TRUE(out.wait_for_text("SigCgt")) << out.text();
  for (const char* line :
       {"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000", "SigCgt:\t0000000000000000"})
    EXPECT_NE(out.text().find(line), std::string::npos) << line << " in " << out.text();
}

TEST(PtySpawn, BareNameInTheWorkingFolderIsNotStarted) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("mox-pty-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "mox-local-tool";
  // The temporary stream closes at the end of the statement; a file still open for writing cannot
  // be executed.
  std::ofstream(script) << "#!/bin/sh\necho local\n";
  // With the execute bit set, the refusal below is about the folder and not about the mode.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  // The folder the command is to run in holds a program of this name, but a bare name is looked up
  // on PATH alone.
  auto bare = spawn(Command{"mox-local-tool", {}, dir.string(), {}}, size(24, 80));
  EXPECT_FALSE(bare.has_value());

  // The same script by path starts through its "#!" line.
  auto by_path = spawn_in_pty(script.string(), {}, size(24, 80), std::nullopt, {});
  ASSERT_TRUE(by_path.has_value()) << by_path.error().to_string();
  OutputCollector out;
  ASSERT_TRUE(reader::start_reader(**by_path, out.sink()).has_value());
  EXPECT_TRUE(out.wait_for_text("local"));
  EXPECT_EQ((*by_path)->wait().value(), 0u);
  std::filesystem::remove_all(dir);
}

TEST(PtySpawn, ArgumentsWorkingFolderEnvironmentAndTerminal) {
  const std::string script =
      "printf '<%s|%s|%s|%s>' \"$MOX_T1\" \"$1\" \"$(pwd)\" \"$(stty size)\"; [ -t 0 ] && tty "
      ">/dev/null && printf TTY";
  // `zero` becomes the shell's `$0` and `a b` its `$1`. The spaces in the argument and in the
  // variable show that neither is split on the way.
  auto spawned =
      spawn_in_pty("sh", {"-c", script, "zero", "a b"}, size(24, 80), "/", {{"MOX_T1", "one two"}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().to_string();
  auto session = *spawned;
  OutputCollector out;
  ASSERT_TRUE(reader::start_reader(*session, out.sink()).has_value());
  // Printed last, so the part in angle brackets has arrived before it.
  EXPECT_TRUE(out.wait_for_text("TTY")) << out.text();
  EXPECT_NE(out.text().find("<one two|a b|/|24 80>"), std::string::npos) << out.text();
  EXPECT_EQ(session->wait().value(), 0u);
}

TEST(PtySpawn, ResizeReachesTheChild) {
  // `read` holds the shell back until the newline below, so `stty` runs only after the resize.
  auto session = start_sh("read line; stty size");
  ASSERT_TRUE(session);
  OutputCollector out;
  ASSERT_TRUE(reader::start_reader(*session, out.sink()).has_value());
  ASSERT_TRUE(session->resize(size(30, 100)).has_value());
  ASSERT_TRUE(session->write(bytes("\n")).has_value());
  EXPECT_TRUE(out.wait_for_text("30 100")) << out.text();
  EXPECT_EQ(session->wait().value(), 0u);
}

TEST(PtyWriter, InputTheEndedChildNeverTakesFailsInsteadOfWaiting) {
  // The child ends after 0.3 seconds without reading, while the write below is still waiting for
  // room.
  auto sleeper = spawn_in_pty("sleep", {"0.3"}, size(24, 80), std::nullopt, {});
  ASSERT_TRUE(sleeper.has_value());
  // Far more lines than the terminal holds for a child that reads nothing.
  // Shared, so that a writer that never returns cannot outlive its promise.
  auto written = std::make_shared<std::promise<bool>>();
  auto result = written->get_future();
  // Detached, since joining a write that never returns would hang the test instead of failing it
  // at the time limit below.
  std::thread([session = *sleeper, written] {
    std::string lines;
    while (lines.size() < (1 << 20)) lines += std::string(99, 'k') + "\n";
    written->set_value(session->write(bytes(lines)).has_value());
  }).detach();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ((*sleeper)->wait().value(), 0u);
}

TEST(PtyReader, SecondReaderIsRefused) {
  auto session = start_sh("exit 0");
  ASSERT_TRUE(session);
  ASSERT_TRUE(reader::start_reader(*session, [](std::span<const std::uint8_t>) {}).has_value());
  bool called = false;
  auto second =
      reader::start_reader(*session, [&](std::span<const std::uint8_t>) { called = true; });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "the surface reader was already taken");
  EXPECT_FALSE(called);
  (void)session->wait();  // reaped only: how it ended is not this test's
}

TEST(PtyReader, OutputWrittenJustBeforeExitIsKept) {
  // `exit 7` runs after the pipeline, so the shell ends only when all 200000 bytes are written.
  // They hold no newline, which the terminal would turn into two bytes.
  auto session = start_sh("head -c 200000 /dev/zero | tr '\\0' x; exit 7");
  ASSERT_TRUE(session);
  OutputCollector out;
  auto handle = reader::start_reader(*session, out.sink());
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(session->wait().value(), 7u);
  // The child has ended, but the reader may still be taking what the terminal holds; the text is
  // compared only when it is through.
  ASSERT_TRUE(handle->wait_finished(10s));
  EXPECT_EQ(out.text(), std::string(200000, 'x'));
  EXPECT_EQ(handle->bytes_read(), 200000u);
}

TEST(PtyReader, ChildAskingForTheCursorGetsAnAnswer) {
  // Raw mode lets `head` take the answer without a newline, and without echo the answer shows only
  // as hex. Its six bytes are ESC [ 1 ; 1 R, which `od` prints as `1b 5b 31 3b 31 52`.
  auto session = start_sh("stty raw -echo; printf '\\033[6n'; head -c 6 | od -An -tx1");
  ASSERT_TRUE(session);
  OutputCollector out;
  auto handle = reader::start_reader(*session, out.sink());
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(out.wait_for_text("1b 5b 31 3b 31 52")) << out.text();
  EXPECT_EQ(session->wait().value(), 0u);
  ASSERT_TRUE(handle->wait_finished(10s));
  EXPECT_EQ(handle->cpr_count(), 1u);
  // The query itself stays in the output.
  EXPECT_NE(out.text().find("\x1b[6n"), std::string::npos);
}

}  // namespace
}  // namespace mox::term::pty
