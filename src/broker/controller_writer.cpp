#include "controller_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "output_frame.hpp"

namespace mox::broker {

namespace {

// The frames of the chunks taken: a viewer's, while one still holds it, or
// encoded now, outside the session's lock. The chunks are let go of before
// the frames are written, so a peer that stops reading holds none.
void frames_of(ControllerTake& take, std::uint64_t session_id, std::vector<FrameBytes>& frames) {
  frames.clear();
  for (auto& entry : take.entries) {
    FrameBytes frame = entry.frame.lock();
    frames.push_back(frame ? std::move(frame)
                           : encode_output_frame(session_id, entry.seq, *entry.bytes));
    entry.bytes.reset();
  }
}

// Writes the chunks of one take; false once a write failed.
bool write_take(ControllerWriterJob& job, ControllerTake& take, std::vector<FrameBytes>& frames) {
  ControllerLink& link = *job.link;
  frames_of(take, job.session_id, frames);
  std::size_t moved = 0;
  const ConnWriter::SentHook on_sent = [&](std::size_t whole) {
    for (; moved < whole; ++moved) {
      const std::uint64_t seq = take.entries[moved].seq;
      link.position->store(seq + 1, std::memory_order_release);
      raise_watermark(*job.watermark, seq);
    }
  };
  std::size_t whole = 0;
  // Another writer of this connection may have written some of them since they were taken.
  const ConnWriter::StillWanted still_serves = [&] {
    const std::uint64_t expected = moved == 0 ? take.position : take.entries[moved - 1].seq + 1;
    return link.serving() && link.position->load(std::memory_order_acquire) == expected;
  };
  const auto written = link.conn->write_frames_if(frames, whole, still_serves, on_sent);
  return written.has_value();
}

void write_controller_frames(ControllerWriterJob& job) {
  std::vector<FrameBytes> frames;
  bool streaming = false;
  for (;;) {
    ControllerTake take = job.session->next_for_controller(*job.link, streaming);
    if (take.done) {
      // Its last frame: the writer ends after it whether it arrives or not.
      if (take.last_frame) (void)job.link->conn->write_frame(*take.last_frame);
      return;
    }
    if (!write_take(job, take, frames)) return;
    streaming = !frames.empty() && frames.back()->size() >= kControllerStreamingFrame;
  }
}

}  // namespace

void controller_writer_loop(ControllerWriterJob& job) {
  write_controller_frames(job);
  job.session->lock()->writer_ended(*job.link);
}

}  // namespace mox::broker
