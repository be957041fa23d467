/*
 * Covers how a perch's name decides its kind, parent and folder, and how its info.json and a
 * process id decide whether it is alive. Liveness leans towards alive: a missing or malformed
 * record does not count as dead. A status string outranks the pid, and is_agent_alive falls back
 * to the pid it is given when the perch has no record. The fixture supplies a scratch folder and
 * writes the records.
 */
#include "mox/store/perch.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mox/platform/child.hpp"
#include "mox/testkit/wait.hpp"
#include "perch_places.hpp"

// POSIX leaves it to the program to declare this; posix_spawn below hands it to the child.
extern char** environ;

namespace mox::store::perch {
namespace {

namespace fs = std::filesystem;

TEST(PerchNames, Classification) {
  struct Row {
    const char* name;
    PerchKind kind;
    std::optional<std::string> parent;
  };
  // A suffix needs a non-empty parent before it, so -psyche and -w3 are Top. A worker ends in a
  // lowercase w and at least one digit with nothing after, which rules out agent-w, agent-W3 and
  // agent-w3a. Only the last suffix is cut: a-w-w1 belongs to a-w.
  const Row rows[] = {
      {"agent", PerchKind::Top, std::nullopt},    {"agent-psyche", PerchKind::Psyche, "agent"},
      {"-psyche", PerchKind::Top, std::nullopt},  {"agent-w3", PerchKind::Worker, "agent"},
      {"agent-w007", PerchKind::Worker, "agent"}, {"agent-w", PerchKind::Top, std::nullopt},
      {"-w3", PerchKind::Top, std::nullopt},      {"agent-w3a", PerchKind::Top, std::nullopt},
      {"agent-W3", PerchKind::Top, std::nullopt}, {"a-w12x", PerchKind::Top, std::nullopt},
      {"a-w-w1", PerchKind::Worker, "a-w"},       {"x-psyche-w3", PerchKind::Worker, "x-psyche"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_name(row.name), row.kind);
    EXPECT_EQ(is_worker_name(row.name), row.kind == PerchKind::Worker);
    EXPECT_EQ(derived_parent(row.name, row.kind), row.parent);
  }
  // A kind that does not fit the name's suffix gives no parent instead of a wrongly cut name.
  EXPECT_EQ(derived_parent("agent", PerchKind::Psyche), std::nullopt);
  EXPECT_EQ(derived_parent("agent", PerchKind::Worker), std::nullopt);
}

TEST(PerchNames, FoldersInABase) {
  EXPECT_EQ(perch_dir_in("base/", "agent-w1"), fs::path("base/agent/nested/agent-w1"));
  // An explicit parent takes precedence over the one derived from the name, which would be agent.
  EXPECT_EQ(perch_dir_in("/o", "agent-psyche", "other"), fs::path("/o/other/nested/agent-psyche"));
  // The nesting rule does not apply here: the name given goes straight below the base.
  EXPECT_EQ(shell_dir("/o", "agent-psyche", "main"), fs::path("/o/agent-psyche/shells/main"));
  EXPECT_EQ(info_path("/o/agent"), fs::path("/o/agent/info.json"));
}

// A scratch folder for one test.
class PerchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mox-perch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write_info(std::string_view content) { write_info_in(dir_, content); }
  static void write_info_in(const fs::path& folder, std::string_view content) {
    fs::create_directories(folder);
    std::ofstream(folder / "info.json", std::ios::binary) << content;
  }
  fs::path dir_;
};

// Above pid_max on every Linux system, below INT32_MAX: no such process.
constexpr std::uint32_t kNoSuchPid = 0x7FFFFFF0;

TEST_F(PerchFolder, LivenessOfRecords) {
  const std::string running = std::to_string(::getpid());
  struct Row {
    std::string content;
    bool alive;
  };
  // A status string settles it alone: offline is dead although our own process runs, online is
  // alive although no process has that pid, and Online is not online. Otherwise a non-negative
  // integer pid decides by its low 32 bits, so 2^32 plus our pid is alive. A pid of another type,
  // or text that is not one JSON object, leaves the perch alive.
  const Row rows[] = {
      {R"({"status":"offline","pid":)" + running + "}", false},
      {R"({"status":"online","pid":)" + std::to_string(kNoSuchPid) + "}", true},
      {R"({"status":"Online"})", false},
      {R"({"pid":0})", false},
      {R"({"pid":)" + running + "}", true},
      {R"({"pid":4294967296})", false},  // low 32 bits are 0
      {R"({"pid":)" + std::to_string((1ULL << 32) + ::getpid()) + "}", true},
      {R"({"status":5})", true},
      {R"({"pid":"0"})", true},
      {R"({"pid":-1})", true},
      {R"({"pid":1.0})", true},
      {R"([1,2])", true},
      {"\xff", true},
      {R"({"status":"offline"} {})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    write_info(row.content);
    EXPECT_EQ(is_alive(dir_), row.alive);
  }
}

TEST_F(PerchFolder, ReadsGenericValueAndStatus) {
  EXPECT_TRUE(is_alive(dir_));  // no record at all
  EXPECT_EQ(read_info_value(dir_), std::nullopt);
  write_info(" {\"status\":\"online\",\"pid\":\"x\"}\n");
  EXPECT_EQ(read_status(dir_), "online");
  EXPECT_EQ((*read_info_value(dir_))["pid"], "x");
  write_info(R"({"status":7})");
  EXPECT_EQ(read_status(dir_), std::nullopt);
  // Two values are not one JSON document, so the result is nothing and not the first value.
  write_info("1 2");
  EXPECT_EQ(read_info_value(dir_), std::nullopt);
}

TEST_F(PerchFolder, AgentLivenessPrefersThePerchStatus) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // There is no record for agent yet, so the pid passed in decides.
  EXPECT_TRUE(is_agent_alive("agent", self, dir_));
  EXPECT_FALSE(is_agent_alive("agent", 0, dir_));
  write_info_in(dir_ / "agent", R"({"status":"online"})");
  EXPECT_TRUE(is_agent_alive("agent", 0, dir_));
  write_info_in(dir_ / "agent", R"({"status":"offline"})");
  EXPECT_FALSE(is_agent_alive("agent", self, dir_));
  // Placed by the nesting rule, like the perch itself.
  write_info_in(dir_ / "agent" / "nested" / "agent-w1", R"({"status":"online"})");
  EXPECT_TRUE(is_agent_alive("agent-w1", 0, dir_));
}

TEST(PidAlive, ZeroHugeMissingAndZombieAreDead) {
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(kNoSuchPid));
  // As a signed pid_t this would be negative, which kill takes for a process group, so it must
  // count as dead.
  EXPECT_FALSE(pid_alive(0x80000000u + static_cast<std::uint32_t>(::getpid())));

  pid_t pid = 0;
  const char* argv[] = {"/bin/true", nullptr};
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto child = platform::Child::adopt(pid);
  ASSERT_TRUE(child.has_value());
  // Unreaped, the ended child stays a zombie until we wait for it.
  EXPECT_TRUE(testkit::eventually([&] { return !pid_alive(static_cast<std::uint32_t>(pid)); },
                                  std::chrono::seconds(10)));
  // Signal 0 only tests for existence and succeeds on a zombie, so kill alone cannot tell
  // pid_alive that the process has ended.
  EXPECT_EQ(::kill(pid, 0), 0) << "still a zombie, not yet reaped";
  ASSERT_TRUE(child->wait());
}

}  // namespace
}  // namespace mox::store::perch
