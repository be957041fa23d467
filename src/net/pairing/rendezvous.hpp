#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Where a joiner and a seed holder meet without a server: both derive the
// same ids from the subnet's name and the pairing code's 30-second step.
namespace mox::net::rendezvous {

using RendezvousId = std::array<std::uint8_t, 32>;
// The ids of the steps before, at and after a step; the step before never
// goes below 0, so step 0 gives its own id twice.
using Window = std::array<RendezvousId, 3>;

// SHA-256 over the label, the name's byte length (u32 big-endian), the name
// and the step (u64 big-endian).
RendezvousId rendezvous_id(std::string_view subnet, std::uint64_t step);
Window window(std::string_view subnet, std::uint64_t step);

}  // namespace mox::net::rendezvous
