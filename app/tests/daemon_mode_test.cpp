#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mox/platform/env.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/ipcname.hpp"
#include "mox/wire/msg.hpp"
#include "mox/wire/transport.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;

// The daemon as the launcher starts it, under a home of its own.
class DaemonProcess {
 public:
  explicit DaemonProcess(const std::filesystem::path& home) {
    platform::process::Command command;
    command.program = MOX_E2E_PATH;
    command.args = {"daemon", "run", "--detached"};
    command.env =
        platform::env::with_overrides(platform::env::snapshot(), {{"MOX_HOME", home.string()}});
    command.stderr_mode = platform::process::Stdio::Inherit;
    auto spawned = platform::process::spawn(command);
    EXPECT_TRUE(spawned) << spawned.error().message;
    if (spawned) child_ = std::move(spawned->child);
  }
  ~DaemonProcess() {
    if (!child_.valid()) return;
    (void)child_.kill();
    (void)child_.wait();
  }

 private:
  platform::Child child_;
};

std::optional<platform::local_socket::Stream> connect_soon(const std::string& pipe) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (auto stream = wire::transport::connect(pipe)) return std::move(*stream);
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

std::optional<wire::frame::Envelope> next(int fd) {
  if (!platform::fd_io::wait_readable(fd, 5s).value_or(false)) return std::nullopt;
  auto envelope = wire::codec::read_frame(fd);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

TEST(DaemonMode, ServesTheSeedPingAndTheBrokerPipe) {
  char pattern[] = "/tmp/mox-daemon-test-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(pattern);
  DaemonProcess daemon(home);

  auto seed = connect_soon(wire::ipcname::seed_pipe_name(home.native()));
  ASSERT_TRUE(seed);
  ASSERT_TRUE(wire::transport::send_hello(seed->fd(), wire::frame::Role::Brain));
  ASSERT_TRUE(wire::codec::write_frame(seed->fd(), wire::frame::Envelope::make("ping", nullptr)));
  auto pong = next(seed->fd());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, "pong");

  auto broker = connect_soon(wire::ipcname::broker_pipe_name(home.native()));
  ASSERT_TRUE(broker);
  ASSERT_TRUE(wire::transport::send_hello(broker->fd(), wire::frame::Role::Brain));
  ASSERT_TRUE(
      wire::codec::write_frame(broker->fd(), wire::frame::Envelope::make("sessions", nullptr)));
  auto reply = next(broker->fd());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "sessions-reply");

  for (const auto& pipe : {wire::ipcname::drive_pipe_name(home.native()),
                           wire::ipcname::tunnel_pipe_name(home.native())}) {
    auto hub = connect_soon(pipe);
    ASSERT_TRUE(hub) << pipe;
    EXPECT_TRUE(wire::transport::send_hello(hub->fd(), wire::frame::Role::Brain));
    EXPECT_TRUE(wire::codec::write_frame(
        hub->fd(), wire::frame::Envelope::make(
                       "drive_clear", record::to_json(wire::msg::DriveClearReq{"a", "s"}))));
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace mox
