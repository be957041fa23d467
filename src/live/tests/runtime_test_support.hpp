#pragma once

#include <string_view>

#include "mox/runtime/session_runner.hpp"
#include "mox/testkit/manifest_with.hpp"

// A runtime for a manifest of the tests' own roles.
namespace mox::live::test_support {

inline runtime::runner::AdapterRuntime runtime_with(std::string_view session_tables) {
  return runtime::runner::AdapterRuntime(testkit::manifest_with(session_tables));
}

}  // namespace mox::live::test_support
