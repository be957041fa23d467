#pragma once

#include <cstdint>

#include "mox/platform/fatal.hpp"
#include "mox/platform/process.hpp"

namespace mox::testkit {

// The pid of a process that has ended and been reaped.
inline std::uint32_t dead_pid() {
  platform::process::Command command;
  command.program = "/bin/true";
  auto spawned = platform::process::spawn(command);
  if (!spawned || !spawned->child.wait()) platform::fatal("cannot run /bin/true");
  return static_cast<std::uint32_t>(spawned->child.pid());
}

}  // namespace mox::testkit
