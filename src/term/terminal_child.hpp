#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Starts a program as the leader of a new session whose controlling terminal
// is a pty's child side.
namespace mox::term::terminal_child {

struct Launch {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::optional<std::string> cwd;
  std::string terminal;  // the pty's child side, opened by the child itself
};

// The child's process id, or the errno of the step that failed before exec
// (the failed child is already reaped).
struct Started {
  pid_t pid = -1;
  int error = 0;
};

Started start(Launch launch);

}  // namespace mox::term::terminal_child
