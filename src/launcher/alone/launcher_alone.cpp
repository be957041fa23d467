// Builds only when the launcher's headers and objects need nothing of the
// broker, the brain, the live host or the adapter runtime.
#include "mox/launcher/daemon_start.hpp"
#include "mox/launcher/ladder.hpp"
#include "mox/launcher/launch_system.hpp"
#include "mox/launcher/pipe_clients.hpp"

int main() { return 0; }
