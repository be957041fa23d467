/*
 * Keeps a number in step with a file: load reads the starting value, bump stores the successor.
 */
#include "mox/store/epoch.hpp"

#include <limits>
#include <string>

#include "mox/platform/text.hpp"
#include "record_file.hpp"

namespace mox::store::epoch {

namespace fs = std::filesystem;

std::uint64_t parse_epoch(std::string_view text) {
  return platform::text::parse_u64(platform::text::trim(text)).value_or(0);
}

EpochCounter EpochCounter::load(const Home& home) {
  fs::path path = home.epoch_path();
  const auto text = record_file::read_text(path);
  return EpochCounter(path, text ? parse_epoch(*text) : 0);
}

platform::IoResult<std::uint64_t> EpochCounter::bump() {
  // Unsigned addition would wrap the maximum to 0 and start the count again.
  if (value_ == std::numeric_limits<std::uint64_t>::max())
    return platform::io_fail(platform::IoErrorKind::Other, std::string(kOverflowMessage));
  const std::uint64_t next = value_ + 1;
  if (auto written = record_file::write_private(path_, std::to_string(next)); !written)
    return std::unexpected(std::move(written.error()));
  // Reached only after a successful write, so a bump repeated after a failure tries the same
  // number.
  value_ = next;
  return next;
}

}  // namespace mox::store::epoch
