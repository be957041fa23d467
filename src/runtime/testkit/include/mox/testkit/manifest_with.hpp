#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mox/runtime/manifest.hpp"

namespace mox::testkit {

// A manifest of the test's own roles: the [adapter] table a manifest needs,
// then `session_tables`. A text that does not parse fails the test.
inline runtime::manifest::Manifest manifest_with(std::string_view session_tables) {
  const std::string text = "[adapter]\nname = 'test'\nversion = '1'\nmin_mox_core_version = '1'\n" +
                           std::string(session_tables);
  auto manifest = runtime::manifest::Manifest::parse(text);
  EXPECT_TRUE(manifest) << manifest.error().to_string();
  return manifest ? *manifest : runtime::manifest::Manifest{};
}

}  // namespace mox::testkit
