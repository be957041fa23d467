/*
 * Starts a psyche role as a real child process and checks what it was given and what record it
 * leaves. The manifest's command runs a small shell script that writes its arguments into the
 * perch, where the tests read them back. The failure tests pin down the order of the steps: the
 * perch is made, the role is started, and only then is "info.json" written.
 */
#include "mox/live/psyche.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live_test_support.hpp"
#include "mox/store/info.hpp"
#include "mox/testkit/wait.hpp"
#include "psyche_steps.hpp"
#include "runtime_test_support.hpp"

namespace mox::live::psyche {
namespace fs = std::filesystem;
using runtime::runner::TemplateVars;
namespace {

using test_support::read_file;
using test_support::write_file;

// The role writes down what it was given, one file per argument.
constexpr std::string_view kRecorder =
    "printf '%s' \"$#\" > \"$1/argc\"\n"
    "printf '%s' \"$2\" > \"$1/id\"\n"
    "printf '%s' \"$3\" > \"$1/prompt\"\n"
    "printf '%s' \"$4\" > \"$1/session\"\n";

class PsycheTest : public test_support::LiveTest {
 protected:
  // The script must be on disk before a test starts the role, as the command only names its path.
  PsycheTest() { write_file(script(), kRecorder); }

  fs::path script() const { return drops() / "recorder.sh"; }
  fs::path perch() const { return home().owlery_dir() / "umbra" / "nested" / "umbra-psyche"; }

  // The caller's id is plain "umbra". The start has to replace it with the psyche's id and add
  // {psyche_dir} and {psyche_prompt}, which are not set here.
  TemplateVars vars() const {
    return {{"id", "umbra"}, {"script", script().string()}, {"session_id", "s-1"}};
  }

  // Waits for the started role and gives back its handle.
  PsycheHandle started(PsycheResult<StartedPsyche> result) {
    // The script's files are complete only after the child has ended, so the wait comes before any
    // look at them. A failed start gives an empty handle after the failure is recorded.
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    if (!result) return {};
    auto status = result->child.wait();
    EXPECT_TRUE(status && status->code == 0);
    return result->handle;
  }

  // The order of the words has to match the recorder's: $1 is the perch, $2 the id, $3 the prompt,
  // $4 the session.
  runtime::runner::AdapterRuntime runtime_ = test_support::runtime_with(
      "[session.psyche_init]\ncommand = 'sh {script} {psyche_dir} {id} {psyche_prompt} "
      "{session_id}'\n");
};

TEST_F(PsycheTest, TheRoleSeesThePsycheIdItsPerchAndTheWholePromptAsOneWord) {
  const TemplateVars caller = vars();
  const PsycheHandle handle =
      started(start_psyche(runtime_, home(), kInitRole, "umbra", caller, "pulse", "epoch-ms:1700"));
  EXPECT_EQ(handle.id, "umbra-psyche");
  EXPECT_EQ(handle.perch, perch());
  // The prompt has blanks and line ends in it. If it were split like shell text, the count would
  // be above 4.
  EXPECT_EQ(read_file(perch() / "argc"), "4");
  EXPECT_EQ(read_file(perch() / "id"), "umbra-psyche");
  EXPECT_EQ(read_file(perch() / "prompt"),
            "PSYCHE REVIVAL\ntime: epoch-ms:1700\nincoming event:\npulse\n");
  // The start must work on its own copy: the caller's "id" is still "umbra" although the role saw
  // "umbra-psyche".
  EXPECT_EQ(caller, vars());

  EXPECT_EQ(read_file(perch() / "info.json"),
            fmt::format(R"({{"id":"umbra-psyche","started":"epoch-ms:1700","pid":{},)"
                        R"("session_id":"s-1","state":"psyche"}})",
                        handle.pid));
}

TEST_F(PsycheTest, ARevivalReplacesTheWholeRecordWithoutTheLock) {
  fs::create_directories(perch());
  // An older record with values in the fields that a new one leaves unset. If the revival merged
  // instead of replacing, "online" and 5 would survive and the comparison below would fail.
  auto online = store::info::InfoJson::create("umbra-psyche", "old", 1, "s-0", "psyche");
  online.status = "online";
  online.last_active_ms = 5;
  ASSERT_TRUE(store::info::write_info(perch(), online));

  auto handle = psyche_init(runtime_, home(), "umbra", vars(), std::nullopt, "t");
  ASSERT_TRUE(handle) << handle.error().to_string();
  auto record = store::info::read_info(perch());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record,
            store::info::InfoJson::create("umbra-psyche", "t", handle->pid, "s-1", "psyche"));
  EXPECT_FALSE(fs::exists(perch() / ".info.lock"));
}

TEST_F(PsycheTest, FailuresSayWhatFailedFirst) {
  TemplateVars without_session = vars();
  without_session.erase("session_id");
  const auto no_role = test_support::runtime_with("");

  auto missing_key = psyche_init(runtime_, home(), "umbra", without_session, std::nullopt, "t");
  ASSERT_FALSE(missing_key);
  EXPECT_TRUE(std::holds_alternative<PsycheError::Spawn>(missing_key.error().kind));
  EXPECT_EQ(missing_key.error().to_string(),
            "psyche spawn failed: no value for substitution key {session_id} in command: sh "
            "{script} {psyche_dir} {id} {psyche_prompt} {session_id}");
  // The perch is made before the command is filled in, so it stays behind after this failure. The
  // record needs the child's pid, so there is none.
  EXPECT_TRUE(fs::is_directory(perch()));
  EXPECT_FALSE(fs::exists(perch() / "info.json"));

  auto undeclared = psyche_init(no_role, home(), "umbra", vars(), std::nullopt, "t");
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().to_string(),
            "psyche spawn failed: manifest declares no [session.psyche_init] role");
}

TEST_F(PsycheTest, APerchThatCannotBeMadeOrWrittenIsAPerchBindError) {
  // A plain file stands where a parent folder of the perch is needed, so making the perch fails
  // before there is anything to start.
  write_file(home().owlery_dir() / "umbra", "a file where the perch goes");
  auto blocked = psyche_init(runtime_, home(), "umbra", vars(), std::nullopt, "t");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(std::holds_alternative<PsycheError::PerchBind>(blocked.error().kind));
  EXPECT_TRUE(blocked.error().to_string().starts_with("binding the psyche perch failed: "))
      << blocked.error().to_string();
  EXPECT_FALSE(fs::exists(drops() / "argc"));

  fs::remove(home().owlery_dir() / "umbra");
  // The record's path is taken by a folder that is not empty, so no file can replace it. The perch
  // itself is fine, and the failure comes only after the role was started.
  fs::create_directories(perch() / "info.json" / "occupied");
  auto unwritable = start_psyche(runtime_, home(), kInitRole, "umbra", vars(), "x", "t");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(std::holds_alternative<PsycheError::PerchBind>(unwritable.error().kind));
  // The role was started all the same, and runs to its end.
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(perch() / "session"); }));
}

}  // namespace
}  // namespace mox::live::psyche
