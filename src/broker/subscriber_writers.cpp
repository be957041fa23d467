#include "subscriber_writers.hpp"

#include <chrono>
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

using Clock = std::chrono::steady_clock;

// Items taken from a queue for one write: a writer that has fallen behind
// catches up with one system call for many frames instead of one each.
constexpr std::size_t kBatchItems = 64;

// Whether a batch ends with `item`: a controller's writer turns to the chunks
// it is owed at a sign, before anything queued behind it.
bool ends_batch(const ControllerMsg& item) { return item.is_replay_sign(); }
bool ends_batch(const FrameBytes&) { return false; }

template <class T>
void take_waiting(platform::Channel<T>& queue, std::vector<T>& batch, T first) {
  batch.push_back(std::move(first));
  while (batch.size() < kBatchItems && !ends_batch(batch.back())) {
    auto next = queue.try_recv();
    if (!next) break;
    batch.push_back(std::move(*next));
  }
}

// Waits for the next item, then takes those already waiting behind it; false
// once the queue is closed and drained. While the child streams, the wait
// starts with a nap, as the publisher does not wake a napping writer.
bool take_batch(ControllerQueue& queue, std::vector<ControllerMsg>& batch, bool streaming) {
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

// The next frames of a replay, with their seqs. The chunks are let go of
// before the frames are written, so a peer that stops reading holds none.
struct ReplayedFrames {
  std::vector<std::uint64_t> seqs;
  std::vector<FrameBytes> frames;
  bool last = false;
};

ReplayedFrames next_replay_frames(Replay& replay, std::uint64_t session_id) {
  const Replay::Batch batch = replay.take();
  ReplayedFrames replayed{{}, {}, batch.last};
  for (const auto& entry : batch.entries) {
    replayed.seqs.push_back(entry.seq);
    replayed.frames.push_back(encode_output_frame(session_id, entry.seq, *entry.bytes));
  }
  return replayed;
}

// Writes `replay` until nothing is left behind a batch, each batch only while
// no newer controller has attached, moving the watermark with `moved`; false
// once a newer one has, and the error of a failed write.
template <class MoveWatermark>
IoResult<bool> write_controller_replay(ControllerWriterJob& job, Replay& replay,
                                       MoveWatermark&& moved) {
  for (;;) {
    const ReplayedFrames replayed = next_replay_frames(replay, job.session_id);
    if (!replayed.frames.empty()) {
      job.progress->note(Clock::now());
      std::size_t whole = 0;
      const auto written = job.conn->write_frames_if(replayed.frames, whole, [&] {
        return job.token_counter->load(std::memory_order_acquire) == job.token;
      });
      for (std::size_t i = 0; i < whole; ++i) moved(*job.watermark, replayed.seqs[i]);
      if (!written || !*written) return written;
    }
    if (replayed.last) return true;
  }
}

void write_controller_frames(ControllerWriterJob& job) {
  if (const auto replayed = write_controller_replay(job, *job.replay, raise_watermark);
      !replayed || !*replayed)
    return;
  // A controller replaced during its replay is owed no more output: what
  // its queue holds would reach the brain after a gap, and a brain that takes
  // control back gets a replay of its own from where it asked.
  const bool output_owed = !job.replay->cut_short();
  job.replay.reset();
  std::vector<ControllerMsg> batch;
  std::vector<FrameBytes> frames;
  bool streaming = false;
  while (take_batch(*job.queue, batch, streaming)) {
    job.progress->note(Clock::now());
    // What the queue holds before a sign came before the chunks owed.
    const bool owed_follow = batch.back().is_replay_sign();
    if (owed_follow) batch.pop_back();
    if (!output_owed) std::erase_if(batch, [](const ControllerMsg& item) { return item.seq; });
    if (!batch.empty()) {
      streaming = batch.back().frame->size() >= kControllerStreamingFrame;
      frames.clear();
      for (const auto& item : batch) frames.push_back(item.frame);
      std::size_t whole = 0;
      const auto written = job.conn->write_frames(frames, whole);
      for (std::size_t i = 0; i < whole; ++i)
        if (batch[i].seq) advance_watermark(*job.watermark, *batch[i].seq);
      if (!written) return;
    }
    // A newer controller is owed the rest; what the queue still holds, such
    // as "displaced", is this one's.
    if (owed_follow && !write_controller_replay(job, *job.owed, advance_watermark)) return;
  }
}

void write_viewer_frames(ViewerWriterJob& job) {
  if (!job.conn->write_frame(
          *encode_frame(msg::build_size_envelope(job.session_id, job.rows, job.cols))))
    return;
  for (bool last = false; !last;) {
    const ReplayedFrames replayed = next_replay_frames(*job.replay, job.session_id);
    last = replayed.last;
    std::size_t whole = 0;
    if (!replayed.frames.empty() && !job.conn->write_frames(replayed.frames, whole)) return;
  }
  job.replay.reset();
  std::vector<FrameBytes> frames;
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
  // Nothing more is written: the session's end need not wait for the rest,
  // and no chunk is kept for it.
  if (job.replay) job.replay->drop();
  job.owed->drop();
}

void viewer_writer_loop(ViewerWriterJob& job) {
  write_viewer_frames(job);
  job.queue->close();
}

}  // namespace mox::broker
