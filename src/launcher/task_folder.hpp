#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/launcher/launch_system.hpp"
#include "mox/platform/io_error.hpp"

// This platform's one-shot scheduled tasks: a folder of command files, one per
// task name, read by the scheduled-task tool's /create, /run and /delete with
// the results and texts that tool gives. A run hands the task's /bin/sh line
// to `start`, as the scheduler would start it: not as the caller's child.
namespace mox::launcher::task_folder {

namespace fs = std::filesystem;

using StartLine = std::function<platform::IoResult<std::uint32_t>(const std::string& sh_line)>;

ToolRun run_schtasks(const fs::path& folder, const std::vector<std::string>& args,
                     const StartLine& start);

}  // namespace mox::launcher::task_folder
