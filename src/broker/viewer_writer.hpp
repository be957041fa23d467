#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "conn_writer.hpp"
#include "hosted_session.hpp"
#include "replay.hpp"

namespace mox::broker {

struct ViewerWriterJob {
  ConnRef conn;
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  ReplayRef replay;
  std::shared_ptr<ViewerQueue> queue;
  std::shared_ptr<std::atomic<bool>> evicted;
};

// The body of a viewer's writer thread: the size and the replay, then the
// queue, until it is closed and drained or a write fails; after an eviction
// it ends with "viewer_evicted", where its stream was cut.
void viewer_writer_loop(ViewerWriterJob& job);

}  // namespace mox::broker
