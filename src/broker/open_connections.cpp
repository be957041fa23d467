/*
 * Keeps the closed flag and the set under one lock, so a connection added during close_all is shut
 * down either by its sweep or by add.
 */
#include "open_connections.hpp"

namespace mox::broker {

void OpenConnections::add(const ConnRef& conn) {
  platform::LockGuard lock(mutex_);
  if (closed_) {
    conn->shut_down();
    return;
  }
  open_.insert(conn);
}

void OpenConnections::remove(const ConnRef& conn) {
  platform::LockGuard lock(mutex_);
  open_.erase(conn);
}

void OpenConnections::close_all() {
  platform::LockGuard lock(mutex_);
  closed_ = true;
  for (const auto& conn : open_) conn->shut_down();
}

}  // namespace mox::broker
