#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"

// The node's persisted epoch counter, decimal text in identity/epoch.
namespace mox::store::epoch {

inline constexpr std::string_view kOverflowMessage =
    "epoch counter overflowed u64 \u2014 unreachable in any real lifetime";

class EpochCounter {
 public:
  // The home's counter; never fails: a missing or unparsable file counts as 0.
  static EpochCounter load(const Home& home);

  std::uint64_t get() const { return value_; }

  // Writes value + 1 and only then takes it. Refused at the maximum, before
  // anything is written; on any failure the value and the file stay as they were.
  [[nodiscard]] platform::IoResult<std::uint64_t> bump();

 private:
  EpochCounter(std::filesystem::path path, std::uint64_t value)
      : path_(std::move(path)), value_(value) {}

  std::filesystem::path path_;
  std::uint64_t value_ = 0;
};

// The counter's value in a file's text: trimmed, an optional "+" and digits; else 0.
std::uint64_t parse_epoch(std::string_view text);

}  // namespace mox::store::epoch
