// Builds only when the brain client's headers and objects need nothing of the broker.
#include "mox/brain/brain.hpp"
#include "mox/brain/brain_event.hpp"

int main() { return 0; }
