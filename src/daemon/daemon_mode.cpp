#include "mox/daemon/daemon_mode.hpp"

#include <fmt/format.h>

#include <string_view>

#include "mox/broker/broker.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/thread.hpp"
#include "mox/wire/ipcname.hpp"
#include "mox/wire/msg_kinds.hpp"
#include "mox/wire/small_pipe.hpp"
#include "mox/wire/transport.hpp"

namespace mox::daemon {

namespace frame = wire::frame;
namespace transport = wire::transport;
namespace ipcname = wire::ipcname;
namespace msg = wire::msg;
namespace small_pipe = wire::small_pipe;

namespace {

small_pipe::Answer answer_ping(const frame::Envelope& envelope) {
  if (envelope.kind != msg::kind::ping) return {};
  return {.reply = frame::Envelope::make(std::string(msg::kind::pong), nullptr)};
}

// The hubs' notices need no answer and no action here.
small_pipe::Answer take_one_notice(const frame::Envelope&) { return {.last = true}; }

}  // namespace

platform::IoError run_daemon(const store::Home& home) {
  const std::string& root = home.root().native();
  auto broker = broker::Broker::bind({.pipe = ipcname::broker_pipe_name(root),
                                      .home = home,
                                      .journal_path = broker::effects_log_path(home)});
  if (!broker) return std::move(broker.error());
  const struct {
    std::string_view thread;
    std::string pipe;
    small_pipe::Handler handler;
  } pipes[] = {
      {"seed-pipe", ipcname::seed_pipe_name(root), answer_ping},
      {"drive-pipe", ipcname::drive_pipe_name(root), take_one_notice},
      {"tunnel-pipe", ipcname::tunnel_pipe_name(root), take_one_notice},
  };
  for (const auto& [thread, pipe, handler] : pipes) {
    auto listener = transport::bind_listener(pipe);
    if (!listener) return std::move(listener.error());
    platform::spawn_detached(thread, [pipe, handler, listener = std::move(*listener)] {
      const auto error = small_pipe::serve(listener, handler);
      platform::diagnostic::print("daemon: ", fmt::format("{}: {}", pipe, error.message));
    });
  }
  return broker->serve();
}

bool is_daemon_command(int argc, char** argv) {
  return argc == 4 && std::string_view(argv[1]) == "daemon" && std::string_view(argv[2]) == "run" &&
         std::string_view(argv[3]) == "--detached";
}

std::optional<int> run_if_daemon_command(int argc, char** argv) {
  if (!is_daemon_command(argc, argv)) return std::nullopt;
  const auto error = run_daemon(store::Home::from_env());
  platform::diagnostic::print("daemon: ", error.message);
  return 1;
}

}  // namespace mox::daemon
