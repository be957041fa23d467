#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/platform/text.hpp"
#include "mox/proto/identity.hpp"

namespace mox::net::testing {

// The key made from a seed of 32 bytes `n`.
inline proto::identity::PublicKey key(std::uint8_t n) {
  proto::identity::KeyBytes seed{};
  seed.fill(n);
  return proto::identity::from_seed(seed).public_key();
}

inline endpoint::EndpointId id(std::uint8_t n) { return endpoint::endpoint_id_of(key(n)); }

// 32 bytes that are no point of the curve (y = 2).
inline endpoint::EndpointId invalid_id() {
  endpoint::EndpointId out;
  out.bytes[0] = 2;
  return out;
}

inline endpoint::SocketAddr ip(std::string_view text) {
  auto addr = endpoint::parse_socket_addr(text);
  if (!addr) throw std::invalid_argument(std::string(text));
  return *addr;
}

inline std::string text_of(const endpoint::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

using platform::text::bytes_of;

// Runs a test's task to its end, failing the test when it hangs.
template <class T>
T run(async::Runtime& runtime, async::Task<T> task) {
  auto result = runtime.block_on_for(std::move(task), std::chrono::seconds(10));
  if (!result) throw std::runtime_error("the test's task did not end");
  return std::move(*result);
}

}  // namespace mox::net::testing
