#pragma once

#include <chrono>
#include <string>

namespace mox::platform {

// Human form of a duration with its natural unit: "30s", "1.5ms", "10µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace mox::platform
