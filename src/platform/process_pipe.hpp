#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "mox/platform/io_error.hpp"
#include "mox/platform/unique_fd.hpp"

// What the two ways of starting a process share.
namespace mox::platform::process::detail {

// The search path execvp falls back to when PATH is unset.
inline constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec, so no child keeps one by accident.
[[nodiscard]] inline IoResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace mox::platform::process::detail
