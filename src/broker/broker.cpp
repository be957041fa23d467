#include "mox/broker/broker.hpp"

#include "mox/platform/thread.hpp"
#include "mox/store/perch.hpp"
#include "mox/wire/transport.hpp"

namespace mox::broker {

namespace net = wire::net;
namespace transport = wire::transport;

std::filesystem::path effects_log_path() { return store::perch::home_dir() / "daemon-effects.log"; }

IoResult<Broker> Broker::bind(std::string_view pipe_name) {
  return bind_at(pipe_name, effects_log_path());
}

IoResult<Broker> Broker::bind_at(std::string_view pipe_name,
                                 const std::filesystem::path& journal_path) {
  return bind_with_net(pipe_name, journal_path, nullptr);
}

IoResult<Broker> Broker::bind_with_net(std::string_view pipe_name,
                                       const std::filesystem::path& journal_path,
                                       std::shared_ptr<net::NetHost> host) {
  return bind_with(pipe_name, journal_path, std::move(host), kBacklogCapacity);
}

IoResult<Broker> Broker::bind_with(std::string_view pipe_name,
                                   const std::filesystem::path& journal_path,
                                   std::shared_ptr<net::NetHost> host,
                                   std::size_t backlog_capacity) {
  auto listener = transport::bind_listener(pipe_name);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto journal = journal::open_journal(journal_path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto shared = std::make_shared<BrokerShared>(std::move(*listener), std::move(*journal));
  shared->net_host = std::move(host);
  shared->backlog_capacity = backlog_capacity;
  return Broker(std::move(shared));
}

platform::IoError Broker::serve() const {
  for (;;) {
    auto stream = shared_->listener.accept();
    if (!stream) return std::move(stream.error());
    platform::spawn_detached("broker-conn",
                             [broker = *this, stream = std::move(*stream)]() mutable {
                               (void)handle_connection(broker, std::move(stream));
                             });
  }
}

std::optional<std::uint32_t> Broker::session_pid(std::uint64_t session_id) const {
  auto entry = shared_->sessions->find(session_id);
  if (!entry) return std::nullopt;
  return entry->pty->pid();
}

std::size_t Broker::session_count() const { return shared_->sessions->size(); }

}  // namespace mox::broker
