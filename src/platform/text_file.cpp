/*
 * Reads whole files into memory under a size limit and refuses whatever is not a regular file.
 * read_bytes opens the path, checks type and size on the open descriptor and then reads to the
 * end; read adds a UTF-8 check to its result. The first step that fails decides the error, and no
 * partial content is returned.
 */
#include "mox/platform/text_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::platform::text_file {
namespace {

[[nodiscard]] IoResult<UniqueFd> open_for_reading(const std::filesystem::path& path,
                                                  bool follow_symlinks) {
  // Non-blocking so that opening a FIFO with no writer returns at once; a
  // terminal never becomes our controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // This covers the last path component only; links among the parent directories are still
  // followed.
  if (!follow_symlinks) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd) return fd;
  // With O_NOFOLLOW, a final symbolic link shows up as ELOOP. When links are followed, ELOOP means
  // too many of them and stays an ordinary system error.
  if (errno == ELOOP && !follow_symlinks)
    return io_fail(IoErrorKind::InvalidInput, "a symbolic link, not followed");
  return std::unexpected(IoError::last_os_error());
}

std::unexpected<IoError> too_large(std::size_t max_bytes) {
  return io_fail(IoErrorKind::InvalidData, fmt::format("file larger than {} bytes", max_bytes));
}

// The size of the regular file behind `fd`, within the bound.
[[nodiscard]] IoResult<std::size_t> regular_size(int fd, std::size_t max_bytes) {
  struct stat info {};
  // Asks the descriptor, not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &info) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(info.st_mode)) return io_fail(IoErrorKind::InvalidInput, "not a regular file");
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > max_bytes) return too_large(max_bytes);
  return static_cast<std::size_t>(size);
}

}  // namespace

// Follows links, so a dangling one gives false, as does any other stat failure, such as a
// directory that may not be searched.
bool exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

IoResult<std::string> read_bytes(const std::filesystem::path& path, ReadOptions options) {
  auto fd = open_for_reading(path, options.follow_symlinks);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto size = regular_size(fd->get(), options.max_bytes);
  if (!size) return std::unexpected(std::move(size.error()));
  // The file may grow while it is read: the bound holds for the bytes read.
  std::string content;
  // The size is only a hint for the allocation; the loop reads until end of file, whether the file
  // grew or shrank.
  content.reserve(*size);
  std::array<std::byte, 64 * 1024> buffer;
  for (;;) {
    auto n = fd_io::read_some(fd->get(), buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return content;
    // Checked before appending, so content never exceeds the limit: with a limit of 100 and 90
    // bytes held, a chunk of 20 fails, while one of 10 fits.
    if (content.size() + *n > options.max_bytes) return too_large(options.max_bytes);
    content.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

IoResult<std::string> read(const std::filesystem::path& path, ReadOptions options) {
  auto content = read_bytes(path, options);
  if (!content) return content;
  if (!text::is_valid_utf8(*content))
    return io_fail(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return content;
}

}  // namespace mox::platform::text_file
