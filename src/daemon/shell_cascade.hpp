#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mox/runtime/registry.hpp"
#include "mox/store/home.hpp"

namespace mox::daemon::resting {

// The owner's shells in the owlery closed (going offline) or relaunched
// (waking) by the shell hosting; one error text per shell that failed.
std::vector<std::string> cascade_agent_shells(
    const store::Home& home, std::string_view owner,
    const std::vector<runtime::registry::RegisteredAdapter>& adapters, bool going_offline,
    bool waking);

}  // namespace mox::daemon::resting
