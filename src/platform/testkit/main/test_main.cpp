#include <gtest/gtest.h>

#include "mox/platform/env.hpp"
#include "mox/platform/process_rules.hpp"
#include "mox/testkit/own_entry.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::testkit {

namespace {

// Set before main runs, so held where static initialisation order cannot miss it.
OwnEntry& own_entry() {
  static OwnEntry entry = nullptr;
  return entry;
}

}  // namespace

bool set_own_entry(OwnEntry entry) {
  own_entry() = entry;
  return true;
}

}  // namespace mox::testkit

int main(int argc, char** argv) {
  mox::testkit::note_runtime_threads();
  mox::platform::process_rules::install();
  // No test may ask a time server outside this machine.
  mox::platform::env::set("MOX_NTP_SERVER", "off");
  if (const auto entry = mox::testkit::own_entry())
    if (const auto code = entry(argc, argv)) return *code;
  const mox::testkit::PipeFolder pipes;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
