/*
 * Checks how the info record of a folder is written, read back and updated, mostly by comparing
 * the exact bytes of info.json. The fixture gives each test its own temporary folder; a test
 * writes a record there with write_info or put, changes it through the setters or update_info, and
 * then looks at both the raw text and the parsed value. The last tests bring in other processes:
 * this binary starts itself again with one test selected, so that two processes update one record
 * at once, and a sleeping child is started while the lock is held.
 */
#include "mox/store/info.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "mox/platform/child.hpp"
#include "mox/platform/env.hpp"

// Handed unchanged to the sleeping child; spawn_self builds its own environment instead.
extern char** environ;

namespace mox::store::info {
namespace {

namespace fs = std::filesystem;
using platform::IoErrorKind;

// Carries the record's folder to the child process. In an ordinary run it is unset, and the
// child's test skips itself.
constexpr const char* kChildFolderVar = "MOX_INFO_TEST_CHILD_FOLDER";
// Parent and child both count from 1 up to this number, so it is also the final value that each
// one's field must show.
constexpr int kUpdatesPerProcess = 200;

// Binary mode keeps the bytes as they are on disk, so comparisons are exact. A missing file reads
// as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces the whole file directly, without the lock or the record's writer, so that tests can
// plant malformed content.
void put(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Starts this test binary again with one test selected and extra variables.
platform::Child spawn_self(const std::string& filter, const platform::env::Pairs& extra) {
  // In the new process, up to the exec, /proc/self/exe still names this test binary, so no path
  // has to be known.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn call has returned. The same holds for env_strings and envp below.
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn finds the end of both arrays by a null pointer, not by a length.
  argv.push_back(nullptr);
  auto env_strings =
      platform::env::to_strings(platform::env::with_overrides(platform::env::snapshot(), extra));
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  auto child = platform::Child::adopt(pid);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

class InfoRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array,
    // and dir_ may take the name only after the call.
    char tmpl[] = "/tmp/mox-info-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed ASSERT leaves only this helper; the calling test goes on, with the failure recorded.
  void write_fresh() {
    ASSERT_TRUE(write_info(dir_, InfoJson::create("a-psyche", "epoch-ms:5", 42, "s1", "psyche")));
  }
  std::string text() const { return slurp(dir_ / "info.json"); }

  fs::path dir_;
};

// The exact bytes that write_fresh must produce. The setter test builds its expected texts from it
// too, so the values here and in write_fresh have to change together.
constexpr std::string_view kFresh =
    R"({"id":"a-psyche","started":"epoch-ms:5","pid":42,"session_id":"s1","state":"psyche"})";

TEST_F(InfoRecord, FreshRecordIsCompactWithTheFiveKeys) {
  write_fresh();
  EXPECT_EQ(text(), kFresh);
  auto back = read_info(dir_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, InfoJson::create("a-psyche", "epoch-ms:5", 42, "s1", "psyche"));
}

// Sets every optional field, so the expected text fixes the order of the keys. The numbers sit at
// the limits of their types: 18446744073709551615 is 2^64-1 and 4294967295 is 2^32-1.
TEST_F(InfoRecord, EveryFieldInOrderAndBack) {
  InfoJson full = InfoJson::create("i", "s", 1, "sid", "st");
  full.parent_pid = 2;
  full.cwd = "/w \"q\"";
  full.status = "online";
  full.last_active_ms = 18446744073709551615ULL;
  // An empty string is still a value: it is written as "driven_by":"" and not left out like an
  // unset field.
  full.driven_by = "";
  full.viewer_count = 4294967295u;
  full.rest_state = "dormant";
  full.dormant_since_ms = 7;
  full.auto_suspend_after_ms = 8;
  full.resources = "r";
  full.home_subnet = "h";
  full.adapter = "ad";
  full.psyche_host_error = PsycheHostError{"boom\n", "t", 3};
  full.controllable = false;
  full.input_backpressure = true;
  const std::string expected =
      R"({"id":"i","started":"s","pid":1,"session_id":"sid","state":"st","parent_pid":2,"cwd":"/w \"q\"",)"
      R"("status":"online","last_active_ms":18446744073709551615,"driven_by":"","viewer_count":4294967295,)"
      R"("rest_state":"dormant","dormant_since_ms":7,"auto_suspend_after_ms":8,"resources":"r",)"
      R"("home_subnet":"h","adapter":"ad","psyche_host_error":{"reason":"boom\n","ts":"t","attempts":3},)"
      R"("controllable":false,"input_backpressure":true})";
  EXPECT_EQ(to_text(full), expected);
  EXPECT_EQ(from_text(expected), full);
  // Any order and white space read the same.
  EXPECT_EQ(from_text(" {\n \"state\" : \"st\", "
                      "\"session_id\":\"sid\",\"pid\":1,\"started\":\"s\",\"id\":\"i\"} \n"),
            InfoJson::create("i", "s", 1, "sid", "st"));
}

TEST_F(InfoRecord, SettersChangeOnlyTheirField) {
  write_fresh();
  // Without its closing brace, the fresh text can be continued by each tail, which brings its own:
  // ..."state":"psyche" plus ,"status":"online"} gives the whole record.
  const std::string base(kFresh.substr(0, kFresh.size() - 1));
  struct Step {
    std::function<platform::IoResult<>()> apply;
    std::string tail;  // what follows the five keys afterwards
  };
  // The steps run in order on one record, so each tail also holds what earlier steps left behind.
  // A viewer count of 0, a backpressure of false and a nullopt remove their key. Keys keep a fixed
  // order whatever the order of the calls: last_active_ms is set after rest_state but appears
  // before it.
  const Step steps[] = {
      {[&] { return set_status(dir_, "online"); }, R"(,"status":"online"})"},
      {[&] { return set_viewer_count(dir_, 3); }, R"(,"status":"online","viewer_count":3})"},
      {[&] { return set_viewer_count(dir_, 0); }, R"(,"status":"online"})"},
      {[&] { return set_input_backpressure(dir_, true); },
       R"(,"status":"online","input_backpressure":true})"},
      {[&] { return set_input_backpressure(dir_, false); }, R"(,"status":"online"})"},
      {[&] { return set_driven_by(dir_, "brain-2"); },
       R"(,"status":"online","driven_by":"brain-2"})"},
      {[&] { return set_driven_by(dir_, std::nullopt); }, R"(,"status":"online"})"},
      {[&] { return set_rest_state(dir_, "dormant", 99); },
       R"(,"status":"online","rest_state":"dormant","dormant_since_ms":99})"},
      {[&] { return set_rest_state(dir_, "active", std::nullopt); },
       R"(,"status":"online","rest_state":"active"})"},
      {[&] { return set_last_active(dir_, 1234); },
       R"(,"status":"online","last_active_ms":1234,"rest_state":"active"})"},
      {[&] { return set_status(dir_, "offline"); },
       R"(,"status":"offline","last_active_ms":1234,"rest_state":"active"})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tail);
    ASSERT_TRUE(step.apply());
    EXPECT_EQ(text(), base + step.tail);
  }
  // The lock file stays in the folder after the updates are done.
  EXPECT_TRUE(fs::exists(dir_ / ".info.lock"));
}

// A pid given as text is written back in quotes by later updates. Text made of digits is not
// turned into a number either: "12" stays the string "12".
TEST_F(InfoRecord, TextPidKeepsItsForm) {
  put(dir_ / "info.json", R"({"id":"a","started":"s","pid":"abc","session_id":"x","state":"y"})");
  ASSERT_TRUE(set_status(dir_, "online"));
  ASSERT_TRUE(set_last_active(dir_, 5));
  EXPECT_EQ(
      text(),
      R"({"id":"a","started":"s","pid":"abc","session_id":"x","state":"y","status":"online","last_active_ms":5})");
  put(dir_ / "info.json", R"({"id":"a","started":"s","pid":"12","session_id":"x","state":"y"})");
  EXPECT_EQ(read_info(dir_)->pid, PidValue{std::string("12")});
}

TEST_F(InfoRecord, UnreadableRecordsAreNotUpdated) {
  const std::string five = R"("id":"a","started":"s","session_id":"x","state":"y")";
  // Each row fails for one reason, such as a pid outside 0 to 4294967295, a required key left out,
  // or trailing bytes. Repeated keys are refused at any depth, even inside unknown keys. The array
  // row gives the fields by position: five values, twelve nulls, then the host error with its
  // reason doubled.
  const std::string rows[] = {
      "{" + five + R"(,"pid":-1})",
      "{" + five + R"(,"pid":4294967296})",
      "{" + five + R"(,"pid":1.5})",
      "{" + five + R"(,"pid":null})",
      "{" + five + R"(,"pid":true})",
      "{" + five + R"(,"pid":[1]})",
      R"({"id":"a","pid":1,"session_id":"x","state":"y"})",
      "{" + five + R"(,"pid":1,"status":"a","status":"b"})",
      "{" + five + R"(,"pid":1,"zz":1,"zz":2})",
      "{" + five + R"(,"pid":1,"extra":{"x":[{"y":1,"y":1}]}})",
      "{" + five + R"(,"pid":1,"psyche_host_error":{"reason":"r","ts":"t"}})",
      "{" + five + R"(,"pid":1,"psyche_host_error":{"reason":"r","ts":"t","attempts":1,"ts":"u"}})",
      R"(["a","s",1,"x","y",null,null,null,null,null,null,null,null,null,null,null,null,)"
      R"({"reason":"r","reason":"q","ts":"t","attempts":1}])",
      "{" + five + R"(,"pid":1,"last_active_ms":1.0})",
      "{" + five + R"(,"pid":1,"viewer_count":4294967296})",
      "{" + five + R"(,"pid":1,"controllable":"yes"})",
      "{" + five + R"(,"pid":1} x)",
      "{" + five + R"(,"pid":1})" + "\xff",
      "",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    put(dir_ / "info.json", row);
    EXPECT_EQ(read_info(dir_), std::nullopt);
    auto result = set_status(dir_, "online");
    ASSERT_FALSE(result);
    // The file exists here, yet the setter answers NotFound: an unreadable record is reported just
    // like an absent one.
    EXPECT_EQ(result.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(result.error().message, "info.json absent or unreadable");
    // The refused update must leave the bad content byte for byte, so nothing is lost by trying.
    EXPECT_EQ(text(), row);
  }
  EXPECT_EQ(from_text("{" + five + R"(,"pid":-1})").error().message,
            "data did not match any variant of untagged enum PidValue");
}

TEST_F(InfoRecord, UnknownKeysAndNullsAreDroppedAtTheNextUpdate) {
  put(dir_ / "info.json",
      R"({"extra":{"x":[1]},"id":"a","started":"s","pid":7,"session_id":"x","state":"y","cwd":null})");
  auto info = read_info(dir_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cwd, std::nullopt);
  // Reading alone does not rewrite the file. The unknown key goes only when an update parses the
  // record and writes it out again, and the null cwd goes with it.
  EXPECT_NE(text().find("extra"), std::string::npos);
  ASSERT_TRUE(set_last_active(dir_, 1));
  EXPECT_EQ(text(),
            R"({"id":"a","started":"s","pid":7,"session_id":"x","state":"y","last_active_ms":1})");
}

TEST_F(InfoRecord, MissingRecordOrFolder) {
  auto absent = set_viewer_count(dir_, 1);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "info.json absent or unreadable");
  // The lock file is made before the record is looked for, so it appears even though the update
  // fails. A setter does not create the record itself.
  EXPECT_TRUE(fs::exists(dir_ / ".info.lock"));
  EXPECT_FALSE(fs::exists(dir_ / "info.json"));

  auto no_folder = set_viewer_count(dir_ / "gone", 1);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, IoErrorKind::NotFound);
  // Neither a setter nor write_info creates the folder; both report NotFound.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));

  auto write = write_info(dir_ / "gone", InfoJson::create("a", "s", 1, "x", "y"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, IoErrorKind::NotFound);
}

// The other half of TwoProcessesLoseNoUpdate; does nothing unless started by it.
TEST(InfoChildProcess, UpdatesLastActive) {
  auto folder = platform::env::get(kChildFolderVar);
  if (!folder) GTEST_SKIP() << "runs only as the child of TwoProcessesLoseNoUpdate";
  // Changes only last_active_ms, while the parent changes only viewer_count, so any loss shows up
  // as an old value in one of the two.
  for (int i = 1; i <= kUpdatesPerProcess; ++i) ASSERT_TRUE(set_last_active(*folder, i));
}

// Every setter reads the whole record, changes one field and writes it all back. Without a lock
// across those steps, one process could write back the other's older value.
TEST_F(InfoRecord, TwoProcessesLoseNoUpdate) {
  write_fresh();
  platform::Child child =
      spawn_self("InfoChildProcess.UpdatesLastActive", {{kChildFolderVar, dir_.string()}});
  for (int i = 1; i <= kUpdatesPerProcess; ++i) {
    ASSERT_TRUE(set_viewer_count(dir_, i));
    ASSERT_TRUE(read_info(dir_)) << "readers never meet a partial record";
  }
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code_or_signal(), 0);
  auto info = read_info(dir_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->viewer_count, kUpdatesPerProcess);
  // The child exits with 0 even when it skips, so this value of 200 is what proves that it really
  // did its updates.
  EXPECT_EQ(info->last_active_ms, kUpdatesPerProcess);
}

TEST_F(InfoRecord, ChildStartedUnderTheLockDoesNotHoldIt) {
  write_fresh();
  std::optional<platform::Child> sleeper;
  // The callback runs while the lock is held, so the child is started at the moment when it could
  // inherit the descriptor.
  ASSERT_TRUE(update_info(dir_, [&](InfoJson& info) {
    // A long-lived child would keep an inherited lock descriptor, and so the lock.
    pid_t pid = 0;
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      sleeper = platform::Child::adopt(pid).value();
    }
    info.status = "online";
  }));
  ASSERT_TRUE(sleeper);
  // Runs on its own thread, so a blocked update cannot hang the test. The wait of 5 seconds is
  // well below the child's 30, so the child's own exit cannot free the lock in time and hide a
  // failure.
  auto later = std::async(std::launch::async, [&] { return set_status(dir_, "offline"); });
  const bool finished = later.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Killed before later.get(): if the child did hold the lock, its end lets the waiting update
  // finish, and the test fails instead of blocking.
  ASSERT_TRUE(sleeper->kill());
  ASSERT_TRUE(sleeper->wait());
  EXPECT_TRUE(finished) << "the child kept the perch lock";
  EXPECT_TRUE(later.get());
  EXPECT_EQ(read_info(dir_)->status, "offline");
}

}  // namespace
}  // namespace mox::store::info
