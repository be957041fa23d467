// Every process started here is real, found through /proc, and killed at the
// end of its test; none is ours to reap.
#include "mox/platform/orphan_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mox/platform/text_file.hpp"
#include "mox/testkit/processes.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::platform::process {
namespace {

namespace fs = std::filesystem;

// Starts with a line break, so that every line, the first too, follows one.
std::string proc_status(pid_t pid) {
  return "\n" + text_file::read("/proc/" + std::to_string(pid) + "/status").value_or("");
}

// The value of one line of /proc/PID/status, tabs and all.
std::string status_field(const std::string& status, const std::string& field) {
  const auto at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return "?";
  const auto start = at + field.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

// The signals 1 to 31 of a mask line (glibc keeps two real-time ones for itself).
std::uint64_t standard_signals(const std::string& status, const std::string& field) {
  return std::stoull(status_field(status, field), nullptr, 16) & 0x7fffffffull;
}

Command sleeper() {
  Command command;
  command.program = "sleep";
  command.args = {"30"};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  return command;
}

struct PlacementCase {
  const char* name;
  OrphanPlacement placement;
  bool own_session;  // else a process group of its own in ours
};

void PrintTo(const PlacementCase& placement, std::ostream* out) { *out << placement.name; }

class StartOrphan : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(StartOrphan, StartsAProcessOutsideOurTreeAsPlaced) {
  const PlacementCase& placement = GetParam();
  // A blocked signal of ours must not reach the started process.
  sigset_t blocked, before;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
  auto pid = start_orphan(sleeper(), placement.placement);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(pid) << pid.error().message;
  testkit::KilledAtEnd started{*pid};

  const auto stat = testkit::proc_stat(started.pid);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->ppid, ::getpid());
  if (placement.own_session) {
    EXPECT_EQ(stat->session, started.pid);
  } else {
    EXPECT_EQ(stat->session, ::getsid(0));
    EXPECT_EQ(stat->pgrp, started.pid);
  }
  // It has reached its program by the time its pid is given.
  const std::string status = proc_status(started.pid);
  EXPECT_EQ(status_field(status, "Name"), "sleep");
  EXPECT_EQ(standard_signals(status, "SigBlk"), 0u) << status;
  EXPECT_EQ(standard_signals(status, "SigIgn"), 0u) << status;
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(
        fs::read_symlink("/proc/" + std::to_string(started.pid) + "/fd/" + std::to_string(fd)),
        "/dev/null");
}

INSTANTIATE_TEST_SUITE_P(
    Placements, StartOrphan,
    ::testing::Values(PlacementCase{"OwnSession", OrphanPlacement::OwnSession, true},
                      PlacementCase{"OwnGroup", OrphanPlacement::OwnGroup, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartOrphanFailure, WhatCannotBeStartedIsReportedHere) {
  struct Case {
    const char* what;
    Command command;
  };
  Command not_on_path = sleeper();
  not_on_path.program = "mox-no-such-program";
  Command missing_file = sleeper();
  missing_file.program = "/nonexistent/mox-no-such-program";
  Command missing_folder = sleeper();
  missing_folder.cwd = "/nonexistent/mox-no-such-folder";
  for (const auto& [what, command] :
       {Case{"not on its PATH", not_on_path}, Case{"no such file", missing_file},
        Case{"no such working folder", missing_folder}}) {
    const auto pid = start_orphan(command, OrphanPlacement::OwnSession);
    ASSERT_FALSE(pid) << what;
    EXPECT_EQ(pid.error().kind, IoErrorKind::NotFound) << what;
  }
}

TEST(StartOrphanIdentity, TheStartedProcessRunsAsTheIdentityOrIsRefused) {
  constexpr uid_t kNobody = 65534;
  auto pid =
      start_orphan(sleeper(), OrphanPlacement::OwnSession, Identity{kNobody, kNobody, {kNobody}});
  if (::geteuid() != 0) {
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().kind, IoErrorKind::PermissionDenied);
    return;
  }
  ASSERT_TRUE(pid) << pid.error().message;
  testkit::KilledAtEnd started{*pid};
  const std::string status = proc_status(started.pid);
  // Real, effective, saved and file-system ids alike.
  EXPECT_EQ(status_field(status, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status_field(status, "Gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status_field(status, "Groups"), "65534 ");
}

}  // namespace
}  // namespace mox::platform::process
