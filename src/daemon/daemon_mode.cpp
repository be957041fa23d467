#include "mox/daemon/daemon_mode.hpp"

#include <cstdio>
#include <functional>
#include <string_view>

#include "mox/broker/broker.hpp"
#include "mox/platform/thread.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/ipcname.hpp"
#include "mox/wire/msg_kinds.hpp"
#include "mox/wire/transport.hpp"

namespace mox::daemon {

namespace frame = wire::frame;
namespace codec = wire::codec;
namespace transport = wire::transport;
namespace ipcname = wire::ipcname;
namespace msg = wire::msg;

namespace {

using platform::local_socket::Listener;
using platform::local_socket::Stream;

// Serves every connection of `listener` on a thread of its own, after the hello.
void serve_pipe(std::shared_ptr<Listener> listener,
                std::function<void(const Stream&)> after_hello) {
  platform::spawn_detached("pipe-accept", [listener, after_hello] {
    while (auto stream = listener->accept()) {
      platform::spawn_detached("pipe-conn", [stream = std::move(*stream), after_hello] {
        if (transport::accept_hello(stream.fd(), frame::Role::Brain)) after_hello(stream);
      });
    }
  });
}

void answer_pings(const Stream& stream) {
  while (auto envelope = codec::read_frame(stream.fd())) {
    if (envelope->kind != msg::kind::ping) continue;
    if (!codec::write_frame(stream.fd(),
                            frame::Envelope::make(std::string(msg::kind::pong), nullptr)))
      return;
  }
}

// The hubs' notices need no answer and no action here.
void take_one_notice(const Stream& stream) { (void)codec::read_frame(stream.fd()); }

}  // namespace

platform::IoError run_daemon(const store::Home& home) {
  const std::string& root = home.root().native();
  auto broker = broker::Broker::bind({.pipe = ipcname::broker_pipe_name(root),
                                      .home = home,
                                      .journal_path = broker::effects_log_path(home)});
  if (!broker) return std::move(broker.error());
  const std::pair<std::string, std::function<void(const Stream&)>> pipes[] = {
      {ipcname::seed_pipe_name(root), answer_pings},
      {ipcname::drive_pipe_name(root), take_one_notice},
      {ipcname::tunnel_pipe_name(root), take_one_notice},
  };
  for (const auto& [name, serve] : pipes) {
    auto listener = transport::bind_listener(name);
    if (!listener) return std::move(listener.error());
    serve_pipe(std::make_shared<Listener>(std::move(*listener)), serve);
  }
  return broker->serve();
}

bool is_daemon_command(int argc, char** argv) {
  return argc == 4 && std::string_view(argv[1]) == "daemon" && std::string_view(argv[2]) == "run" &&
         std::string_view(argv[3]) == "--detached";
}

int run_daemon_command() {
  const auto error = run_daemon(store::Home::from_env());
  std::fprintf(stderr, "daemon: %s\n", error.message.c_str());
  return 1;
}

}  // namespace mox::daemon
