#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "mox/broker/broker.hpp"
#include "mox/journal/effect_journal.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "open_connections.hpp"
#include "session_table.hpp"

namespace mox::broker {

// What every thread of one broker shares.
class BrokerState {
 public:
  BrokerState(platform::local_socket::Listener listener,
              std::shared_ptr<journal::EffectJournal> journal, Options options)
      : listener(std::move(listener)),
        sessions(std::make_shared<SessionTable>()),
        journal(std::move(journal)),
        home(std::move(options.home)),
        backlog_capacity(options.backlog_capacity),
        net_host(std::move(options.net_host)),
        restart_signal(std::move(options.restart_signal)),
        given_input_queue_depth(options.input_queue_depth),
        input_queue_bytes(options.input_queue_bytes),
        hello_timeout(options.hello_timeout),
        max_connections(options.max_connections),
        given_commit_deadline(options.inject_commit_deadline) {}

  // Both are let go by a stop, once no connection thread is left to use them.
  std::optional<platform::local_socket::Listener> listener;
  const TableRef sessions;
  std::shared_ptr<journal::EffectJournal> journal;
  std::atomic<std::uint64_t> next_session_id{1};
  const store::Home home;
  const std::size_t backlog_capacity;
  const std::shared_ptr<wire::net::NetHost> net_host;
  const std::shared_ptr<std::atomic<bool>> restart_signal;
  // Tunables given in the options; without them each use reads the environment.
  const std::optional<std::uint64_t> given_input_queue_depth;
  const std::uint64_t input_queue_bytes;
  const std::chrono::milliseconds hello_timeout;
  const std::size_t max_connections;
  const std::optional<std::chrono::milliseconds> given_commit_deadline;

  // The accept loop and one thread per connection.
  const platform::ThreadGroup connection_threads;
  // What the sessions run: readers, exit watchers, input writers, subscriber
  // writers, and the workers and output readers of translation binaries.
  const platform::ThreadGroup session_threads;
  OpenConnections connections;
  // Accepted connections whose thread has not ended, counted by the accept loop.
  std::atomic<std::size_t> connection_count{0};
  std::atomic<bool> stopping{false};
  // One stop at a time. It guards no member: what a stop lets go is read
  // without it by the threads the stop waits for first.
  platform::Mutex stop_mutex;
};

inline BrokerState& state_of(const Broker& broker) { return *broker.state_; }

}  // namespace mox::broker
