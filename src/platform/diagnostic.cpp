#include "mox/platform/diagnostic.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::platform::diagnostic {

namespace {

struct Route {
  Mutex mutex;
  Sink sink MOX_GUARDED_BY(mutex);
};

Route& route() {
  static Route route;
  return route;
}

}  // namespace

void print(std::string_view tag, std::string_view text) {
  UniqueLock lock(route().mutex);
  if (route().sink) {
    route().sink(tag, text);
    return;
  }
  lock.unlock();
  std::string line;
  line.reserve(tag.size() + text.size() + 1);
  line.append(tag).append(text).push_back('\n');
  // Standard error is the last place to report to: a failed write there has nowhere to go.
  (void)fd_io::write_all(STDERR_FILENO, fd_io::bytes_of(line));
}

Sink swap_sink(Sink sink) {
  LockGuard lock(route().mutex);
  return std::exchange(route().sink, std::move(sink));
}

}  // namespace mox::platform::diagnostic
