/*
 * Helpers for wall-clock time and for finding a run of bytes.
 */
#include <algorithm>
#include <chrono>

#include "mox/brain/brain.hpp"

namespace mox::brain {

std::uint64_t now_ms() {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

bool bytes_contain(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> marker) {
  // With both spans empty, `search` returns begin, which equals end, so the empty marker needs its
  // own test.
  return std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end() ||
         marker.empty();
}

}  // namespace mox::brain
