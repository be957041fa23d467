#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mox/platform/child.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/platform/process.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/wire/frame.hpp"

namespace mox::programs {
// The path of mox-e2e in this build.
extern const char* const mox_e2e;
}  // namespace mox::programs

// The daemon mode of the executable, started as the launcher starts it, and
// what its tests ask of its pipes.
namespace mox::app_testing {

namespace fs = std::filesystem;

// The four pipes of one home, in the pipe folder the daemon was given.
struct Pipes {
  fs::path folder;
  std::string broker, seed, drive, tunnel;

  std::vector<std::string> all() const { return {broker, seed, drive, tunnel}; }
};

// `mox-e2e daemon run --detached` with `home` as MOX_HOME and `runtime` as
// XDG_RUNTIME_DIR, in our environment otherwise.
platform::process::Command daemon_command(const fs::path& home, const fs::path& runtime);

// The daemon under a home and a pipe folder of its own in `dir` ("home",
// "run"), killed when dropped unless it has ended.
class DaemonProcess {
 public:
  explicit DaemonProcess(const testkit::TempDir& dir);
  ~DaemonProcess();

  const fs::path& home() const { return home_; }
  const fs::path& runtime() const { return runtime_; }
  const Pipes& pipes() const { return pipes_; }
  bool alive();
  [[nodiscard]] bool signal(int sig) const;
  // How it ended, once it has within `limit`; none while it still runs.
  std::optional<platform::ExitStatus> ended_within(std::chrono::milliseconds limit);
  // From now on, for the soft and the hard limit alike.
  void limit(int resource, rlim_t value) const;
  std::size_t threads() const;
  std::size_t address_space() const;
  std::size_t resident_bytes() const;
  std::size_t descriptors() const;

 private:
  fs::path home_;
  fs::path runtime_;
  Pipes pipes_;
  platform::Child child_;
};

std::optional<platform::local_socket::Stream> connect(const Pipes& pipes, const std::string& pipe);
// A new connection that says hello and sends `request`; none when the pipe
// refused it.
std::optional<platform::local_socket::Stream> request(const Pipes& pipes, const std::string& pipe,
                                                      const wire::frame::Envelope& request);
// The kind of the answer to `kind` on a new connection, within `within` of the connect.
std::string answer_on(const Pipes& pipes, const std::string& pipe, std::string kind,
                      std::chrono::milliseconds within = std::chrono::seconds(2));
// "pong" on the seed pipe, "sessions-reply" on the broker's, and each hub
// takes its notice.
bool every_pipe_answers(const Pipes& pipes);

}  // namespace mox::app_testing
