#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"

// Handshakes left half-open from one address, as a relay in front of a QUIC
// server leaves them when it passes back nothing but the server's Retry
// packets: each dial proves its address and never finishes its handshake. For
// the tests and benches of a server endpoint under such a flood; everything
// runs on the runtime it is given.
namespace mox::net::testing {

class HalfOpenFlood {
 public:
  // Dials the IPv4 address of `server` from a socket bound to `from` (any
  // port); each dial gives up after `hold`, silently, as a client that never
  // heard the server would.
  HalfOpenFlood(async::Runtime& runtime, const asio::ip::address& from,
                const endpoint::PeerAddr& server, std::chrono::milliseconds hold);
  // Closes every dial and the socket; not on the runtime's thread.
  ~HalfOpenFlood();
  HalfOpenFlood(const HalfOpenFlood&) = delete;
  HalfOpenFlood& operator=(const HalfOpenFlood&) = delete;

  // Dials `count` times, each once the server answered the last one (with
  // its Retry or its first flight), so that no burst is lost on the way; the
  // dials stay half-open. On the runtime, while the flood stands; gives the
  // dials made.
  async::Task<std::size_t> dial(std::size_t count);
  // Dials again each time the last dial gave up, until the flood ends.
  void keep_dialling();
  // The dials the server answered with a first flight of its own instead of
  // dropping them: each took one of its handshake slots.
  std::size_t answered() const;

 private:
  struct State;
  async::Runtime& runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace mox::net::testing
