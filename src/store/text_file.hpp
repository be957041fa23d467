#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Reading whole record files as UTF-8 text, shared by the store's readers.
namespace mox::store::text_file {

bool is_valid_utf8(std::string_view bytes);

// The whole file when it can be read and is valid UTF-8; none otherwise.
std::optional<std::string> read_utf8(const std::filesystem::path& path);

}  // namespace mox::store::text_file
