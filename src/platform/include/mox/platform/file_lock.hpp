#pragma once

#include "mox/platform/io_error.hpp"

// Advisory whole-file locks (flock) on an open descriptor; closing the last
// descriptor of the open file releases the lock.
namespace mox::platform::file_lock {

// Takes the exclusive lock, waiting while another holder has it.
[[nodiscard]] IoResult<> lock_exclusive(int fd);
// Takes it only when nobody holds it: false while another does.
[[nodiscard]] IoResult<bool> try_lock_exclusive(int fd);

}  // namespace mox::platform::file_lock
