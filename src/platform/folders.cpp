/*
 * Creates a folder and its missing parents, open to the owner only, and leaves the mode of
 * existing folders unchanged.
 */
#include "mox/platform/folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "mox/platform/utf8.hpp"

namespace mox::platform::folders {

namespace {

std::unexpected<IoError> failed(int err, const std::filesystem::path& folder) {
  return std::unexpected(IoError::from_errno(err, text::from_utf8_lossy(folder.native())));
}

}  // namespace

IoResult<> create_private(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  // For "/a/b" the prefixes are "/", "/a" and "/a/b", so each parent exists before its child is
  // made.
  for (const auto& part : path) {
    prefix /= part;
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0) continue;
    if (errno != ENOENT) return failed(errno, prefix);
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      // Someone else made it between the stat and the mkdir; its mode is left as they set it.
      if (errno == EEXIST) continue;
      return failed(errno, prefix);
    }
    // The umask may have taken our own bits too; only the folders made here are set.
    if (::chmod(prefix.c_str(), 0700) != 0) return failed(errno, prefix);
  }
  // The loop accepts anything that exists, so a plain file at `path` is caught only here. An empty
  // path also fails here.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failed(errno, path);
  if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR, path);
  return {};
}

}  // namespace mox::platform::folders
