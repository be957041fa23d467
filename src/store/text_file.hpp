#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "mox/platform/utf8.hpp"

// Reading whole record files as UTF-8 text, shared by the store's readers.
namespace mox::store::text_file {

// Kept here for the store modules that already call it by this name.
using platform::text::is_valid_utf8;

// The whole file when it can be read and is valid UTF-8; none otherwise.
std::optional<std::string> read_utf8(const std::filesystem::path& path);

}  // namespace mox::store::text_file
