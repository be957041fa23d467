/*
 * Reads a whole file into memory in pieces of up to 8192 bytes and returns it only if all of it is
 * valid UTF-8.
 */
#include "text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mox/platform/unique_fd.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::store::text_file {

std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked once at the end, since a character may be split between two reads.
  if (!platform::text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

}  // namespace mox::store::text_file
