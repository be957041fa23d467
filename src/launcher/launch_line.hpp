#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/env.hpp"

// The command lines the launcher hands to other programs: the Windows form
// (as CreateProcess and cmd.exe split it) that the WMI script carries, and the
// /bin/sh form that this platform's stand-ins for WMI and the scheduled task run.
namespace mox::launcher::launch_line {

using platform::env::Pairs;

// Appends `arg` as a Windows program splits its command line: unchanged when
// it is not empty and holds no space, tab or double quote; otherwise in double
// quotes, backslashes doubled where they come before a quote.
void quote_arg(std::string& out, std::string_view arg);

// The quoted program, then a space and the quoted text of each argument.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// The caller's settings a daemon started by a service gets: the variables of
// `env`, in its order, whose name begins with "MOX_".
Pairs forwarded_settings(const Pairs& env);

// What a program that a service starts finds around it of `env`: the search
// path, the home and the runtime folder, which decides where the daemon's
// pipes are, so a daemon started that way serves them where its caller looks.
Pairs service_environment(const Pairs& env);

// "cmd.exe /c ", a `set "NAME=VALUE" & ` for each forwarded setting whose
// value holds no double quote (a `set "..."` cannot carry one), then
// `start "" /b ` and the command line.
std::string cmd_start_line(std::string_view program, const std::vector<std::string>& args,
                           const Pairs& env);

// `arg` in single quotes for /bin/sh, each ' written as '\''.
std::string sh_quote(std::string_view arg);

// The same start as a /bin/sh line: NAME='VALUE' for each forwarded setting
// whose name the shell can assign, then `exec` and the quoted program and arguments.
std::string sh_start_line(std::string_view program, const std::vector<std::string>& args,
                          const Pairs& env);

}  // namespace mox::launcher::launch_line
