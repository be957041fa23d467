/*
 * Times the delivery of output that a child wrote while its controller was not reading. The go
 * line is sent only after the ready marker has arrived, then the controller sleeps for `busy`, and
 * the clock covers just the reading that follows. The session is killed and waited for before the
 * result is returned.
 */
#include <fmt/format.h>

#include <string>
#include <thread>

#include "mox/platform/fatal.hpp"
#include "pattern.hpp"
#include "scenarios.hpp"
#include "stream_readers.hpp"

namespace mox::bench {

OwedTailRun owed_tail(const ServedBroker& broker, std::uint64_t written,
                      std::chrono::milliseconds busy) {
  FrameClient controller = connect_client(broker.pipe);
  const std::uint64_t session =
      spawn_session(controller, child_path(), {"write-idle", std::to_string(written)});
  ControllerReader reader{controller, {}, {}, false};
  if (!reader.read_until(kReadyOnPty.size()))
    platform::fatal(fmt::format("bench: no ready marker from session {}", session));
  controller.send_record("input", input_request(session, "\n"));
  std::this_thread::sleep_for(busy);
  const auto start = Clock::now();
  // The total includes the ready marker, which `reader` has already taken in.
  const bool whole = reader.read_until(expected_pty_bytes(written));
  OwedTailRun run;
  run.delivery_ms = ms_between(start, Clock::now());
  run.bytes = reader.check.bytes();
  run.chunks = reader.order.next_seq;
  run.complete = whole && reader.intact(written);
  controller.send_record("kill", msg::KillReq{session});
  wait_gone(broker, session);
  return run;
}

}  // namespace mox::bench
