#pragma once

#include <chrono>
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
[[nodiscard]] IoResult<Spawned> spawn(const Command& command);

// What a bounded run gives back once the child has ended: every byte it wrote
// to each output, unchanged, and how it ended.
struct Captured {
  std::string out;
  std::string err;
  ExitStatus status;
};

// The longest pause between two looks at a bounded run's child.
inline constexpr std::chrono::milliseconds kBoundedPollInterval{20};
// After the child has ended, how long its output pipes may stay open at least
// (a descendant may hold them) before the rest of its process group is killed.
inline constexpr std::chrono::seconds kBoundedDrainGrace{1};

// Waits for a child started with its outputs on pipes (an output not piped reads
// as empty) for at most `limit`, reading both outputs and feeding `stdin_text`
// to its input pipe, if it has one, which is then closed. Once the child has
// ended, the outputs are read to their end, or until the run's deadline but at
// least kBoundedDrainGrace; then the child's process group is killed and what
// was read is returned. None when the limit passed first: the child's process
// group has been killed and the child reaped.
[[nodiscard]] IoResult<std::optional<Captured>> wait_bounded(Spawned spawned,
                                                             std::string_view stdin_text,
                                                             std::chrono::nanoseconds limit);

// Starts `command` with its outputs on pipes and its input on a pipe fed
// `stdin_text`, or on the null device without one, and waits as wait_bounded.
[[nodiscard]] IoResult<std::optional<Captured>> run_bounded(
    Command command, std::optional<std::string_view> stdin_text, std::chrono::nanoseconds limit);

// The texts as exec takes them: pointers into `texts`, ended by a null one.
std::vector<char*> exec_pointers(std::vector<std::string>& texts);

}  // namespace mox::platform::process
