/*
 * Hashes a subnet name and a step into an id, and gives the ids around a step so that two sides
 * one step apart still share some.
 */
#include "rendezvous.hpp"

#include <vector>

#include "mox/platform/big_endian.hpp"
#include "mox/proto/crypto.hpp"
#include "pairing_labels.hpp"

namespace mox::net::rendezvous {

RendezvousId rendezvous_id(std::string_view subnet, std::uint64_t step) {
  const auto label = pairing::labels::kRendezvousId;
  std::vector<std::uint8_t> input(label.begin(), label.end());
  platform::big_endian::put_u32(input, static_cast<std::uint32_t>(subnet.size()));
  input.insert(input.end(), subnet.begin(), subnet.end());
  platform::big_endian::put_u64(input, step);
  return proto::crypto::sha256(input);
}

Window window(std::string_view subnet, std::uint64_t step) {
  // The step is unsigned, so 0 - 1 would wrap to the largest value.
  const std::uint64_t before = step > 0 ? step - 1 : 0;
  return {rendezvous_id(subnet, before), rendezvous_id(subnet, step),
          rendezvous_id(subnet, step + 1)};
}

}  // namespace mox::net::rendezvous
