#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/child.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/platform/unique_fd.hpp"

// Starting background children: no terminal, a session of their own, each
// standard stream on the null device, a pipe to us, or ours.
namespace mox::platform::process {

enum class Stdio { Null, Pipe, Inherit };

struct Command {
  // A bare name is searched (program_search) on the PATH of `env`, or on
  // /bin:/usr/bin without one; a name with '/' is used as is.
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;
  env::Pairs env;  // the child's whole environment
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
};

// The started child and our ends of the pipes that were asked for.
struct Spawned {
  Child child;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Starts the child with every signal at its default and an empty signal mask.
// A program that cannot be found or executed, or a working folder that does
// not exist, is reported here and no child is left behind.
IoResult<Spawned> spawn(const Command& command);

// The texts as exec takes them: pointers into `texts`, ended by a null one.
std::vector<char*> exec_pointers(std::vector<std::string>& texts);

}  // namespace mox::platform::process
