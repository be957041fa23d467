#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mox/runtime/manifest.hpp"
#include "mox/runtime/session_runner.hpp"

// A runtime for a manifest of the tests' own roles.
namespace mox::live::test_support {

inline runtime::runner::AdapterRuntime runtime_with(std::string_view session_tables) {
  const std::string text = "[adapter]\nname = 'test'\nversion = '1'\nmin_mox_core_version = '1'\n" +
                           std::string(session_tables);
  auto manifest = runtime::manifest::Manifest::parse(text);
  EXPECT_TRUE(manifest) << manifest.error().to_string();
  return runtime::runner::AdapterRuntime(manifest ? *manifest : runtime::manifest::Manifest{});
}

}  // namespace mox::live::test_support
