/*
 * Renames a file to the first free name built from its own path, an ending and, on collision, a
 * number.
 */
#include "mox/platform/aside.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>

namespace mox::platform::aside {
namespace {

namespace fs = std::filesystem;

// Enough for any folder a person looks after; past it the file stays put.
constexpr int kMaxSuffix = 1000;

// With the ending ".bad", "a.json" gives "a.json.bad" for n = 0 and "a.json.bad.1" for n = 1.
fs::path candidate(const fs::path& path, std::string_view ending, int n) {
  fs::path aside = path;
  aside += ending;
  if (n > 0) aside += fmt::format(".{}", n);
  return aside;
}

}  // namespace

IoResult<fs::path> move_aside(const fs::path& path, std::string_view ending) {
  for (int n = 0; n <= kMaxSuffix; ++n) {
    const fs::path aside = candidate(path, ending, n);
    // The kernel checks and renames in one step, so a file created meanwhile is not overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return std::unexpected(IoError::from_errno(EEXIST, candidate(path, ending, kMaxSuffix).string()));
}

}  // namespace mox::platform::aside
