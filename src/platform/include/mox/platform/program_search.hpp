#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The search for a program named without a folder: the folders of PATH in
// their order, the first regular executable file of that name. An empty entry
// names no folder, so a bare name is never looked for in the current folder
// unless PATH names it.
namespace mox::platform::program_search {

// The entries of a search list split at `separator`, empty ones dropped; with
// `quoted`, double quotes group (a separator inside them is kept) and are removed.
std::vector<std::string> split_list(std::string_view text, char separator, bool quoted);

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first regular executable file called `name` in the folders of a
// ':'-separated list; none for an empty name.
std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  std::string_view path_list);

}  // namespace mox::platform::program_search
