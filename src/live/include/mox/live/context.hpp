#pragma once

#include <cstdint>

// Context files: the text behind a one-line routing header that remembers
// its last writer, when it wrote and the writers' counters. A write from an
// llm yields to a direct write made less than a window earlier.
namespace mox::live::context {

// What a write that did not fail did.
struct WriteOutcome {
  enum class Kind { Written, Suppressed };
  Kind kind = Kind::Written;
  // Written: the time put into the header. Suppressed: the time of the direct
  // write that won.
  std::uint64_t ms = 0;

  static WriteOutcome written(std::uint64_t ms) { return {Kind::Written, ms}; }
  static WriteOutcome suppressed(std::uint64_t ms) { return {Kind::Suppressed, ms}; }

  friend bool operator==(const WriteOutcome&, const WriteOutcome&) = default;
};

}  // namespace mox::live::context
