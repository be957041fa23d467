/*
 * Provides a scripted LaunchSystem for the launcher tests, with helpers that build its answers. A
 * test fills the result queues, runs the launcher code, then compares the log and the recorded
 * calls with what it expects. Each tool or spawn call is recorded before its answer is taken, so
 * failed attempts show up as well.
 */
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "mox/launcher/launch_system.hpp"

namespace mox::launcher::testing {

using platform::IoResult;
using platform::env::Pairs;
using platform::process::Command;

// A launch system that starts nothing: it writes down every call, and every
// diagnostic line, in one log, and answers from the queues the test filled (a
// call whose queue is empty fails as "not scripted").
class FakeLaunchSystem final : public LaunchSystem {
 public:
  std::vector<std::string> log;
  std::vector<PowerShellCall> powershell_calls;
  std::vector<std::vector<std::string>> schtasks_calls;
  std::vector<Command> started;  // by spawn_detached and spawn_as_user, in order

  bool elevated = false;
  // Left empty, it stands for a user whose environment could not be obtained.
  std::optional<Pairs> user_env;
  std::deque<IoResult<ToolRun>> powershell_results;
  std::deque<IoResult<ToolRun>> schtasks_results;
  // Shared by spawn_detached and spawn_as_user, so results must be queued in the order of the
  // calls, whichever of the two makes them.
  std::deque<IoResult<std::uint32_t>> spawn_results;

  // The fixed path and pid let tests spell out whole commands and names, such as
  // "mox-daemon-launch-4711". These queries, like is_elevated and user_environment, leave no log
  // entry.
  [[nodiscard]] IoResult<std::string> current_exe() override { return std::string("/opt/mox/mox"); }
  std::uint32_t own_pid() override { return 4711; }
  bool is_elevated() override { return elevated; }

  [[nodiscard]] IoResult<ToolRun> run_powershell(const PowerShellCall& call) override {
    log.push_back("powershell");
    powershell_calls.push_back(call);
    return next(powershell_results);
  }
  [[nodiscard]] IoResult<ToolRun> run_schtasks(const std::vector<std::string>& args) override {
    // Logs the action alone, so args must not be empty; the full words are kept in schtasks_calls.
    log.push_back("schtasks " + args[0]);
    schtasks_calls.push_back(args);
    return next(schtasks_results);
  }
  [[nodiscard]] IoResult<std::uint32_t> spawn_detached(const Command& command,
                                                       Placement placement) override {
    log.push_back(placement == Placement::Breakaway ? "detached breakaway" : "detached in-job");
    started.push_back(command);
    return next(spawn_results);
  }
  [[nodiscard]] IoResult<std::uint32_t> spawn_as_user(const UserToken& user, const Command& command,
                                                      Placement placement) override {
    log.push_back("as user " + std::to_string(user.uid) + ":" + std::to_string(user.gid) +
                  (placement == Placement::Breakaway ? " breakaway" : " in-job"));
    started.push_back(command);
    return next(spawn_results);
  }
  std::optional<Pairs> user_environment(const UserToken&) override { return user_env; }
  void diagnostic(std::string_view tag, std::string_view text) override {
    // Tag and text are joined with nothing between them, so any separator in an expected line
    // comes from the caller.
    log.push_back("stderr " + std::string(tag) + std::string(text));
  }

 private:
  template <class T>
  [[nodiscard]] static IoResult<T> next(std::deque<IoResult<T>>& queue) {
    if (queue.empty()) return platform::io_fail(platform::IoErrorKind::Other, "not scripted");
    // The result is moved out first because pop_front destroys the element.
    auto result = std::move(queue.front());
    queue.pop_front();
    return result;
  }
};

inline ToolRun tool_ok(std::string out = {}) { return ToolRun{0, std::move(out), ""}; }
// The tool ran and reported failure through its exit code, so the call itself succeeds. os_error
// is for a call that could not be carried out at all.
inline ToolRun tool_failed(int code, std::string err) { return ToolRun{code, "", std::move(err)}; }
inline std::unexpected<platform::IoError> os_error(platform::IoErrorKind kind, std::string text) {
  return platform::io_fail(kind, std::move(text));
}

}  // namespace mox::launcher::testing
