#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The output the benchmark child writes, and a check that a reader received
// exactly that: no byte lost, repeated or moved.
namespace mox::bench {

// Written first, after the child has turned echo off and before it waits for
// the go line; on a pty in its default mode '\n' arrives as "\r\n".
inline constexpr std::string_view kReadyMarker = "R\n";
inline constexpr std::string_view kReadyOnPty = "R\r\n";

// The line the child repeats: 79 printable bytes and '\n'.
std::string_view pattern_line();

// What a pty in its default mode hands its reader when the child writes
// `written` bytes of repeated lines after the ready marker.
std::uint64_t expected_pty_bytes(std::uint64_t written);

class PatternCheck {
 public:
  PatternCheck();

  // Compares the next bytes with what must come; a difference is kept.
  void feed(std::span<const std::uint8_t> bytes);
  std::uint64_t bytes() const { return bytes_; }
  bool intact() const { return intact_; }

 private:
  void feed_pattern(std::span<const std::uint8_t> bytes);

  std::string period_run_;  // the line as the pty hands it, repeated to ~64 KiB
  std::size_t period_ = 0;
  std::size_t offset_ = 0;  // where in the period the next byte falls
  std::uint64_t bytes_ = 0;
  bool intact_ = true;
};

}  // namespace mox::bench
