#pragma once

#include <string>
#include <string_view>

// The names of the daemon's four pipes. Every program that shares a home folder
// derives the same names from it, so they all meet on the same pipes. Nothing is
// cached: each call reads the home folder from the environment as it is then.
namespace mox::daemon::ipcname {

// The bytes hashed for a home path: its Windows prefix (when it has one), its
// non-empty components run together, and a checksum of their lengths, so that
// separators, doubled or trailing slashes and "." components do not matter.
std::string hash_input(std::string_view home);

// SipHash-1-3 (keys 0) of `hash_input(home)` as 16 lower-case hexadecimal digits.
std::string suffix_for_home(std::string_view home);

// The suffix of the current home folder.
std::string home_suffix();

std::string seed_pipe_name();
std::string drive_pipe_name();
std::string broker_pipe_name();
std::string tunnel_pipe_name();

}  // namespace mox::daemon::ipcname
