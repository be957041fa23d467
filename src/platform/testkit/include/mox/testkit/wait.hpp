#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// Waiting for the state a test expects, instead of sleeping a fixed time.
namespace mox::testkit {

// Until `condition()` holds, looking again every millisecond; false once
// `timeout` has passed.
template <class Condition>
bool eventually(Condition&& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True while thread `tid` of this process is blocked in the system call
// `number`: SYS_futex for a lock or a condition variable, SYS_ppoll for a
// wait on a descriptor.
inline bool blocked_in(pid_t tid, long number) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  return (file >> first) && first == std::to_string(number);
}

// Until thread `tid` is blocked in the system call `number`.
inline bool blocks_in(pid_t tid, long number) {
  return eventually([&] { return blocked_in(tid, number); });
}

}  // namespace mox::testkit
