#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "mox/platform/thread.hpp"

// What this process holds, for the tests and measures that check nothing is left behind.
namespace mox::testkit {

// The entries of a folder; none when it cannot be listed.
inline std::size_t entries_in(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// Threads of this process that run a body; those waiting for the next one
// (which the thread layer keeps for reuse) are not counted.
inline std::size_t busy_threads() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread that ended meanwhile has no name to read and is not counted.
    if (std::getline(comm, name) && name != platform::kIdleThreadName) ++count;
  }
  return count;
}

// Less the descriptor that lists the folder.
inline std::size_t open_descriptors() { return entries_in("/proc/self/fd") - 1; }

// The resident memory of a process ("self": this one), in bytes; 0 once it is gone.
inline std::size_t resident_bytes(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace mox::testkit
