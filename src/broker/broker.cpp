#include "mox/broker/broker.hpp"

#include "broker_handlers.hpp"
#include "broker_state.hpp"
#include "mox/platform/thread.hpp"
#include "mox/store/perch.hpp"
#include "mox/wire/transport.hpp"

namespace mox::broker {

namespace transport = wire::transport;

std::filesystem::path effects_log_path() { return store::perch::home_dir() / "daemon-effects.log"; }

IoResult<Broker> Broker::bind(Options options) {
  auto listener = transport::bind_listener(options.pipe);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto journal = journal::open_journal(options.journal_path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return Broker(
      std::make_shared<BrokerState>(std::move(*listener), std::move(*journal), std::move(options)));
}

platform::IoError Broker::serve() const {
  for (;;) {
    auto stream = state_->listener.accept();
    if (!stream) return std::move(stream.error());
    platform::spawn_detached("broker-conn",
                             [state = state_, stream = std::move(*stream)]() mutable {
                               (void)handle_connection(*state, std::move(stream));
                             });
  }
}

std::optional<std::uint32_t> Broker::session_pid(std::uint64_t session_id) const {
  auto entry = state_->sessions->find(session_id);
  if (!entry) return std::nullopt;
  return entry->pty->pid();
}

std::size_t Broker::session_count() const { return state_->sessions->size(); }

}  // namespace mox::broker
