#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

// Whether the agent behind a perch is alive, and where a shell's folder is.
// Path functions never touch the disk; the home's own paths are store::Home's.
namespace mox::store::perch {

// A shell's folder, a plain join: no nesting applies to the owner.
std::filesystem::path shell_dir(const std::filesystem::path& base, std::string_view owner,
                                std::string_view shell);

// Unreadable records count as alive; a string status is alive exactly when it
// is "online"; else an integer pid decides by its low 32 bits.
bool is_alive(const std::filesystem::path& folder);
// A running, non-zombie process with this id exists and we may signal it.
bool pid_alive(std::uint32_t pid);

}  // namespace mox::store::perch
