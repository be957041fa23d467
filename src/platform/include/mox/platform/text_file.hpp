#pragma once

#include <filesystem>
#include <string>

#include "mox/platform/io_error.hpp"

// Whole files read as UTF-8 text: records, manifests, keys.
namespace mox::platform::text_file {

// Whether anything (a file, a folder, ...) is at the path, links followed.
bool exists(const std::filesystem::path& path);

// The whole file as UTF-8 text. A file that is not valid UTF-8 fails as
// invalid data.
IoResult<std::string> read(const std::filesystem::path& path);

}  // namespace mox::platform::text_file
