#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "mox/platform/io_error.hpp"

// Whole files read as UTF-8 text: records, manifests, keys, notes. What is at
// the path may have been put there by another program or user, so it is
// opened without waiting (a FIFO or a device never blocks the reader), read
// only when it is a regular file, and only up to a size its caller chooses.
namespace mox::platform::text_file {

// What a reader accepts.
struct ReadOptions {
  // Larger files fail. A bound for files whose reader names none; every
  // reader of a known kind of file gives its own.
  std::size_t max_bytes = std::size_t{16} << 20;
  // Off: a symbolic link at the path fails instead of being followed.
  bool follow_symlinks = true;
};

// Whether anything (a file, a folder, ...) is at the path, links followed.
bool exists(const std::filesystem::path& path);

// The whole file as bytes. Anything but a regular file fails as invalid input
// ("not a regular file", "a symbolic link, not followed"), a file larger than
// the options allow as invalid data.
[[nodiscard]] IoResult<std::string> read_bytes(const std::filesystem::path& path,
                                               ReadOptions options = {});

// read_bytes, and a file that is not valid UTF-8 fails as invalid data.
[[nodiscard]] IoResult<std::string> read(const std::filesystem::path& path,
                                         ReadOptions options = {});

}  // namespace mox::platform::text_file
