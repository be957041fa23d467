/*
 * Starts a broker program as a child process, waits until it reports itself ready, and ends it
 * when the object is dropped. The short constructor turns the limits into arguments and hands on
 * to the one that spawns. That one blocks on the child's standard output, so code holding a
 * BrokerProcess knows the ready line has come. The measures read the child from outside, by its
 * pid.
 */
#include "mox/testkit/broker_process.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/env.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/served_broker.hpp"

namespace mox::programs {
// The path of broker_process in this build.
extern const char* const broker_process;
}  // namespace mox::programs

namespace mox::testkit {

namespace {

std::vector<std::string> args_of(const BrokerProcessLimits& limits) {
  std::vector<std::string> args;
  // A bare number is the thread limit and the queue size goes by its prefix: limits of 64 and 1024
  // give "64" and "--input-queue-bytes=1024". An unset limit adds nothing, which leaves the
  // program its default.
  if (limits.threads) args.push_back(std::to_string(*limits.threads));
  if (limits.input_queue_bytes)
    args.push_back("--input-queue-bytes=" + std::to_string(*limits.input_queue_bytes));
  return args;
}

}  // namespace

BrokerProcess::BrokerProcess(const store::Home& home, BrokerProcessLimits limits)
    : BrokerProcess(home, programs::broker_process, args_of(limits)) {}

BrokerProcess::BrokerProcess(const store::Home& home, std::string program,
                             std::vector<std::string> args)
    : pipe_(fresh_pipe_name("mox-test-process")) {
  platform::process::Command command;
  command.program = std::move(program);
  // The program takes these two by position, so the extra arguments must come after them.
  command.args = {pipe_, home.root().string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = platform::env::snapshot();
  command.stdout_mode = platform::process::Stdio::Pipe;
  // Inherited, so that the child's own message about a failed start shows beside the fatal one
  // below.
  command.stderr_mode = platform::process::Stdio::Inherit;
  auto spawned = platform::process::spawn(command);
  if (!spawned) platform::fatal("cannot start the broker process: " + spawned.error().message);
  child_ = std::move(spawned->child);
  std::array<char, 6> ready{};
  if (!platform::fd_io::read_exact(spawned->stdout_pipe.get(),
                                   std::as_writable_bytes(std::span(ready))) ||
      std::string_view(ready.data(), ready.size()) != "ready\n")
    platform::fatal("the broker process did not come up");
}

BrokerProcess::~BrokerProcess() {
  // Best effort: a broker that has already ended has nothing to kill; the wait reaps it.
  (void)child_.kill();
  (void)child_.wait();
}

bool BrokerProcess::alive() {
  // A poll that fails counts as not alive, like one that finds an exit; only a poll that succeeds
  // and finds none gives true.
  auto ended = child_.try_wait();
  return ended && !*ended;
}

std::size_t BrokerProcess::resident_bytes() const {
  return testkit::resident_bytes(std::to_string(child_.pid()));
}

std::size_t BrokerProcess::threads() const {
  return testkit::thread_count(std::to_string(child_.pid()));
}

double BrokerProcess::cpu_seconds() const {
  return testkit::cpu_seconds(std::to_string(child_.pid()));
}

}  // namespace mox::testkit
