#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "mox/platform/io_error.hpp"

// Append-only line logs in a perch folder.
namespace mox::store::history {

inline constexpr std::string_view kDigestFile = "digest.log";

// Appends `line` and one line feed (none when it already ends with one) to
// DIR/FILE, creating both when missing. Returns the bytes written.
[[nodiscard]] platform::IoResult<std::size_t> append_line(const std::filesystem::path& dir,
                                                          std::string_view file,
                                                          std::string_view line);

// One compact JSON line {"context_kind","body","ts"} appended to DIR/digest.log.
[[nodiscard]] platform::IoResult<std::size_t> append_digest(const std::filesystem::path& dir,
                                                            std::string_view context_kind,
                                                            std::string_view body,
                                                            std::string_view ts);

}  // namespace mox::store::history
