#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mox/launcher/launch_system.hpp"
#include "mox/platform/io_error.hpp"

// The WMI rung's texts: the PowerShell script that has WMI's
// Win32_Process.Create start a command line, its -EncodedCommand form, the
// script this platform runs in its place, and the reading of either one's answer.
namespace mox::launcher::wmi {

using platform::IoResult;

// Four statements joined by "; ": quiet progress, a startup of a detached
// process with a hidden window, the Create call with `command_line` in single
// quotes (the caller doubles the quotes inside it), and "Write-Output" of the
// return value and the process id.
std::string wmi_script(std::string_view command_line);

// The script as UTF-16 little-endian bytes in padded standard base64.
std::string encode_command(std::string_view script);

// Starts `sh_line` with /bin/sh in a session of its own, without waiting for
// it and with its streams on the null device, and prints "0 " and its process
// id, as the Create call's answer reads.
std::string stand_in_script(std::string_view sh_line);

// The answer of a finished run: the process id, or "WMI launch: ..." errors
// for a failed run, an unreadable answer, a non-zero return value and a
// missing process id.
[[nodiscard]] IoResult<std::uint32_t> parse_result(const ToolRun& run);

}  // namespace mox::launcher::wmi
