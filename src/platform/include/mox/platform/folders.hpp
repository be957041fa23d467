#pragma once

#include <filesystem>

#include "mox/platform/io_error.hpp"

// Folders for the user's own state.
namespace mox::platform::folders {

// Creates `path` and every missing folder above it, each open to its owner
// only (0700) whatever the umask. Folders that exist are left as they are,
// whoever made them.
// Fails, with the errno and the folder it failed at ("{folder}: ..."), when
// something that is no folder stands in the way.
[[nodiscard]] IoResult<> create_private(const std::filesystem::path& path);

}  // namespace mox::platform::folders
