#include "delivery_steps.hpp"
#include "mox/msg/delivery.hpp"
#include "mox/platform/tcp.hpp"
#include "mox/store/agent_registry.hpp"
#include "mox/store/perch.hpp"
#include "wire_message.hpp"

namespace mox::msg::delivery {

namespace fs = std::filesystem;

namespace {

// A registered agent that cannot be reached and whose process is gone will
// never listen again; one whose process runs, or that recorded none, may.
void forget_if_dead(std::string_view to, const fs::path& registry_dir) {
  auto pid = store::agent_registry::agent_pid(to, registry_dir);
  if (pid && !store::perch::pid_alive(*pid))
    // A row that stays is forgotten at the next send that cannot connect.
    (void)store::agent_registry::delete_agent(to, registry_dir);
}

}  // namespace

bool send_live(std::string_view to, std::string_view from, std::string_view body,
               const fs::path& registry_dir) {
  // A text the frame cannot carry goes to the spool without a connection.
  if (!wire_message::fits(from.size(), body.size())) return false;
  auto address_text = store::agent_registry::lookup_agent(to, registry_dir);
  if (!address_text) return false;
  // A literal address only: a name would wait on a resolver with no bound.
  auto address = platform::tcp::parse_socket_address(*address_text);
  if (!address) return false;
  auto stream = platform::tcp::connect(*address, kConnectTimeout);
  if (!stream) {
    forget_if_dead(to, registry_dir);
    return false;
  }
  const auto deadline = platform::fd_io::Clock::now() + kSendTimeout;
  return wire_message::write_wire_message(stream->get(), from, body, deadline).has_value();
}

}  // namespace mox::msg::delivery
