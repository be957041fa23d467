#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"
#include "mox/wire/net_host.hpp"
#include "mox/wire/transport_hello.hpp"

// The session broker: brains connect on a local pipe, spawn programs on ptys
// and attach to them; sessions belong to the broker and outlive the brains.
namespace mox::broker {

inline constexpr std::size_t kBacklogCapacity = 4096;
inline constexpr std::uint64_t kInputQueueBytes = 64 << 20;
inline constexpr std::chrono::seconds kHelloTimeout = wire::transport::kHelloTimeout;
inline constexpr std::size_t kMaxConnections = 1024;

// Every field but the home has its default, so a caller names only those it sets.
struct Options {
  std::string pipe{};
  // Where sessions find the perch records of their agents.
  store::Home home;
  std::filesystem::path journal_path{};
  // None: every network request is answered "net disabled".
  std::shared_ptr<wire::net::NetHost> net_host{};
  // How many output chunks a session keeps for replay.
  std::size_t backlog_capacity = kBacklogCapacity;
  // Raised by "brain-restart", for an embedding daemon that wants it honoured.
  std::shared_ptr<std::atomic<bool>> restart_signal{};
  // A connection that has not said hello by then is closed.
  std::chrono::milliseconds hello_timeout = kHelloTimeout;
  // Connections past this many are closed as soon as they are accepted.
  std::size_t max_connections = kMaxConnections;
  // Tunables; none: read from the environment at each use
  // (MOX_INPUT_QUEUE_DEPTH, above 0; MOX_INJECT_COMMIT_DEADLINE_MS).
  std::optional<std::uint64_t> input_queue_depth{};
  // The most bytes of input a session holds for its child.
  std::uint64_t input_queue_bytes = kInputQueueBytes;
  std::optional<std::chrono::milliseconds> inject_commit_deadline{};
};

class BrokerState;

// A cheap handle: copies share one broker.
class Broker {
 public:
  // Binds the pipe and opens the journal.
  [[nodiscard]] static platform::IoResult<Broker> bind(Options options);

  // The accept loop, on the caller's thread; returns the first accept error,
  // or once the broker is stopped.
  platform::IoError serve() const;
  // Closes the listener and every connection, kills the sessions as "kill"
  // does, and returns once every thread that served the broker has ended. A
  // stopped broker serves no more.
  void stop() const;
  // The same, with at most `limit` of waiting for the threads of the sessions:
  // false when some still ran then, as the reader of a terminal that a
  // process the child left behind still holds open.
  [[nodiscard]] bool stop_within(std::chrono::milliseconds limit) const;

  std::optional<std::uint32_t> session_pid(std::uint64_t session_id) const;
  std::size_t session_count() const;

 private:
  explicit Broker(std::shared_ptr<BrokerState> state) : state_(std::move(state)) {}
  // For the library's own tests and measures, which look inside.
  friend BrokerState& state_of(const Broker& broker);

  std::shared_ptr<BrokerState> state_;
};

// "daemon-effects.log" in the home folder.
std::filesystem::path effects_log_path(const store::Home& home);

}  // namespace mox::broker
