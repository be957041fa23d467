#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/wire/msg.hpp"
#include "soak_subscriber.hpp"

// A brain whose one connection carries several sessions of a round.
namespace mox::bench::soak {

// The sessions' children are spawned on the connection, which then reads
// them all steadily, in small pieces, at one rate in all, until each is over
// and read out.
class SharedConnection {
 public:
  using SpawnOn =
      std::function<std::optional<wire::msg::Spawned>(wire::client::FrameClient& client)>;

  SharedConnection(const std::string& pipe, std::size_t sessions, double rate);
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;
  ~SharedConnection();

  wire::client::FrameClient& client() { return client_; }
  // One spawn on the connection at a time.
  std::optional<wire::msg::Spawned> spawn(const SpawnOn& spawn_on) MOX_EXCLUDES(mutex_);
  // The connection reads the session of `spawner` from now on; none: one
  // that did not spawn. Once each of its sessions has come, it starts reading.
  void carry(Subscriber* spawner) MOX_EXCLUDES(mutex_);
  // Every session it carries is over and read out.
  bool read_out() const { return read_out_; }

 private:
  void start_reading() MOX_REQUIRES(mutex_);

  wire::client::FrameClient client_;
  const std::size_t sessions_;
  SteadyPace pace_;
  platform::Mutex mutex_;
  std::size_t come_ MOX_GUARDED_BY(mutex_) = 0;
  std::vector<Subscriber*> carried_ MOX_GUARDED_BY(mutex_);
  std::atomic<bool> read_out_{false};
  std::thread thread_;
};

}  // namespace mox::bench::soak
