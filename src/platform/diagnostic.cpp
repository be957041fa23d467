#include "mox/platform/diagnostic.hpp"

#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

#include "mox/platform/fd_io.hpp"

namespace mox::platform::diagnostic {

namespace {

struct Route {
  std::mutex mutex;
  Sink sink;
};

Route& route() {
  static Route route;
  return route;
}

}  // namespace

void print(std::string_view tag, std::string_view text) {
  std::unique_lock lock(route().mutex);
  if (route().sink) {
    route().sink(tag, text);
    return;
  }
  lock.unlock();
  std::string line;
  line.reserve(tag.size() + text.size() + 1);
  line.append(tag).append(text).push_back('\n');
  (void)fd_io::write_all(STDERR_FILENO, fd_io::bytes_of(line));
}

Sink swap_sink(Sink sink) {
  std::lock_guard lock(route().mutex);
  return std::exchange(route().sink, std::move(sink));
}

}  // namespace mox::platform::diagnostic
