#include "viewer_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mox/wire/msg.hpp"
#include "output_frame.hpp"

namespace mox::broker {

namespace msg = wire::msg;

namespace {

// Frames taken from the queue for one write: a writer that has fallen behind
// catches up with one system call for many frames instead of one each.
constexpr std::size_t kBatchItems = 64;

// The queue is offered frames without a wake-up for each: the writer naps,
// takes what came meanwhile, and waits to be woken only once a nap brought
// nothing. False once the queue is closed and drained.
bool take_batch(ViewerQueue& queue, std::vector<FrameBytes>& batch) {
  batch.clear();
  auto first = queue.recv_for(kViewerNap);
  if (!first) first = queue.recv();
  if (!first) return false;
  batch.push_back(std::move(*first));
  while (batch.size() < kBatchItems) {
    auto next = queue.try_recv();
    if (!next) break;
    batch.push_back(std::move(*next));
  }
  return true;
}

// Writes the replay, each batch encoded as it is taken and let go of before
// it is written, so a peer that stops reading holds none; false once a write failed.
bool write_replay(ViewerWriterJob& job) {
  std::vector<FrameBytes> frames;
  for (bool last = false; !last;) {
    const Replay::Batch batch = job.replay->take();
    last = batch.last;
    frames.clear();
    for (const auto& entry : batch.entries)
      frames.push_back(encode_output_frame(job.session_id, entry.seq, *entry.bytes));
    std::size_t whole = 0;
    if (!frames.empty() && !job.conn->write_frames(frames, whole)) return false;
  }
  return true;
}

void write_viewer_frames(ViewerWriterJob& job) {
  if (!job.conn->write_frame(
          *encode_frame(msg::build_size_envelope(job.session_id, job.rows, job.cols))))
    return;
  if (!write_replay(job)) return;
  // A replay cut short by an eviction is where the stream ends: what the
  // queue holds would follow a gap.
  if (job.replay->cut_short()) return;
  job.replay.reset();
  std::vector<FrameBytes> frames;
  while (take_batch(*job.queue, frames)) {
    std::size_t whole = 0;
    if (!job.conn->write_frames(frames, whole)) return;
  }
}

}  // namespace

void viewer_writer_loop(ViewerWriterJob& job) {
  write_viewer_frames(job);
  job.queue->close();
  // The writer's last frame: it ends after it whether the notice arrives or not.
  if (job.evicted->load(std::memory_order_acquire) && !job.conn->broken())
    (void)job.conn->write_frame(*encode_frame(msg::build_viewer_evicted_envelope(job.session_id)));
}

}  // namespace mox::broker
