#pragma once

#include <cstdint>
#include <string>

// UTC time as "YYYY-MM-DDTHH:MM:SSZ"; years past 9999 get more digits.
namespace mox::store::time_format {

// The present second; a clock before 1970 counts as the epoch.
std::string now_utc();

std::string format_utc(std::uint64_t seconds_since_epoch);

}  // namespace mox::store::time_format
