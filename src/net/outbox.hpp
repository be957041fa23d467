#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/net_host.hpp"

// Frames on their way to one subscribed broker connection. Writing to a broker
// connection can wait for its reader, and the network's tasks share one
// thread, so the tasks only queue frames here and a thread of the outbox's own
// writes them, in the order they were queued.
namespace mox::net::nethost {

using wire::frame::Envelope;
using wire::net::FrameSink;

class Outbox {
 public:
  // The most frames queued for one connection, as many as the broker queues
  // for a session's controller.
  static constexpr std::size_t kLimit = 4096;

  explicit Outbox(std::shared_ptr<FrameSink> sink, std::size_t limit = kLimit);
  // Drops what is still queued; waits for a write under way.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  const FrameSink& sink() const { return *sink_; }
  // Never waits. A connection that falls `limit` frames behind has stopped
  // reading: its queue is dropped and it is sent nothing more.
  void post(Envelope envelope) MOX_EXCLUDES(mutex_);
  bool overflowed() const MOX_EXCLUDES(mutex_);

 private:
  void write_queued() MOX_EXCLUDES(mutex_);

  const std::shared_ptr<FrameSink> sink_;
  const std::size_t limit_;
  mutable platform::Mutex mutex_;
  platform::CondVar queued_;
  std::deque<Envelope> queue_ MOX_GUARDED_BY(mutex_);
  bool closing_ MOX_GUARDED_BY(mutex_) = false;
  bool overflowed_ MOX_GUARDED_BY(mutex_) = false;
  platform::ThreadGroup writer_;
};

using OutboxPtr = std::shared_ptr<Outbox>;

// One outbox per broker connection, shared by every source it subscribes to.
// Connections are told apart by identity.
class Outboxes {
 public:
  explicit Outboxes(std::size_t limit = Outbox::kLimit) : limit_(limit) {}
  // The connection's live outbox, or a new one when it has none or its last
  // one overflowed.
  OutboxPtr of(std::shared_ptr<FrameSink> sink);

 private:
  const std::size_t limit_;
  platform::Mutex mutex_;
  std::map<const FrameSink*, std::weak_ptr<Outbox>> outboxes_ MOX_GUARDED_BY(mutex_);
};

}  // namespace mox::net::nethost
