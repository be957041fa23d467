/*
 * Hashes a fixed label, a subnet name and a step number into an id, and gathers the ids of
 * neighbouring steps so that two callers one step apart still share some.
 */
#include "mox/net/rendezvous.hpp"

#include <vector>

#include "crypto.hpp"
#include "pairing_labels.hpp"

namespace mox::net::rendezvous {

namespace {

void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

RendezvousId rendezvous_id(std::string_view subnet, std::uint64_t step) {
  const auto label = pairing::labels::kRendezvousId;
  std::vector<std::uint8_t> input(label.begin(), label.end());
  put_be(input, subnet.size(), 4);
  input.insert(input.end(), subnet.begin(), subnet.end());
  put_be(input, step, 8);
  return crypto::sha256(input);
}

Window window(std::string_view subnet, std::uint64_t step) {
  // At step 0 the first two ids are equal; subtracting there would wrap round to the largest step.
  const std::uint64_t before = step > 0 ? step - 1 : 0;
  return {rendezvous_id(subnet, before), rendezvous_id(subnet, step),
          rendezvous_id(subnet, step + 1)};
}

}  // namespace mox::net::rendezvous
