#include "mox/broker/broker.hpp"

#include <thread>

#include "broker_handlers.hpp"
#include "broker_state.hpp"
#include "mox/platform/heap.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/wire/transport.hpp"

namespace mox::broker {
namespace {

namespace transport = wire::transport;
namespace local_socket = platform::local_socket;

platform::IoError stopped() { return {platform::IoErrorKind::Other, "the broker was stopped"}; }

// Counts one accepted connection for as long as its thread's body lives.
class CountedConnection {
 public:
  explicit CountedConnection(std::shared_ptr<BrokerState> state) : state_(std::move(state)) {
    state_->connection_count.fetch_add(1, std::memory_order_acq_rel);
  }
  CountedConnection(CountedConnection&&) noexcept = default;
  CountedConnection& operator=(CountedConnection&&) = delete;
  ~CountedConnection() {
    if (state_) state_->connection_count.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<BrokerState> state_;
};

// What a stop does before it waits for the sessions' threads.
void end_serving(BrokerState& state) MOX_REQUIRES(state.stop_mutex) {
  state.stopping = true;
  if (state.listener) state.listener->shutdown();
  state.connections.close_all();
  // No request runs from here on, so no session starts.
  state.connection_threads.wait();
  state.listener.reset();
  state.journal.reset();
  for (const auto& [id, entry] : state.sessions->snapshot()) entry.pty->kill();
}

}  // namespace

std::filesystem::path effects_log_path(const store::Home& home) {
  return home.root() / "daemon-effects.log";
}

IoResult<Broker> Broker::bind(Options options) {
  auto listener = transport::bind_listener(options.pipe);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto journal = journal::open_journal(options.journal_path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return Broker(
      std::make_shared<BrokerState>(std::move(*listener), std::move(*journal), std::move(options)));
}

platform::IoError Broker::serve() const {
  // Each connection has a thread of its own; frames of every size come and go
  // on them all.
  platform::heap::share_arenas();
  // Counted from before the check, so a stop either waits for this loop or
  // is seen by it.
  const auto serving = state_->connection_threads.join();
  if (state_->stopping) return stopped();
  for (;;) {
    auto stream = state_->listener->accept();
    if (!stream) {
      if (state_->stopping) return stopped();
      if (!local_socket::accept_error_passes(stream.error())) return std::move(stream.error());
      // Descriptors or memory are short for now; the connections that end give them back.
      std::this_thread::sleep_for(local_socket::kAcceptPause);
      continue;
    }
    // Past the cap, and when no thread can be had, the connection is closed at
    // once (its stream goes with the unrun body); the broker goes on.
    if (state_->connection_count.load(std::memory_order_acquire) >= state_->max_connections)
      continue;
    (void)state_->connection_threads.try_spawn(
        "broker-conn",
        [count = CountedConnection(state_), state = state_, stream = std::move(*stream)]() mutable {
          // Only a failed hello ends a connection in error; there is nobody else to tell.
          (void)handle_connection(*state, std::move(stream));
        });
  }
}

void Broker::stop() const {
  BrokerState& state = *state_;
  platform::LockGuard lock(state.stop_mutex);
  end_serving(state);
  state.session_threads.wait();
}

bool Broker::stop_within(std::chrono::milliseconds limit) const {
  BrokerState& state = *state_;
  platform::LockGuard lock(state.stop_mutex);
  end_serving(state);
  return state.session_threads.wait_for(limit);
}

std::optional<std::uint32_t> Broker::session_pid(std::uint64_t session_id) const {
  auto entry = state_->sessions->find(session_id);
  if (!entry) return std::nullopt;
  return entry->pty->pid();
}

std::size_t Broker::session_count() const { return state_->sessions->size(); }

}  // namespace mox::broker
