#pragma once

#include <cstdint>

#include "scenarios.hpp"

// The baseline of the viewer figures: what fanning a pty's output out costs
// without a broker. A plain program reads the child's pty in chunks of up to
// 8 KiB, as the broker's reader does, and writes each chunk, framed and
// base64-encoded as the broker sends it, to one controller's and `viewers`
// viewers' local sockets, read by the same clients as in a broker run.
namespace mox::bench {

ThroughputRun plain_fan_out(std::uint64_t written, int viewers);

}  // namespace mox::bench
