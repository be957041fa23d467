/*
 * Builds the text a pty delivers for the repeated line and compares a stream with it piece by
 * piece, so the reads may split it anywhere.
 */
#include "pattern.hpp"

#include <algorithm>
#include <cstring>

namespace mox::bench {
namespace {

constexpr std::string_view kLine =
    "mox broker benchmark: the quick brown fox jumps over the lazy dog 0123456789 !!\n";
static_assert(kLine.size() == 80);

constexpr std::size_t kRunBytes = 64 * 1024;

}  // namespace

std::string_view pattern_line() { return kLine; }

std::uint64_t expected_pty_bytes(std::uint64_t written) {
  // Each whole line gains one '\r': 160 bytes written are two lines, so 3 + 160 + 2 = 165 arrive.
  return kReadyOnPty.size() + written + written / kLine.size();
}

PatternCheck::PatternCheck() {
  std::string on_pty(kLine.substr(0, kLine.size() - 1));
  on_pty += "\r\n";
  period_ = on_pty.size();
  while (period_run_.size() < kRunBytes) period_run_ += on_pty;
}

void PatternCheck::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && bytes_ < kReadyOnPty.size()) {
    if (bytes.front() != static_cast<std::uint8_t>(kReadyOnPty[bytes_])) intact_ = false;
    bytes = bytes.subspan(1);
    ++bytes_;
  }
  feed_pattern(bytes);
}

void PatternCheck::feed_pattern(std::span<const std::uint8_t> bytes) {
  bytes_ += bytes.size();
  while (!bytes.empty()) {
    // The run holds whole periods of 81 bytes, so reaching its end wraps `offset_` to 0. `offset_`
    // stays below one period, which keeps `n` above zero and the loop moving.
    const std::size_t n = std::min(bytes.size(), period_run_.size() - offset_);
    if (intact_ && std::memcmp(bytes.data(), period_run_.data() + offset_, n) != 0) intact_ = false;
    offset_ = (offset_ + n) % period_;
    bytes = bytes.subspan(n);
  }
}

}  // namespace mox::bench
