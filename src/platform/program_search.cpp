/*
 * Finds a program by name: split_list cuts the search path into folders, and find_in_path returns
 * the first candidate that is_executable_file accepts.
 */
#include "mox/platform/program_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mox::platform::program_search {

// Empty entries are dropped. With `quoted`, double quotes vanish and protect separators between
// them: `"a;b";;c` split at ';' gives `a;b` and `c`.
std::vector<std::string> split_list(std::string_view text, char separator, bool quoted) {
  std::vector<std::string> entries;
  std::string current;
  bool in_quotes = false;
  const auto finish = [&] {
    if (!current.empty()) entries.push_back(std::move(current));
    current.clear();
  };
  for (const char c : text) {
    if (quoted && c == '"') {
      in_quotes = !in_quotes;
    } else if (c == separator && !in_quotes) {
      finish();
    } else {
      current += c;
    }
  }
  finish();
  return entries;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, and a folder is refused although it may have execute permission.
  // AT_EACCESS checks with the effective ids, as exec does.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  for (const auto& folder : split_list(path_list, ':', false)) {
    std::filesystem::path candidate = std::filesystem::path(folder) / std::filesystem::path(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace mox::platform::program_search
