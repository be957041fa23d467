#pragma once

#include <filesystem>
#include <string_view>

#include "mox/platform/io_error.hpp"

// Setting a file aside under a name of its own beside it, so that nothing
// set aside earlier is ever replaced.
namespace mox::platform::aside {

// Renames whatever is at `path` (a link itself, not its target) to
// "{path}{ending}", or "{path}{ending}.N" for the first N from 1 that is free,
// up to 1000. Gives the new path.
[[nodiscard]] IoResult<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                                         std::string_view ending);

}  // namespace mox::platform::aside
