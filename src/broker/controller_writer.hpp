#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "conn_writer.hpp"
#include "controller_link.hpp"
#include "hosted_session.hpp"

namespace mox::broker {

struct ControllerWriterJob {
  SessionRef session;
  ControllerLinkRef link;
  std::shared_ptr<std::atomic<std::uint64_t>> watermark;
  std::uint64_t session_id = 0;
};

// The body of a controller's writer thread: takes the chunks from where its
// connection has got to and writes them, each frame only while it still
// serves and no other writer of the connection has moved on; ends with the
// frame the session gives it once it serves no more, or at its first failed
// write.
void controller_writer_loop(ControllerWriterJob& job);

}  // namespace mox::broker
