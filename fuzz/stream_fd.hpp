#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/unique_fd.hpp"

namespace mox::fuzz {

// A descriptor that reads `bytes` and then ends, as a stream whose writer wrote
// them and hung up.
inline platform::UniqueFd stream_of(std::string_view bytes) {
  platform::UniqueFd fd(::memfd_create("fuzz-stream", MFD_CLOEXEC));
  check(fd.valid(), "memfd_create");
  check(platform::fd_io::write_all(fd.get(), platform::fd_io::bytes_of(bytes)).has_value(),
        "writing the stream");
  check(::lseek(fd.get(), 0, SEEK_SET) == 0, "rewinding the stream");
  return fd;
}

}  // namespace mox::fuzz
