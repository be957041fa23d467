#pragma once

#include <chrono>

// The settings of the rendezvous meet, as the pairing host passes them on.
namespace mox::net::meet {

struct MeetOptions {
  // How long one probe may take, from its connect to the reply read.
  std::chrono::milliseconds probe_bound{7000};
};

}  // namespace mox::net::meet
