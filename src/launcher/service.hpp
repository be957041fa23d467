#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mox/platform/io_error.hpp"

// The platform's facility that starts the daemon by itself, as far as the
// launcher asks about it. Here that is the user's systemd unit
// "mox-core-daemon.service": it may start the daemon at logon, but the
// launcher does not start or stop it on demand.
namespace mox::launcher::service {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Whether the service can be started and stopped on demand.
  virtual bool is_controllable() = 0;
  // Whether the service is running now.
  virtual bool is_running() = 0;
  [[nodiscard]] virtual platform::IoResult<> start() = 0;
  [[nodiscard]] virtual platform::IoResult<> stop() = 0;
  // How the daemon is started: "manual".
  virtual std::string_view mode() = 0;
  // What is registered to start the daemon, when anything is.
  virtual std::optional<std::string> status() = 0;
};

// The at-logon start: never controllable, never known to run, its start and
// stop refused; its status asks `registered`.
class LogonTaskService final : public ServiceControl {
 public:
  explicit LogonTaskService(std::function<bool()> registered);

  bool is_controllable() override { return false; }
  bool is_running() override { return false; }
  [[nodiscard]] platform::IoResult<> start() override;
  [[nodiscard]] platform::IoResult<> stop() override;
  std::string_view mode() override { return "manual"; }
  std::optional<std::string> status() override;

 private:
  std::function<bool()> registered_;
};

enum class StartPlan { ThroughService, ManualLaunch };

StartPlan start_plan(bool controllable);

// Whether `systemctl --user is-enabled mox-core-daemon.service` exits with 0;
// a tool that cannot be started, or does not answer within a few seconds, says no.
bool query_logon_task();

// The platform's service, asking query_logon_task.
std::unique_ptr<ServiceControl> platform_service();

}  // namespace mox::launcher::service
