#pragma once

#include "mox/platform/unique_fd.hpp"

// Reaps the children whose handles were dropped before they ended, so that none
// stays a zombie. One thread watches them while there are any.
namespace mox::platform::reaper {

// Takes the pidfd of a child of ours that nobody will wait for.
void take(UniqueFd pidfd);

}  // namespace mox::platform::reaper
