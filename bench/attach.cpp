#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "mox/platform/base64.hpp"
#include "mox/platform/fatal.hpp"
#include "pattern.hpp"
#include "scenarios.hpp"

namespace mox::bench {
namespace {

using namespace std::chrono_literals;

// Enough output for well over 4096 reads of the pty.
constexpr std::uint64_t kFillBytes = 48ull << 20;

// Takes the session lock over and over, noting the longest time it found the
// lock taken: how long anyone else (the pty reader, a connection) can be held
// up by a holder. It tries again rather than sleeping on the lock, because
// waking a sleeper can take milliseconds on a virtual machine with idle
// cores, and that is not the lock being held.
class LockProbe {
 public:
  explicit LockProbe(broker::SessionRef session)
      : session_(std::move(session)), thread_([this] { probe(); }) {}
  double stop() {
    done_ = true;
    thread_.join();
    return longest_ms_;
  }

 private:
  void probe() {
    while (!done_) {
      // Only a lock that is taken counts: the probe's own scheduling does not.
      if (!session_->try_lock()) {
        const auto before = Clock::now();
        while (!session_->try_lock()) std::this_thread::yield();
        longest_ms_ = std::max(longest_ms_, ms_between(before, Clock::now()));
      }
      std::this_thread::sleep_for(20us);
    }
  }
  broker::SessionRef session_;
  std::atomic<bool> done_{false};
  double longest_ms_ = 0;
  std::thread thread_;
};

}  // namespace

FullBacklog::FullBacklog(const ServedBroker& broker)
    : broker_(broker), owner_(std::make_unique<FrameClient>(connect_client(broker.pipe))) {
  session_ = spawn_session(*owner_, child_path(), {"write-idle", std::to_string(kFillBytes)});
  if (!owner_->next_body_of("output")) platform::fatal("bench: no ready marker");
  owner_->send_record("input", input_request(session_, "\n"));
  std::uint64_t bytes = 0;
  while (bytes + kReadyOnPty.size() < expected_pty_bytes(kFillBytes)) {
    auto body = owner_->next_body_of("output");
    if (!body) platform::fatal("bench: the backlog filler stopped");
    bytes += platform::base64::decoded_size(text_field(*body, "data_b64"));
  }
}

FullBacklog::~FullBacklog() {
  owner_->send_record("kill", msg::KillReq{session_});
  wait_gone(broker_, session_);
}

AttachRun FullBacklog::attach(net::AttachIntent intent) {
  const auto session = session_of(broker_, session_);
  AttachRun run;
  std::uint64_t last_seq = 0;
  {
    auto locked = session->lock();
    run.backlog = locked->backlog_size();
    last_seq = locked->next_seq() - 1;
  }
  FrameClient client = connect_client(broker_.pipe);
  LockProbe probe(session);
  const auto start = Clock::now();
  client.send_record("subscribe", subscribe_request(session_, 0, intent));
  std::uint64_t expect_seq = last_seq + 1 - run.backlog;
  bool in_order = true;
  while (expect_seq <= last_seq) {
    auto body = client.next_body_of("output", 10s);
    if (!body) break;
    in_order = in_order && *u64_field(*body, "seq") == expect_seq;
    run.replay_bytes += platform::base64::decoded_size(text_field(*body, "data_b64"));
    ++run.replayed;
    ++expect_seq;
  }
  run.delivery_ms = ms_between(start, Clock::now());
  run.lock_wait_ms = probe.stop();
  run.complete = in_order && run.replayed == run.backlog;
  return run;
}

}  // namespace mox::bench
