#include "subscriber_writers.hpp"

#include <utility>
#include <vector>

#include "mox/wire/msg.hpp"
#include "output_frame.hpp"

namespace mox::broker {

namespace msg = wire::msg;

namespace {

// Items taken from a queue for one write: a writer that has fallen behind
// catches up with one system call for many frames instead of one each.
constexpr std::size_t kBatchItems = 64;

template <class T>
void take_waiting(platform::Channel<T>& queue, std::vector<T>& batch, T first) {
  batch.push_back(std::move(first));
  while (batch.size() < kBatchItems) {
    auto next = queue.try_recv();
    if (!next) break;
    batch.push_back(std::move(*next));
  }
}

// Waits for the next item, then takes those already waiting behind it; false
// once the queue is closed and drained. While the child streams, the wait
// starts with a nap, as the publisher does not wake a napping writer.
bool take_batch(ControllerQueue& queue, std::vector<ControllerMsg>& batch) {
  const bool streaming = !batch.empty() && batch.back().frame->size() >= kControllerStreamingFrame;
  batch.clear();
  std::optional<ControllerMsg> first;
  if (streaming) first = queue.recv_for(kControllerNap);
  if (!first) first = queue.recv();
  if (!first) return false;
  take_waiting(queue, batch, std::move(*first));
  return true;
}

// The same for a viewer's queue, which is offered frames without a wake-up
// for each: the writer naps, takes what came meanwhile, and waits to be woken
// only once a nap brought nothing.
bool take_batch(ViewerQueue& queue, std::vector<FrameBytes>& batch) {
  batch.clear();
  auto first = queue.recv_for(kViewerNap);
  if (!first) first = queue.recv();
  if (!first) return false;
  take_waiting(queue, batch, std::move(*first));
  return true;
}

// The next frames of a replay, each with its seq. The chunks are let go of
// before the frames are written, so a peer that stops reading holds none.
std::vector<std::pair<std::uint64_t, FrameBytes>> next_replay_frames(Replay& replay,
                                                                     std::uint64_t session_id) {
  std::vector<std::pair<std::uint64_t, FrameBytes>> frames;
  for (const auto& entry : replay.take())
    frames.emplace_back(entry.seq, encode_output_frame(session_id, entry.seq, *entry.bytes));
  return frames;
}

void write_controller_frames(ControllerWriterJob& job) {
  for (auto frames = next_replay_frames(*job.replay, job.session_id); !frames.empty();
       frames = next_replay_frames(*job.replay, job.session_id)) {
    for (const auto& [seq, frame] : frames) {
      auto written = job.conn->write_frame_if(
          *frame, [&] { return job.token_counter->load(std::memory_order_acquire) == job.token; });
      if (!written || !*written) return;
      raise_watermark(*job.watermark, seq);
    }
  }
  // A controller replaced during its replay is owed no more output: what
  // its queue holds would reach the brain after a gap, and a brain that takes
  // control back gets a replay of its own from where it asked.
  const bool output_owed = !job.replay->cut_short();
  job.replay.reset();
  std::vector<ControllerMsg> batch;
  std::vector<FrameBytes> frames;
  while (take_batch(*job.queue, batch)) {
    if (!output_owed) std::erase_if(batch, [](const ControllerMsg& item) { return item.seq; });
    if (batch.empty()) continue;
    frames.clear();
    for (const auto& item : batch) frames.push_back(item.frame);
    std::size_t whole = 0;
    const auto written = job.conn->write_frames(frames, whole);
    for (std::size_t i = 0; i < whole; ++i)
      if (batch[i].seq) advance_watermark(*job.watermark, *batch[i].seq);
    if (!written) return;
  }
}

void write_viewer_frames(ViewerWriterJob& job) {
  if (!job.conn->write_frame(
          *encode_frame(msg::build_size_envelope(job.session_id, job.rows, job.cols))))
    return;
  std::vector<FrameBytes> frames;
  for (auto replayed = next_replay_frames(*job.replay, job.session_id); !replayed.empty();
       replayed = next_replay_frames(*job.replay, job.session_id)) {
    frames.clear();
    for (auto& [seq, frame] : replayed) frames.push_back(std::move(frame));
    std::size_t whole = 0;
    if (!job.conn->write_frames(frames, whole)) return;
  }
  job.replay.reset();
  while (take_batch(*job.queue, frames)) {
    std::size_t whole = 0;
    if (!job.conn->write_frames(frames, whole)) return;
  }
  // The writer's last frame: it ends after it whether the notice arrives or not.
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

}  // namespace mox::broker
