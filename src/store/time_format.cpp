#include "mox/store/time_format.hpp"

#include <fmt/format.h>

#include <chrono>

namespace mox::store::time_format {

std::string now_utc() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return format_utc(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

std::string format_utc(std::uint64_t t) {
  // Every u64 of seconds gives a day count that fits in int64 with room for the shift below.
  const auto days = static_cast<std::int64_t>(t / 86400);
  const std::uint64_t r = t % 86400;

  // Days to a proleptic Gregorian date, on 400-year eras counted from 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, r / 3600,
                     (r % 3600) / 60, r % 60);
}

}  // namespace mox::store::time_format
