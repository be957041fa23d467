#include "shell_cascade.hpp"

namespace mox::daemon::resting {

// No shell hosting yet, so an agent has no shells to close or relaunch.
std::vector<std::string> cascade_agent_shells(
    const store::Home&, std::string_view, const std::vector<runtime::registry::RegisteredAdapter>&,
    bool, bool) {
  return {};
}

}  // namespace mox::daemon::resting
