#include "mox/daemon/daemon_mode.hpp"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mox/broker/broker.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/platform/stop_signals.hpp"
#include "mox/platform/thread.hpp"
#include "mox/wire/ipcname.hpp"
#include "mox/wire/msg_kinds.hpp"
#include "mox/wire/small_pipe.hpp"
#include "mox/wire/transport.hpp"

namespace mox::daemon {

namespace fs = std::filesystem;
namespace frame = wire::frame;
namespace transport = wire::transport;
namespace ipcname = wire::ipcname;
namespace msg = wire::msg;
namespace small_pipe = wire::small_pipe;
namespace local_socket = platform::local_socket;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;

namespace {

small_pipe::Answer answer_ping(const frame::Envelope& envelope) {
  if (envelope.kind != msg::kind::ping) return {};
  return {.reply = frame::Envelope::make(std::string(msg::kind::pong), nullptr)};
}

// The hubs' notices need no answer and no action here.
small_pipe::Answer take_one_notice(const frame::Envelope&) { return {.last = true}; }

// A pipe of the home that another listener holds: only a daemon of the same
// home derives its name.
IoError unless_taken(IoError error, const store::Home& home, std::string_view pipe) {
  if (error.kind != IoErrorKind::AddrInUse) return error;
  const auto path = local_socket::socket_path(pipe, local_socket::default_dir());
  return {IoErrorKind::AddrInUse,
          fmt::format("a daemon already serves the home \"{}\": its pipe \"{}\" is taken",
                      home.root().string(), path ? path->string() : std::string(pipe)),
          error.os_errno};
}

// One of the pipes that carry a few small frames, and what answers on it.
struct SmallPipe {
  std::string_view thread;
  std::string name;
  small_pipe::Handler handler;
  local_socket::Listener listener;
};

// The broker and the small pipes of one home, from their bind to their stop.
class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  Daemon(broker::Broker broker, std::vector<SmallPipe> pipes)
      : broker_(std::move(broker)), pipes_(std::move(pipes)) {}

  static IoResult<std::shared_ptr<Daemon>> bind(const store::Home& home) {
    const std::string& root = home.root().native();
    const std::string broker_pipe = ipcname::broker_pipe_name(root);
    auto broker = broker::Broker::bind(
        {.pipe = broker_pipe, .home = home, .journal_path = broker::effects_log_path(home)});
    if (!broker) return std::unexpected(unless_taken(std::move(broker.error()), home, broker_pipe));
    const struct {
      std::string_view thread;
      std::string name;
      small_pipe::Handler handler;
    } kinds[] = {
        {"seed-pipe", ipcname::seed_pipe_name(root), answer_ping},
        {"drive-pipe", ipcname::drive_pipe_name(root), take_one_notice},
        {"tunnel-pipe", ipcname::tunnel_pipe_name(root), take_one_notice},
    };
    std::vector<SmallPipe> pipes;
    for (const auto& [thread, name, handler] : kinds) {
      auto listener = transport::bind_listener(name);
      if (!listener) return std::unexpected(unless_taken(std::move(listener.error()), home, name));
      pipes.push_back({thread, name, handler, std::move(*listener)});
    }
    return std::make_shared<Daemon>(std::move(*broker), std::move(pipes));
  }

  // Serves the broker on this thread until a stop signal comes (success) or
  // its accept loop fails (that error). Either way all is stopped, and the
  // pipes are gone, when it returns.
  IoResult<> serve() {
    for (const SmallPipe& pipe : pipes_)
      pipe_threads_.spawn(pipe.thread, [this, &pipe] {
        const auto error = small_pipe::serve(pipe.listener, pipe.handler);
        if (!stopping_)
          platform::diagnostic::print("daemon: ", fmt::format("{}: {}", pipe.name, error.message));
      });
    // Holds the daemon: a stop signal may still come once serve has returned.
    platform::spawn_detached("stop-signals", [self = shared_from_this()] {
      // SIGTERM and SIGINT stop alike.
      (void)platform::stop_signals::wait();
      self->signalled_ = true;
      self->stop();
    });
    const IoError served = broker_.serve();
    stop();
    pipe_threads_.wait();
    pipes_.clear();
    if (signalled_) return {};
    return std::unexpected(served);
  }

 private:
  // Once, by the stop signal's thread or by serve.
  void stop() {
    std::call_once(stopped_, [this] {
      stopping_ = true;
      for (const SmallPipe& pipe : pipes_) pipe.listener.shutdown();
      if (!broker_.stop_within(kStopWait))
        platform::diagnostic::print(
            "daemon: ", fmt::format("a session's terminal was still held open {} s after its "
                                    "processes were killed",
                                    kStopWait.count()));
    });
  }

  const broker::Broker broker_;
  // Served by the threads of the group; let go of once they have ended.
  std::vector<SmallPipe> pipes_;
  const platform::ThreadGroup pipe_threads_;
  std::once_flag stopped_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> signalled_{false};
};

// The home the environment names. MOX_HOME naming something that is not a
// folder is said in its words, before anything is made.
IoResult<store::Home> home_from_env() {
  store::Home home = store::Home::from_env();
  const auto named = platform::env::get("MOX_HOME");
  std::error_code ec;
  if (named && !named->empty() && fs::exists(home.root(), ec) && !fs::is_directory(home.root(), ec))
    return platform::io_fail(IoErrorKind::InvalidInput,
                             fmt::format("MOX_HOME names \"{}\", which is not a folder", *named));
  return home;
}

}  // namespace

IoResult<> run_daemon(const store::Home& home) {
  const fs::path folder = local_socket::default_dir();
  std::error_code ec;
  const bool folder_was_there = fs::exists(folder, ec) || ec;
  auto daemon = Daemon::bind(home);
  if (!daemon) {
    // The folder of pipes goes again when this start made it, unless another
    // listener came to use it meanwhile (then it is not empty).
    if (!folder_was_there) fs::remove(folder, ec);
    return std::unexpected(std::move(daemon.error()));
  }
  return (*daemon)->serve();
}

bool is_daemon_command(int argc, char** argv) {
  return argc == 4 && std::string_view(argv[1]) == "daemon" && std::string_view(argv[2]) == "run" &&
         std::string_view(argv[3]) == "--detached";
}

std::optional<int> run_if_daemon_command(int argc, char** argv) {
  if (!is_daemon_command(argc, argv)) return std::nullopt;
  // Before any thread starts, so that every thread inherits the block.
  platform::stop_signals::block();
  const auto home = home_from_env();
  const auto served = home ? run_daemon(*home) : std::unexpected(home.error());
  if (served) return 0;
  platform::diagnostic::print("daemon: ", served.error().message);
  return 1;
}

}  // namespace mox::daemon
