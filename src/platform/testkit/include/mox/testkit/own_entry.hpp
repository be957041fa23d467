#pragma once

#include <optional>

// For a test program that is also a program of its own, as a binary that the
// code under test starts as the current executable. It hands the shared test
// main its entry, from a namespace-scope initializer:
//   const bool entry_set = mox::testkit::set_own_entry(daemon_entry);
// The main calls it once the process-wide rules hold, before the tests; an
// exit code it gives ends the process in place of the tests.
namespace mox::testkit {

using OwnEntry = std::optional<int> (*)(int argc, char** argv);

bool set_own_entry(OwnEntry entry);

}  // namespace mox::testkit
