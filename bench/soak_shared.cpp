/*
 * Sessions spawn one at a time on a common client, then each reports through carry, and the last
 * report starts the one thread that reads them all out.
 */
#include "soak_shared.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/wire/msg.hpp"
#include "soak_subscriber.hpp"

namespace mox::bench::soak {

SharedConnection::SharedConnection(const std::string& pipe, std::size_t sessions, double rate)
    : client_(pipe), sessions_(sessions), pace_(rate) {
  read_in_small_pieces(client_);
}

SharedConnection::~SharedConnection() {
  // The thread uses client_ and the subscribers until it ends, so the subscribers must outlive
  // this join.
  if (thread_.joinable()) thread_.join();
  client_.close();
}

std::optional<wire::msg::Spawned> SharedConnection::spawn(const SpawnOn& spawn_on) {
  // Frames of the sessions spawned before are kept for the reading.
  platform::LockGuard lock(mutex_);
  return spawn_on(client_);
}

void SharedConnection::carry(Subscriber* spawner) {
  platform::LockGuard lock(mutex_);
  if (spawner) carried_.push_back(spawner);
  // Failed spawns count too: of 3 sessions with one null, the third call starts reading 2.
  if (++come_ == sessions_) start_reading();
}

void SharedConnection::start_reading() {
  if (carried_.empty()) {
    read_out_ = true;
    return;
  }
  // Copies the list, so the thread needs no mutex.
  thread_ = std::thread([this, subs = carried_] {
    read_steadily_then_out(client_, subs, pace_);
    read_out_ = true;
  });
}

}  // namespace mox::bench::soak
