#include "mox/platform/thread.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "mox/platform/fatal.hpp"

namespace mox::platform {

void spawn_detached(std::string_view name, std::move_only_function<void()> body) {
  try {
    std::thread thread([body = std::move(body)]() mutable { body(); });
    // Linux keeps 15 bytes of a thread name; longer names are refused outright.
    const std::string short_name(name.substr(0, 15));
    ::pthread_setname_np(thread.native_handle(), short_name.c_str());
    thread.detach();
  } catch (const std::system_error& e) {
    fatal(fmt::format("failed to start thread {}: {}", name, e.what()));
  }
}

}  // namespace mox::platform
