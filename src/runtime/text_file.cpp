/*
 * Checks whether a path exists and loads a whole file as a UTF-8 string, handing back I/O failures
 * and invalid text as errors in the result.
 */
#include "text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mox/platform/unique_fd.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::runtime::text_file {

bool exists(const std::filesystem::path& path) {
  struct stat info;
  // stat follows symbolic links, so a dangling link counts as absent, and so does a path whose
  // parent folder may not be searched.
  return ::stat(path.c_str(), &info) == 0;
}

platform::IoResult<std::string> read(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(platform::IoError::last_os_error());
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the call before any byte arrives consumes nothing, so the same
      // read is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(platform::IoError::last_os_error());
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked over the whole content, since a multi-byte character may straddle two 16384-byte
  // chunks.
  if (!platform::text::is_valid_utf8(content))
    return platform::io_fail(platform::IoErrorKind::InvalidData,
                             "stream did not contain valid UTF-8");
  return content;
}

}  // namespace mox::runtime::text_file
