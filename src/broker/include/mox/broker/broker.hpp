#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mox/broker/conn_writer.hpp"
#include "mox/broker/session_table.hpp"
#include "mox/journal/effect_journal.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/wire/net_host.hpp"

// The session broker: brains connect on a local pipe, spawn programs on ptys
// and attach to them; sessions belong to the broker and outlive the brains.
namespace mox::broker {

namespace net = wire::net;

inline constexpr std::size_t kBacklogCapacity = 4096;

struct BrokerShared {
  platform::local_socket::Listener listener;
  TableRef sessions;
  std::shared_ptr<journal::EffectJournal> journal;
  std::atomic<std::uint64_t> next_session_id{1};
  std::size_t backlog_capacity = kBacklogCapacity;
  std::shared_ptr<net::NetHost> net_host;
  // Filled by an embedding daemon that wants "brain-restart" honoured.
  std::shared_ptr<std::atomic<bool>> restart_signal;

  BrokerShared(platform::local_socket::Listener l, std::shared_ptr<journal::EffectJournal> j)
      : listener(std::move(l)), sessions(std::make_shared<SessionTable>()), journal(std::move(j)) {}
};

// A cheap handle: copies share one state.
class Broker {
 public:
  static IoResult<Broker> bind(std::string_view pipe_name);
  static IoResult<Broker> bind_at(std::string_view pipe_name,
                                  const std::filesystem::path& journal_path);
  static IoResult<Broker> bind_with_net(std::string_view pipe_name,
                                        const std::filesystem::path& journal_path,
                                        std::shared_ptr<net::NetHost> host);
  static IoResult<Broker> bind_with(std::string_view pipe_name,
                                    const std::filesystem::path& journal_path,
                                    std::shared_ptr<net::NetHost> host,
                                    std::size_t backlog_capacity);

  // The accept loop, on the caller's thread; returns only the first accept error.
  platform::IoError serve() const;

  std::optional<std::uint32_t> session_pid(std::uint64_t session_id) const;
  std::size_t session_count() const;

  BrokerShared& shared() const { return *shared_; }

 private:
  explicit Broker(std::shared_ptr<BrokerShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<BrokerShared> shared_;
};

// "daemon-effects.log" in the home folder, resolved anew on every call.
std::filesystem::path effects_log_path();

// One connection from hello to teardown; an error only when the hello fails.
IoResult<> handle_connection(const Broker& broker, platform::local_socket::Stream stream);

}  // namespace mox::broker
