#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mox/platform/child.hpp"
#include "mox/store/home.hpp"

namespace mox::testkit {

// What the broker in a BrokerProcess is held to.
struct BrokerProcessLimits {
  // The most threads the process may run.
  std::optional<std::size_t> threads{};
  // The bytes a session's input queue may hold, else the broker's default.
  std::optional<std::uint64_t> input_queue_bytes{};
};

// A broker served by a process of its own on a fresh pipe name, killed when
// dropped, for what is looked at from outside: whether it survives, its memory.
// A broker that does not come up ends the program.
class BrokerProcess {
 public:
  explicit BrokerProcess(const store::Home& home, BrokerProcessLimits limits = {});
  // Another program that takes PIPE HOME, then `args`, and says "ready" as
  // broker_process does.
  BrokerProcess(const store::Home& home, std::string program, std::vector<std::string> args);
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;
  ~BrokerProcess();

  const std::string& pipe() const { return pipe_; }
  // False once the process has ended, for whatever reason.
  bool alive();
  std::size_t resident_bytes() const;
  // The threads the process runs now (a sanitizer's own included); 0 once it is gone.
  std::size_t threads() const;
  // User and system time the process has used, in seconds.
  double cpu_seconds() const;

 private:
  std::string pipe_;
  platform::Child child_;
};

}  // namespace mox::testkit
