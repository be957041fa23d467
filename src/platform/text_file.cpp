#include "mox/platform/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::platform::text_file {

bool exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

IoResult<std::string> read(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  std::string content;
  if (auto read = fd_io::read_to_end(fd.get(), content); !read)
    return std::unexpected(std::move(read.error()));
  if (!text::is_valid_utf8(content))
    return io_fail(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return content;
}

}  // namespace mox::platform::text_file
