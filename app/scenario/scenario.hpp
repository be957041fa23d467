#pragma once

// The whole hosting life in one process, checked after every step; a failed
// check ends it by throwing CheckFailure with the check's text.
namespace mox::scenario {

void daemon_hosts_lifecycle_and_survives_brain_restart();

// The harness's entry: runs the scenario on a thread of its own and reports
// the case passed, or failed with the failed check's text.
void run_test();

}  // namespace mox::scenario
