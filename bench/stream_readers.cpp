/*
 * Takes frames one at a time from a client until a byte target is reached or no further body
 * comes. The controller's counts stay in its members, so `read_until` can be called again with a
 * larger target, counted from the start of the stream. `read_as_viewer` keeps its counts local and
 * returns a verdict. Both pass each seq to `OrderedStream`, where one gap marks the stream for
 * good.
 */
#include "stream_readers.hpp"

#include "mox/platform/base64.hpp"
#include "mox/platform/fatal.hpp"

namespace mox::bench {

bool ControllerReader::read_until(std::uint64_t bytes) {
  while (check.bytes() < bytes) {
    auto body = client.next_body();
    if (!body) return false;
    if (kind_of(*body) == "exit") exited = true;
    if (kind_of(*body) != "output") continue;
    order.take(*u64_field(*body, "seq"));
    auto decoded = platform::base64::decode(text_field(*body, "data_b64"));
    if (!decoded) platform::fatal("bench: bad output base64");
    check.feed(*decoded);
  }
  return true;
}

bool ControllerReader::intact(std::uint64_t written) const {
  return check.intact() && order.in_order && check.bytes() == expected_pty_bytes(written);
}

ViewerResult read_as_viewer(FrameClient& client, std::uint64_t expected,
                            std::atomic<int>& subscribed) {
  ViewerResult result;
  OrderedStream order;
  std::uint64_t bytes = 0;
  while (bytes < expected) {
    auto body = client.next_body();
    // Ending early leaves both flags false, which the caller counts as a wrong stream.
    if (!body) return result;
    const std::string_view kind = kind_of(*body);
    if (kind == "output") {
      order.take(*u64_field(*body, "seq"));
      bytes += platform::base64::decoded_size(text_field(*body, "data_b64"));
    } else if (kind == "subscribed") {
      subscribed.fetch_add(1);
    } else if (kind == "viewer_evicted") {
      result.evicted = order.in_order;
      return result;
    }
  }
  result.complete = order.in_order && bytes == expected;
  return result;
}

}  // namespace mox::bench
