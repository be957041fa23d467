#pragma once

#include <chrono>
#include <thread>

namespace mox::testkit {

// Polls `done` until it holds or the deadline passes; returns its last value.
template <class Done>
bool wait_for(Done done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace mox::testkit
