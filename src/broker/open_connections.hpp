#pragma once

#include <set>

#include "conn_writer.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::broker {

// The broker's open connections, so that a stop can end every one of them.
class OpenConnections {
 public:
  // Once closed, a connection added is shut down at once.
  void add(const ConnRef& conn);
  void remove(const ConnRef& conn);
  // Shuts every open connection down, and every one added from now on.
  void close_all();

 private:
  platform::Mutex mutex_;
  std::set<ConnRef> open_ MOX_GUARDED_BY(mutex_);
  bool closed_ MOX_GUARDED_BY(mutex_) = false;
};

}  // namespace mox::broker
