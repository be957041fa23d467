/*
 * Runs the daemon as a child process with a home and a runtime folder inside a test's temporary
 * folder, and talks to it as a client. The constructor spawns it without waiting for its pipes, so
 * tests poll with every_pipe_answers or answer_on before they rely on it. Its counts come from
 * /proc, by the child's pid, and the destructor kills and reaps it. On the client side connect,
 * request and answer_on build on each other, and each call opens a new connection.
 */
#include "daemon_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

#include "mox/platform/env.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/ipcname.hpp"
#include "mox/wire/msg.hpp"
#include "mox/wire/transport.hpp"

namespace mox::app_testing {

namespace local_socket = platform::local_socket;
namespace codec = wire::codec;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/PID/status as a number (kB for the sizes); 0 once the process is gone.
std::size_t status_field(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The field is passed with its colon. From "Threads:" and a line with a tab and 12 after it, the
  // rest is the tab and the number; stoull skips the tab, and for sizes it stops before the " kB".
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  return 0;
}

// A hub takes its notice and closes the connection.
bool takes_notice(const Pipes& pipes, const std::string& pipe) {
  auto stream = request(pipes, pipe,
                        wire::frame::Envelope::make(
                            "drive_clear", record::to_json(wire::msg::DriveClearReq{"a", "s"})));
  return stream &&
         wire::client::FrameClient(std::move(*stream)).closed_within(std::chrono::seconds(2));
}

}  // namespace

platform::process::Command daemon_command(const fs::path& home, const fs::path& runtime) {
  platform::process::Command command;
  command.program = programs::mox_e2e;
  command.args = {"daemon", "run", "--detached"};
  // Starts from a copy of the test's own environment and replaces two variables in it, so the
  // daemon still has the rest, such as PATH.
  command.env = platform::env::with_overrides(
      platform::env::snapshot(),
      {{"MOX_HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}});
  return command;
}

DaemonProcess::DaemonProcess(const testkit::TempDir& dir)
    : home_(dir.path() / "home"), runtime_(dir.path() / "run") {
  fs::create_directories(home_);
  fs::create_directories(runtime_);
  // Mode 0700, which the XDG rules ask of a runtime folder.
  fs::permissions(runtime_, fs::perms::owner_all);
  // The pipe names are worked out from the home's path, so this has to be the same path that the
  // daemon is given in MOX_HOME; otherwise the tests would look for names it does not serve.
  pipes_ = {runtime_ / "mox", wire::ipcname::broker_pipe_name(home_.native()),
            wire::ipcname::seed_pipe_name(home_.native()),
            wire::ipcname::drive_pipe_name(home_.native()),
            wire::ipcname::tunnel_pipe_name(home_.native())};
  auto command = daemon_command(home_, runtime_);
  // The daemon's own error messages then appear among the test's output.
  command.stderr_mode = platform::process::Stdio::Inherit;
  auto spawned = platform::process::spawn(command);
  EXPECT_TRUE(spawned) << spawned.error().message;
  // After a failed spawn child_ stays as it was, and the destructor's check then skips the kill
  // and the wait.
  if (spawned) child_ = std::move(spawned->child);
}

DaemonProcess::~DaemonProcess() {
  if (!child_.valid()) return;
  // Best effort: a daemon that has already ended has nothing to kill; the wait reaps it.
  (void)child_.kill();
  (void)child_.wait();
}

bool DaemonProcess::alive() {
  // A failed look counts as not alive, just like an exit status; alive means that the look worked
  // and found no status.
  auto ended = child_.try_wait();
  return ended && !*ended;
}

bool DaemonProcess::signal(int sig) const { return child_.signal(sig).has_value(); }

std::optional<platform::ExitStatus> DaemonProcess::ended_within(std::chrono::milliseconds limit) {
  auto ended = child_.wait_for(limit);
  if (!ended) return std::nullopt;
  return *ended;
}

void DaemonProcess::limit(int resource, rlim_t value) const {
  // Sets the soft and the hard limit alike, so the daemon cannot raise its soft limit back by
  // itself without privilege.
  const rlimit limit{value, value};
  ASSERT_EQ(::prlimit(child_.pid(), static_cast<__rlimit_resource>(resource), &limit, nullptr), 0);
}

std::size_t DaemonProcess::threads() const { return status_field(child_.pid(), "Threads:"); }

std::size_t DaemonProcess::address_space() const {
  // The status file gives kB, and RLIMIT_AS, which a test sets from this figure, takes bytes.
  return status_field(child_.pid(), "VmSize:") * 1024;
}

std::size_t DaemonProcess::resident_bytes() const {
  return testkit::resident_bytes(std::to_string(child_.pid()));
}

std::size_t DaemonProcess::descriptors() const {
  // Linux lists one entry in this folder for each open descriptor of the process.
  return testkit::entries_in("/proc/" + std::to_string(child_.pid()) + "/fd");
}

std::optional<local_socket::Stream> connect(const Pipes& pipes, const std::string& pipe) {
  auto stream = local_socket::connect(pipe, pipes.folder);
  if (!stream) return std::nullopt;
  return std::move(*stream);
}

std::optional<local_socket::Stream> request(const Pipes& pipes, const std::string& pipe,
                                            const wire::frame::Envelope& request) {
  auto stream = connect(pipes, pipe);
  // The greeting has to go out before the request. When either fails, the stream is destroyed on
  // return, which closes the connection.
  if (!stream || !wire::transport::send_hello(stream->fd(), wire::frame::Role::Brain) ||
      !codec::write_frame(stream->fd(), request))
    return std::nullopt;
  return stream;
}

std::string answer_on(const Pipes& pipes, const std::string& pipe, std::string kind,
                      std::chrono::milliseconds within) {
  // Fixed before connecting, so the time spent on the connection and the greeting is taken off
  // what is left for the reply.
  const auto deadline = Clock::now() + within;
  auto stream = request(pipes, pipe, wire::frame::Envelope::make(std::move(kind), nullptr));
  if (!stream) return "refused";
  auto reply = codec::read_frame(stream->fd(), {.deadline = deadline});
  // Failures come back as text as well, so a test compares one string with the reply it expects,
  // and its failure message shows what went wrong.
  return reply ? reply->kind : "no answer: " + reply.error().message;
}

bool every_pipe_answers(const Pipes& pipes) {
  // Stops at the first pipe that fails. Two pipes are judged by the kind of their reply, and the
  // other two by the connection being closed within 2 seconds of the notice.
  return answer_on(pipes, pipes.seed, "ping") == "pong" &&
         answer_on(pipes, pipes.broker, "sessions") == "sessions-reply" &&
         takes_notice(pipes, pipes.drive) && takes_notice(pipes, pipes.tunnel);
}

}  // namespace mox::app_testing
