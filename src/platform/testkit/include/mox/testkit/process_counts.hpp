#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "mox/platform/sanitizer.hpp"
#include "mox/platform/thread.hpp"
#include "mox/testkit/wait.hpp"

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

// The threads of a sanitizer's runtime (ThreadSanitizer's background thread),
// which are none of ours and never counted; noted by note_runtime_threads().
inline std::set<std::string>& runtime_threads() {
  static std::set<std::string> ids;
  return ids;
}

// Called first thing in a test process. ThreadSanitizer starts its thread
// beside the first one the process starts: start one, let it end, and note
// every thread but this one.
inline void note_runtime_threads() {
  if constexpr (!platform::sanitizer::kThread) return;
  pid_t started = 0;
  std::thread([&started] { started = ::gettid(); }).join();
  const auto gone = std::filesystem::path("/proc/self/task") / std::to_string(started);
  eventually([&] { return !std::filesystem::exists(gone); });
  const std::string self = std::to_string(::gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    if (const auto id = entry.path().filename().string(); id != self) runtime_threads().insert(id);
}

// Our threads: those of this process less the sanitizer's.
inline std::size_t our_threads() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (!runtime_threads().contains(it->path().filename().string())) ++count;
  return count;
}

// Our threads that run a body; those waiting for the next one (which the
// thread layer keeps for reuse) are not counted.
inline std::size_t busy_threads() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (runtime_threads().contains(it->path().filename().string())) continue;
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread that ended meanwhile has no name to read and is not counted.
    if (std::getline(comm, name) && name != platform::kIdleThreadName) ++count;
  }
  return count;
}

// The arenas of the C library's heap, from its own report; 0 when it gives
// none. Under a sanitizer its allocator serves instead and they stay unused.
inline std::size_t heap_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* report = ::open_memstream(&text, &size);
  if (report == nullptr) return 0;
  ::malloc_info(0, report);
  std::fclose(report);
  std::size_t count = 0;
  const std::string_view view(text, size);
  for (auto at = view.find("<heap nr="); at != std::string_view::npos;
       at = view.find("<heap nr=", at + 1))
    ++count;
  std::free(text);
  return count;
}

// Less the descriptor that lists the folder.
inline std::size_t open_descriptors() { return entries_in("/proc/self/fd") - 1; }

// A number in the status of a process ("self": this one), by the field's
// name with its colon; 0 once the process is gone.
inline std::size_t status_number(const std::string& pid, std::string_view field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  return 0;
}

// The resident memory of a process, in bytes; 0 once it is gone.
inline std::size_t resident_bytes(const std::string& pid = "self") {
  return status_number(pid, "VmRSS:") * 1024;
}

// The threads a process runs now, a sanitizer's own included; 0 once it is gone.
inline std::size_t thread_count(const std::string& pid = "self") {
  return status_number(pid, "Threads:");
}

// The processor time a process ("self": this one) has used, user and system,
// in seconds, at the kernel's tick (usually 10 ms); 0 once it is gone.
inline double cpu_seconds(const std::string& pid = "self") {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks; the fields after it do not.
  const std::size_t after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
  for (int i = 0; i < 11 && fields >> field; ++i) {
  }
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace mox::testkit
