/*
 * Times how fast a controller reads one session's output while viewers read the same session, and
 * watches how far `rss_bytes` rises meanwhile. The controller spawns the child and reads up to its
 * ready marker, then the viewers subscribe, and only when all have been answered does a line feed
 * go to the child and the clock start. Each viewer has its own thread and result slot; the results
 * are added up after the joins.
 */
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "mox/platform/fatal.hpp"
#include "pattern.hpp"
#include "scenarios.hpp"
#include "stream_readers.hpp"

namespace mox::bench {
namespace {

using namespace std::chrono_literals;

// Reads a stalled viewer's frames at the end, after its queue has filled.
bool drained_to_eviction(FrameClient& client) {
  while (auto body = client.next_body(10s))
    if (kind_of(*body) == "viewer_evicted") return true;
  return false;
}

class RssWatch {
 public:
  // `thread_` is the last member, so `peak_` and `done_` are initialised before `watch` uses them.
  RssWatch() : start_(rss_bytes()), thread_([this] { watch(); }) {}
  ~RssWatch() { stop(); }
  // Joins before it reads `peak_`, which is not atomic. The destructor may call it again, as the
  // thread is then no longer joinable. A start of 100 and a peak of 130 give 30; a peak below the
  // start gives 0, not a wrapped unsigned number.
  std::uint64_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_ > start_ ? peak_ - start_ : 0;
  }

 private:
  void watch() {
    while (!done_) {
      peak_ = std::max(peak_, rss_bytes());
      std::this_thread::sleep_for(5ms);
    }
  }
  std::uint64_t start_;
  std::uint64_t peak_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

ThroughputRun broker_throughput(const ServedBroker& broker, const ThroughputSetup& setup) {
  const std::uint64_t expected = expected_pty_bytes(setup.written);
  FrameClient controller = connect_client(broker.pipe);
  const std::uint64_t session =
      spawn_session(controller, child_path(), {"write", std::to_string(setup.written)});
  ControllerReader reader{controller, {}, {}, false};
  if (!reader.read_until(kReadyOnPty.size()))
    platform::fatal(fmt::format("bench: no ready marker from session {} ({} bytes read)", session,
                                reader.check.bytes()));

  std::atomic<int> subscribed{0};
  // Sized in full before a thread starts: each holds a reference to its element, which growth
  // would invalidate.
  std::vector<ViewerResult> viewer_results(static_cast<std::size_t>(setup.viewers));
  std::vector<std::thread> viewers;
  for (int i = 0; i < setup.viewers; ++i) {
    auto client = std::make_shared<FrameClient>(connect_client(broker.pipe));
    // From seq 0, so a viewer gets the ready marker too and its total can meet the same `expected`
    // as the controller's.
    client->send_record("subscribe", subscribe_request(session, 0, net::AttachIntent::Viewer));
    viewers.emplace_back(
        [client, expected, &subscribed, &result = viewer_results[static_cast<std::size_t>(i)]] {
          result = read_as_viewer(*client, expected, subscribed);
        });
  }
  std::optional<FrameClient> stalled;
  if (setup.stalled_viewer) {
    stalled.emplace(connect_client(broker.pipe));
    stalled->send_record("subscribe", subscribe_request(session, 0, net::AttachIntent::Viewer));
    if (!stalled->next_body_of("subscribed"))
      platform::fatal("bench: stalled viewer not subscribed");
  }
  while (subscribed.load() < setup.viewers) std::this_thread::sleep_for(1ms);

  RssWatch rss;
  controller.send_record("input", input_request(session, "\n"));
  const auto start = Clock::now();
  const bool all_read = reader.read_until(expected);
  // Taken before the joins, so slower viewers do not lengthen the measured time.
  const auto stop = Clock::now();
  for (auto& viewer : viewers) viewer.join();

  ThroughputRun run;
  run.seconds = ms_between(start, stop) / 1000.0;
  run.bytes = reader.check.bytes() - kReadyOnPty.size();
  // Seq counts from 0, so after an unbroken stream ending at seq 41 this is 42 frames.
  run.chunks = reader.order.next_seq;
  run.intact = all_read && reader.check.intact() && reader.order.in_order &&
               reader.check.bytes() == expected;
  for (const auto& result : viewer_results) {
    run.viewers_complete += result.complete ? 1 : 0;
    run.viewers_evicted += result.evicted ? 1 : 0;
    run.viewers_wrong += result.complete || result.evicted ? 0 : 1;
  }
  // Stopped before the stalled viewer is drained, so that reading does not count towards the
  // growth.
  run.rss_growth = rss.stop();
  if (stalled) run.stalled_evicted = drained_to_eviction(*stalled);
  // The figures are taken; this only lets the session end before the next run.
  if (!reader.exited) (void)controller.next_body_of("exit");
  return run;
}

}  // namespace mox::bench
