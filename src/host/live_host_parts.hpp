#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// What the host's sources share beside the live host: the wall clock it
// stamps with, and how it tells drop folders apart.
namespace mox::host::lifecycle {

// The wall clock in whole milliseconds since the Unix epoch, low 64 bits; 0
// before the epoch.
std::uint64_t now_ms();
// "epoch-ms:{now_ms}".
std::string epoch_stamp();

// Whether two paths name the same folder component by component, so that a
// trailing separator, a doubled one or a "." inside does not count.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace mox::host::lifecycle
