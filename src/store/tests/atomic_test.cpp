/*
 * Exercises atomic file replacement and its retry loop on a real folder, swapping the rename or
 * the sleep through Ops where failures and pauses must be controlled. The fixture makes a fresh
 * folder for each test, and scripted() builds an Ops that fails in a given order while recording
 * into the fixture's members. Many tests compare the folder listing as well as the content, which
 * reveals leftover temporary files. Others use real processes and threads: a child that has
 * already ended, a writer killed in its loop, and several writers at once.
 */
#include "mox/store/atomic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace mox::store::atomic {
namespace fs = std::filesystem;
using platform::IoError;
using platform::IoResult;
namespace {

using std::chrono::milliseconds;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so an empty result does not prove that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Folder iteration has no fixed order; the set makes two listings comparable.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mox-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ / "state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A rename that fails with `errors` in turn, then renames for real; it
  // records the pauses and what the temporary file held.
  Ops scripted(std::vector<IoError> errors) {
    Ops ops;
    // The lambdas capture the fixture, so the returned Ops must not be used after the test has
    // ended.
    ops.rename = [this, errors = std::move(errors)](const fs::path& from,
                                                    const fs::path& to) -> IoResult<> {
      // Name and content are recorded before the outcome is decided, because after a successful
      // rename nothing is left under the temporary name.
      temp_names_.push_back(from);
      temp_contents_.push_back(slurp(from));
      // renames_ is both the index of the next error and the count of attempts. With three errors,
      // attempts one to three take indices 0 to 2, and the fourth renames for real and leaves the
      // count at 4.
      if (renames_ < errors.size()) return std::unexpected(errors[renames_++]);
      ++renames_;
      return rename_once(from, to);
    };
    ops.sleep = [this](milliseconds pause) { pauses_.push_back(pause); };
    return ops;
  }

  fs::path dir_;
  fs::path target_;
  std::size_t renames_ = 0;
  std::vector<milliseconds> pauses_;
  std::vector<fs::path> temp_names_;
  std::vector<std::string> temp_contents_;
};

TEST_F(AtomicWrite, ReplacesTheTargetThroughASyncedTemporaryBesideIt) {
  ASSERT_TRUE(write_atomic(target_, "old"));
  // An empty script lets the first rename through, so this Ops only records. The write before it
  // makes this one a replacement and not a creation.
  ASSERT_TRUE(write_atomic(target_, "new content", scripted({})));
  EXPECT_EQ(slurp(target_), "new content");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});

  ASSERT_EQ(temp_names_.size(), 1u);
  const fs::path temp = temp_names_[0];
  EXPECT_EQ(temp.parent_path(), dir_);
  EXPECT_TRUE(temp.filename().string().starts_with("state.json."));
  EXPECT_TRUE(temp.filename().string().ends_with(".tmp"));
  EXPECT_EQ(temp_contents_[0], "new content");

  ASSERT_TRUE(write_atomic(target_, ""));
  EXPECT_EQ(slurp(target_), "");
}

TEST_F(AtomicWrite, MissingFolderFailsWithNotFoundAndCreatesNothing) {
  // The write does not create missing parent folders; the target's folder has to exist already.
  auto result = write_atomic(dir_ / "absent" / "state.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, platform::IoErrorKind::NotFound);
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(AtomicWrite, TransientRenameFailuresAreRetriedWithGrowingPauses) {
  // EACCES and EBUSY both count as passing trouble. Three failures cost three pauses, each 2 ms
  // longer than the one before.
  const IoError denied = IoError::from_errno(EACCES);
  ASSERT_TRUE(write_atomic(target_, "x", scripted({denied, IoError::from_errno(EBUSY), denied})));
  EXPECT_EQ(renames_, 4u);
  EXPECT_EQ(pauses_,
            (std::vector<milliseconds>{milliseconds(2), milliseconds(4), milliseconds(6)}));
  EXPECT_EQ(slurp(target_), "x");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
}

TEST_F(AtomicWrite, PersistentTransientFailureGivesUpAfterTenAttempts) {
  ASSERT_TRUE(write_atomic(target_, "old"));
  // Twenty errors are more than the ten attempts allowed, so the real rename is never reached and
  // the old content must survive.
  auto result =
      write_atomic(target_, "new", scripted(std::vector<IoError>(20, IoError::from_errno(EACCES))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, platform::IoErrorKind::PermissionDenied);
  EXPECT_EQ(result.error().message, "Permission denied (os error 13)");
  EXPECT_EQ(renames_, 10u);
  milliseconds total{0};
  for (auto pause : pauses_) total += pause;
  // Ten attempts have nine pauses between them, and none follows the last: 2 + 4 + ... + 18 = 90
  // ms.
  EXPECT_EQ(pauses_.size(), 9u);
  EXPECT_EQ(total, milliseconds(90));
  EXPECT_EQ(slurp(target_), "old");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
}

TEST_F(AtomicWrite, FinalRenameFailureIsNotRetried) {
  for (int code : {ENOENT, EPERM, EXDEV, EISDIR}) {
    SCOPED_TRACE(code);
    // All codes share one fixture, so the count must go back to 0. Left at 1, it would already be
    // past the end of the next one-error script and the rename would succeed.
    renames_ = 0;
    pauses_.clear();
    auto result = write_atomic(target_, "x", scripted({IoError::from_errno(code)}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, platform::IoError::from_errno(code).message);
    EXPECT_EQ(renames_, 1u);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(names_in(dir_).empty()) << "the temporary file is removed";
  }
}

TEST(AtomicRetry, JudgesErrorsWithoutAnOsCodeByKind) {
  const IoError denied{platform::IoErrorKind::PermissionDenied, "denied"};
  const IoError other{platform::IoErrorKind::Other, "other"};
  EXPECT_TRUE(is_transient(denied));
  EXPECT_FALSE(is_transient(other));
  // With an OS code the code decides, not the kind: EPERM is permission denied but final.
  EXPECT_FALSE(is_transient(IoError::from_errno(EPERM)));

  int calls = 0;
  std::vector<milliseconds> pauses;
  auto record = [&](milliseconds pause) { pauses.push_back(pause); };
  // Two failures and then a value: the third call returns 7, which ends the loop well before the
  // limit of ten.
  auto value = retry(
      10,
      [&]() -> IoResult<int> {
        if (++calls < 3) return std::unexpected(denied);
        return 7;
      },
      record);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(calls, 3);

  calls = 0;
  // An error that is not transient comes back unchanged after a single call, despite the nine
  // attempts left.
  auto failed = retry(
      10,
      [&]() -> IoResult<int> {
        ++calls;
        return std::unexpected(other);
      },
      record);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "other");
  EXPECT_EQ(calls, 1);
}

// The pause is 2 ms times the attempt number, up to the cap: attempt 25 gives exactly 50, while
// attempt 30 would give 60 and is cut to 50.
TEST(AtomicRetry, BackoffIsCappedAtFiftyMilliseconds) {
  EXPECT_EQ(backoff(1), milliseconds(2));
  EXPECT_EQ(backoff(9), milliseconds(18));
  EXPECT_EQ(backoff(25), milliseconds(50));
  EXPECT_EQ(backoff(30), milliseconds(50));
}

TEST_F(AtomicWrite, SecretsAreOwnerOnly) {
  ASSERT_TRUE(write_secret_atomic(target_, "seed"));
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(target_), "seed");
}

TEST_F(AtomicWrite, ASecretsTemporaryIsOwnerOnlyWhenItHasAName) {
  Ops ops;
  unsigned temp_mode = 0;
  ops.rename = [&](const fs::path& from, const fs::path& to) {
    struct stat st {};
    // Looks at the mode just before the rename, since the final file alone would not show a
    // temporary that was readable by others for a while. If stat fails, temp_mode stays 0 and the
    // check below fails.
    if (::stat(from.c_str(), &st) == 0) temp_mode = st.st_mode & 0777;
    return rename_once(from, to);
  };
  ASSERT_TRUE(write_secret_atomic(target_, "seed", ops));
  EXPECT_EQ(temp_mode, 0600u);
}

// The pid of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  // _exit leaves at once, without running exit handlers or flushing stdio buffers copied from the
  // test process.
  if (child == 0) ::_exit(0);
  // Reaping matters: an ended child that nobody has waited for still holds its pid and can pass
  // for a running process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(AtomicWrite, TheNextWriteRemovesTemporariesOfWritersThatAreGone) {
  // Only the first name meets all the conditions for removal: this target's name, a plain number
  // as pid, and a process that is gone. Each of the other three misses one of them and must stay.
  const pid_t gone = gone_pid();
  const std::string orphan = fmt::format("state.json.{}-3.tmp", gone);
  // The parent process serves as a live writer that is not the test itself.
  const std::string of_a_live_writer = fmt::format("state.json.{}-3.tmp", ::getppid());
  const std::string of_another_target = fmt::format("other.json.{}-3.tmp", gone);
  const std::string not_a_temporary = fmt::format("state.json.x{}-3.tmp", gone);
  for (const auto& name : {orphan, of_a_live_writer, of_another_target, not_a_temporary})
    std::ofstream(dir_ / name) << "stale seed";
  ASSERT_TRUE(write_atomic(target_, "new"));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"state.json", of_a_live_writer,
                                                   of_another_target, not_a_temporary}));
}

// A child replaces one record in a tight loop and is killed at random points:
// the record is always one whole content, and whatever a kill left behind is
// gone once the next write has run.
TEST_F(AtomicWrite, AWriterKilledAnywhereLeavesOldOrNewAndNothingPastTheNextWrite) {
  // The two contents differ in letter and length, so a cut or mixed file equals neither.
  const std::string first(3000, 'a');
  const std::string second(7000, 'b');
  ASSERT_TRUE(write_atomic(target_, first));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes until it is killed; the parent judges what it left.
      for (bool flip = false;; flip = !flip) (void)write_atomic(target_, flip ? first : second);
    }
    // A random wait of up to 3 ms lets the kill land at different stages of a write, or before the
    // first one.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // The child has to be reaped before the next write, which judges leftovers by whether their
    // writer's pid is gone.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string seen = slurp(target_);
    EXPECT_TRUE(seen == first || seen == second) << seen.size() << " bytes";
    // Puts the record back to a known content and clears what the killed child may have left.
    ASSERT_TRUE(write_atomic(target_, first));
    ASSERT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
  }
}

// Unserialised writers no longer share one temporary file, so the target
// always holds one writer's whole content.
TEST_F(AtomicWrite, ConcurrentWritersNeverMixTheirContent) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 20;
  // One letter and one length for each writer, from 4096 to 7096 bytes, so any mixture is
  // recognisable.
  std::vector<std::string> contents;
  for (int w = 0; w < kWriters; ++w)
    contents.push_back(std::string(4096 + w * 1000, static_cast<char>('a' + w)));
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop goes on changing it; the rest may be captured by reference, as
    // the threads are joined before those variables go away.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (!write_atomic(target_, contents[w])) failed = true;
        // Another writer may have replaced the target in the meantime, so any of the whole
        // contents is accepted here, not just this thread's own.
        const std::string seen = slurp(target_);
        if (std::find(contents.begin(), contents.end(), seen) == contents.end()) failed = true;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
}

}  // namespace
}  // namespace mox::store::atomic
