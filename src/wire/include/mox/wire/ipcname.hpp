#pragma once

#include <string>
#include <string_view>

// The names of the daemon's four pipes. Every program that shares a home folder
// derives the same names from it, so they all meet on the same pipes. The home
// folder is the caller's to give: the protocol does not read the store.
namespace mox::wire::ipcname {

// The bytes hashed for a home path: its Windows prefix (when it has one), its
// non-empty components run together, and a checksum of their lengths, so that
// separators, doubled or trailing slashes and "." components do not matter.
std::string hash_input(std::string_view home);

// SipHash-1-3 (keys 0) of `hash_input(home)` as 16 lower-case hexadecimal digits.
std::string suffix_for_home(std::string_view home);

std::string seed_pipe_name(std::string_view home);
std::string drive_pipe_name(std::string_view home);
std::string broker_pipe_name(std::string_view home);
std::string tunnel_pipe_name(std::string_view home);

}  // namespace mox::wire::ipcname
