#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "mox/broker/broker.hpp"
#include "mox/store/home.hpp"

namespace mox::testkit {

// A pipe name that no other broker uses: the prefix, this process's id and a count.
std::string fresh_pipe_name(std::string_view prefix = "mox-test");

// A broker bound on a fresh name, served on a thread of its own and stopped
// when dropped. A broker that cannot be bound ends the program.
struct ServedBroker {
  ServedBroker(std::string pipe_name, broker::Broker bound);
  ServedBroker(const ServedBroker&) = delete;
  ServedBroker& operator=(const ServedBroker&) = delete;
  ~ServedBroker();

  // `options` on a fresh pipe name, the journal in the home unless they name one.
  static ServedBroker serve(broker::Options options);
  static ServedBroker start(const store::Home& home,
                            std::size_t capacity = broker::kBacklogCapacity);

  std::string pipe;
  broker::Broker broker;
  std::thread serving;
};

}  // namespace mox::testkit
