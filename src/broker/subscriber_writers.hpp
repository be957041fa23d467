#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "conn_writer.hpp"
#include "hosted_session.hpp"
#include "replay.hpp"

// The bodies of the threads that write one subscriber's frames into its
// connection. They never take the session lock.
namespace mox::broker {

struct ControllerWriterJob {
  std::shared_ptr<ControllerQueue> queue;
  ConnRef conn;
  ReplayRef replay;
  ReplayRef owed;
  std::shared_ptr<Progress> progress;
  std::shared_ptr<std::atomic<std::uint64_t>> watermark;
  std::shared_ptr<std::atomic<std::uint64_t>> token_counter;
  std::uint64_t session_id = 0;
  std::uint64_t token = 0;
};

struct ViewerWriterJob {
  ConnRef conn;
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  ReplayRef replay;
  std::shared_ptr<ViewerQueue> queue;
  std::shared_ptr<std::atomic<bool>> evicted;
};

// Writes the replay (stopping as soon as a newer controller attached), then
// the queue, and after each sign in it the chunks owed, until the queue is
// closed and drained or a write fails.
void controller_writer_loop(ControllerWriterJob& job);
// Writes the size and the replay, then the queue; after an eviction ends with
// "viewer_evicted".
void viewer_writer_loop(ViewerWriterJob& job);

}  // namespace mox::broker
