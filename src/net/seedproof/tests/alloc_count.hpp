#pragma once

#include <cstddef>

namespace mox::testkit {

// Counts the bytes that operator new hands out on this thread while it lives.
class AllocCount {
 public:
  AllocCount();
  ~AllocCount();
  AllocCount(const AllocCount&) = delete;
  AllocCount& operator=(const AllocCount&) = delete;
  std::size_t bytes() const;
};

}  // namespace mox::testkit
