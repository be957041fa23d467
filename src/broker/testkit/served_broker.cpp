/*
 * Runs a broker inside the calling process, on a thread that serves from construction until the
 * destructor stops it. start goes through serve, which binds first, so a failed bind ends the
 * program before the thread exists.
 */
#include "mox/testkit/served_broker.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "mox/platform/fatal.hpp"

namespace mox::testkit {

std::string fresh_pipe_name(std::string_view prefix) {
  // The pid keeps processes apart and the count keeps names apart within one, whatever the prefix.
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}-{}", prefix, ::getpid(), counter++);
}

ServedBroker::ServedBroker(std::string pipe_name, broker::Broker bound)
    : pipe(std::move(pipe_name)),
      broker(std::move(bound)),
      // Ends at the destructor's stop; an accept failing first shows in the tests as no answer.
      serving([b = broker] { (void)b.serve(); }) {}

ServedBroker::~ServedBroker() {
  // The stop must come first: join waits for serve to return.
  broker.stop();
  serving.join();
}

ServedBroker ServedBroker::serve(broker::Options options) {
  options.pipe = fresh_pipe_name();
  if (options.journal_path.empty()) options.journal_path = broker::effects_log_path(options.home);
  auto bound = broker::Broker::bind(options);
  if (!bound) platform::fatal("cannot bind a broker: " + bound.error().message);
  // Built directly in the caller's place, as the type can be neither copied nor moved.
  return ServedBroker(options.pipe, std::move(*bound));
}

ServedBroker ServedBroker::start(const store::Home& home, std::size_t capacity) {
  return serve({.home = home, .backlog_capacity = capacity});
}

}  // namespace mox::testkit
