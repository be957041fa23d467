/*
 * Opens one lock file twice and lets the two descriptors compete, then checks the error for a bad
 * descriptor.
 */
#include "mox/platform/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "mox/platform/unique_fd.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::platform::file_lock {
namespace {

TEST(FileLock, OneHolderAtATimeUntilItsDescriptorCloses) {
  testkit::TempDir dir;
  const auto path = dir.path() / "lock";
  // Every call opens the file anew, so the two descriptors count as separate holders within one
  // process.
  const auto open_lock = [&] { return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT, 0600)); };
  UniqueFd first = open_lock();
  UniqueFd second = open_lock();
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(lock_exclusive(first.get()));
  EXPECT_EQ(try_lock_exclusive(second.get()).value(), false);
  // Closing is the whole release; no unlock call is made.
  first.reset();
  EXPECT_EQ(try_lock_exclusive(second.get()).value(), true);

  auto bad = lock_exclusive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace mox::platform::file_lock
