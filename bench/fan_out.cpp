/*
 * Measures what it costs to copy one child's pty output to several sockets with no broker between.
 * One thread reads the pty and writes each framed chunk to every link in turn, while the calling
 * thread reads link 0 as the controller and one thread per viewer reads the links from 1 up. All
 * links are made before the writing thread starts, since it walks the vector without a lock.
 */
#include "fan_out.hpp"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "output_frame.hpp"
#include "plain_pty.hpp"
#include "stream_readers.hpp"

namespace mox::bench {
namespace {

namespace fd_io = platform::fd_io;

constexpr std::size_t kChunkBytes = 8192;
constexpr std::uint64_t kSessionId = 1;

// A connected pair: the fan-out program writes into `sending`, the client reads the other end.
struct Link {
  platform::UniqueFd sending;
  std::shared_ptr<FrameClient> client;
};

Link make_link() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    platform::fatal("bench: socketpair failed");
  return Link{
      platform::UniqueFd(fds[0]),
      std::make_shared<FrameClient>(platform::local_socket::Stream(platform::UniqueFd(fds[1])),
                                    std::chrono::seconds(30))};
}

// Reads every chunk and writes its frame to every link, blocking as a plain
// program would, until `expected` bytes or the end of the output.
void fan_out(PlainPty& pty, const std::vector<Link>& links, std::uint64_t expected) {
  std::vector<std::uint8_t> buffer(kChunkBytes);
  std::uint64_t seq = 0;
  std::uint64_t moved = 0;
  while (moved < expected) {
    const std::size_t n = pty.read_chunk(buffer);
    if (n == 0) return;
    // Encoded once per chunk, so the cost of framing does not grow with the number of links; seq
    // counts up from 0 without gaps.
    const broker::FrameBytes frame =
        broker::encode_output_frame(kSessionId, seq++, std::span(buffer.data(), n));
    // The write blocks, so a link whose reader falls behind holds up the others too.
    for (const auto& link : links)
      if (!fd_io::write_all(link.sending.get(), fd_io::bytes_of(*frame)))
        platform::fatal("bench: fan-out write failed");
    moved += n;
  }
}

}  // namespace

ThroughputRun plain_fan_out(std::uint64_t written, int viewers) {
  const std::uint64_t expected = expected_pty_bytes(written);
  PlainPty pty({"write", std::to_string(written)});
  std::vector<Link> links;
  for (int i = 0; i <= viewers; ++i) links.push_back(make_link());
  std::thread program([&] { fan_out(pty, links, expected); });

  ControllerReader reader{*links.front().client, {}, {}, false};
  if (!reader.read_until(kReadyOnPty.size())) platform::fatal("bench: fan-out: no ready marker");
  std::atomic<int> unused{0};
  // Sized up front: each viewer thread writes only its own slot, and the slots are read after the
  // joins.
  std::vector<ViewerResult> results(static_cast<std::size_t>(viewers));
  std::vector<std::thread> readers;
  for (int i = 0; i < viewers; ++i)
    readers.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          read_as_viewer(*links[static_cast<std::size_t>(i) + 1].client, expected, unused);
    });
  pty.write("\n");
  const auto start = Clock::now();
  const bool all_read = reader.read_until(expected);
  const auto stop = Clock::now();
  for (auto& thread : readers) thread.join();
  program.join();

  ThroughputRun run;
  run.seconds = ms_between(start, stop) / 1000.0;
  // The ready marker was read before the clock started, so its bytes are taken off again.
  run.bytes = reader.check.bytes() - kReadyOnPty.size();
  run.chunks = reader.order.next_seq;
  run.intact = all_read && reader.intact(written);
  for (const auto& result : results) run.viewers_complete += result.complete ? 1 : 0;
  return run;
}

}  // namespace mox::bench
