#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mox/platform/env.hpp"
#include "mox/platform/process.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/wire/client.hpp"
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

// The daemon's pipe once it serves it, as a brain that has said hello.
std::optional<wire::client::FrameClient> connect_soon(const std::string& pipe) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (auto stream = wire::transport::connect(pipe)) {
      wire::client::FrameClient client(std::move(*stream));
      client.hello(wire::frame::Role::Brain);
      return client;
    }
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

// The kind of the daemon's answer to one request of `kind` on `pipe`.
std::string answer_on(const std::string& pipe, std::string kind) {
  auto client = connect_soon(pipe);
  if (!client) return "no connection";
  client->send(std::move(kind));
  auto reply = client->next();
  return reply ? reply->kind : "no answer";
}

TEST(DaemonMode, ServesTheSeedPingAndTheBrokerPipe) {
  const testkit::TempDir dir("mox-daemon-test");
  const std::string& home = dir.path().native();
  DaemonProcess daemon(dir.path());

  EXPECT_EQ(answer_on(wire::ipcname::seed_pipe_name(home), "ping"), "pong");
  EXPECT_EQ(answer_on(wire::ipcname::broker_pipe_name(home), "sessions"), "sessions-reply");

  for (const auto& pipe :
       {wire::ipcname::drive_pipe_name(home), wire::ipcname::tunnel_pipe_name(home)}) {
    auto hub = connect_soon(pipe);
    ASSERT_TRUE(hub) << pipe;
    hub->send_record("drive_clear", wire::msg::DriveClearReq{"a", "s"});
  }
}

}  // namespace
}  // namespace mox
