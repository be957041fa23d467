/*
 * Runs the writer threads of controllers and viewers. Each sends its replay first and then what
 * its queue hands out, so old output comes before new, and closes the queue when it ends.
 */
#include "mox/daemon/subscriber_writers.hpp"

#include "mox/daemon/msg.hpp"
#include "mox/daemon/output_frame.hpp"

namespace mox::daemon::broker {
namespace {

void write_controller_frames(ControllerWriterJob& job) {
  for (const auto& entry : job.replay) {
    const FrameBytes frame = encode_output_frame(job.session_id, entry.seq, *entry.bytes);
    // Ends the replay once the counter no longer holds this job's token, or when the write fails.
    auto written = job.conn->write_frame_if(
        *frame, [&] { return job.token_counter->load(std::memory_order_acquire) == job.token; });
    if (!written || !*written) return;
    raise_watermark(*job.watermark, entry.seq);
  }
  // Frees the replay now, since the loop below may run for as long as the subscriber stays.
  job.replay.clear();
  while (auto item = job.queue->recv()) {
    if (!job.conn->write_frame(*item->frame)) return;
    // Moved only after the write succeeded; a frame without a sequence number leaves the watermark
    // alone.
    if (item->seq) advance_watermark(*job.watermark, *item->seq);
  }
}

void write_viewer_frames(ViewerWriterJob& job) {
  if (!job.conn->write_frame(*encode_frame(msg::build_size_envelope(job.session_id, job.rows, job.cols))))
    return;
  for (const auto& entry : job.replay)
    if (!job.conn->write_frame(*encode_output_frame(job.session_id, entry.seq, *entry.bytes)))
      return;
  job.replay.clear();
  while (auto frame = job.queue->recv())
    if (!job.conn->write_frame(**frame)) return;
  // Reached only when the queue has ended, so the notice follows every queued frame; a failed
  // write returns earlier and sends none.
  if (job.evicted->load(std::memory_order_acquire))
    (void)job.conn->write_frame(*encode_frame(msg::build_viewer_evicted_envelope(job.session_id)));
}

}  // namespace

// A writer that ends closes its queue, so the next offer sees the subscriber gone.
void controller_writer_loop(ControllerWriterJob& job) {
  write_controller_frames(job);
  job.queue->close();
}

void viewer_writer_loop(ViewerWriterJob& job) {
  write_viewer_frames(job);
  job.queue->close();
}

}  // namespace mox::daemon::broker
