#include "mox/platform/thread.hpp"

#include <sys/prctl.h>

#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "mox/platform/fatal.hpp"

namespace mox::platform {

void spawn_detached(std::string_view name, std::move_only_function<void()> body) {
  try {
    // Linux keeps 15 bytes of a thread name; longer names are refused outright.
    // The thread names itself: naming it from here costs a write under /proc.
    std::thread thread([short_name = std::string(name.substr(0, 15)), body = std::move(body)]() mutable {
      ::prctl(PR_SET_NAME, short_name.c_str());
      body();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    fatal(fmt::format("failed to start thread {}: {}", name, e.what()));
  }
}

}  // namespace mox::platform
