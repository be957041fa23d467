#include "service.hpp"

#include <chrono>

#include "mox/platform/io_error.hpp"
#include "mox/platform/process.hpp"

namespace mox::launcher::service {

using platform::IoResult;

namespace {

// The query runs in the caller's console; a tool that hangs must not hold the launcher.
constexpr std::chrono::seconds kQueryBound{5};

constexpr std::string_view kNotControllable =
    "no controllable service on Windows (the logon task is boot-only)";

}  // namespace

LogonTaskService::LogonTaskService(std::function<bool()> registered)
    : registered_(std::move(registered)) {}

IoResult<> LogonTaskService::start() {
  return platform::io_fail(platform::IoErrorKind::Other, std::string(kNotControllable));
}

IoResult<> LogonTaskService::stop() {
  return platform::io_fail(platform::IoErrorKind::Other, std::string(kNotControllable));
}

std::optional<std::string> LogonTaskService::status() {
  if (!registered_()) return std::nullopt;
  return "at-logon task 'mox-core daemon' registered (auto-starts at logon)";
}

StartPlan start_plan(bool controllable) {
  return controllable ? StartPlan::ThroughService : StartPlan::ManualLaunch;
}

bool query_logon_task() {
  platform::process::Command command;
  command.program = "systemctl";
  command.args = {"--user", "is-enabled", "mox-core-daemon.service"};
  command.env = platform::env::snapshot();
  command.stdin_mode = platform::process::Stdio::Inherit;
  auto spawned = platform::process::spawn(command);
  if (!spawned) return false;
  auto ended = spawned->child.wait_for(kQueryBound);
  if (!ended || !*ended) {
    // A query past its bound reads as not registered; one that ended meanwhile has nothing to kill.
    (void)spawned->child.kill();
    (void)spawned->child.wait();
    return false;
  }
  return (*ended)->code == 0;
}

std::unique_ptr<ServiceControl> platform_service() {
  return std::make_unique<LogonTaskService>(query_logon_task);
}

}  // namespace mox::launcher::service
