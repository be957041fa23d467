#pragma once

#include <mutex>
#include <set>

#include "conn_writer.hpp"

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
  std::mutex mutex_;
  std::set<ConnRef> open_;
  bool closed_ = false;
};

}  // namespace mox::broker
