/*
 * Tests a counter kept as decimal text in a file of the identity folder. load reads the file once
 * and falls back to 0 on faulty text, get returns the value in memory, and bump writes the value
 * plus one and returns it. The tests compare the memory and the file after each step, including
 * bumps that fail.
 */
#include "mox/store/epoch.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "identity_test_support.hpp"

namespace mox::store::epoch {
namespace {

using namespace identity_test_support;

TEST(EpochCounter, ParsesTheFileText) {
  struct Row {
    std::string text;
    std::uint64_t value;
  };
  // Surrounding white space is dropped, Unicode spaces such as U+00A0 and U+3000 included, and one
  // plus sign or leading zeros are fine. A byte order mark is not white space, so that text reads
  // as 0.
  const Row rows[] = {
      {" 41\n", 41},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"\u00a0\u30009\u2029", 9},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"-1", 0},
      {"1.5", 0},
      {"7 7", 0},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"++7", 0},
      {"18446744073709551616", 0},
      {"\xEF\xBB\xBF"
       "7",
       0},
      {"\xff", 0},
  };
  TempHome home;
  for (const auto& row : rows) {
    write_file(home.epoch_path(), row.text);
    EXPECT_EQ(EpochCounter::load(home).get(), row.value) << row.text;
  }
  EXPECT_EQ(EpochCounter::load(Home(home.root() / "missing")).get(), 0u);
}

TEST(EpochCounter, BumpWritesPlainDecimal) {
  TempHome home;
  EpochCounter fresh = EpochCounter::load(home);
  EXPECT_EQ(fresh.get(), 0u);
  // Nothing exists on disk yet: the first bump also creates the folder and file, with the modes
  // checked below.
  EXPECT_EQ(fresh.bump(), 1u);
  EXPECT_EQ(read_file(home.epoch_path()), "1");
  EXPECT_EQ(mode_of(home.identity_dir()), 0700u);
  EXPECT_EQ(mode_of(home.epoch_path()), 0600u);

  write_file(home.epoch_path(), " 41\n");
  EpochCounter counter = EpochCounter::load(home);
  EXPECT_EQ(counter.get(), 41u);
  EXPECT_EQ(counter.bump(), 42u);
  EXPECT_EQ(counter.get(), 42u);
  EXPECT_EQ(read_file(home.epoch_path()), "42");
  EXPECT_EQ(fresh.get(), 1u);  // a loaded counter does not follow the file
}

TEST(EpochCounter, BumpAtTheMaximumIsRefusedAndWritesNothing) {
  TempHome home;
  const fs::path path = home.epoch_path();
  write_file(path, "18446744073709551615");
  EpochCounter counter = EpochCounter::load(home);
  auto refused = counter.bump();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "epoch counter overflowed u64 \xE2\x80\x94 unreachable in any real lifetime");
  EXPECT_EQ(counter.get(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_file(path), "18446744073709551615");
  // The counter file is the only entry, so the refused bump left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.identity_dir()), fs::directory_iterator()),
            1);
}

TEST(EpochCounter, FailedBumpKeepsTheValueAndTheNextOneWritesOldPlusOne) {
  TempHome home;
  const fs::path blocker = home.identity_dir();
  write_file(blocker / "epoch", "5");
  EpochCounter counter = EpochCounter::load(home);
  // With a plain file in the folder's place the write fails whatever user runs the test, which
  // permission bits would not ensure for root.
  fs::remove_all(blocker);
  write_file(blocker, "a file where the folder belongs");
  EXPECT_FALSE(counter.bump());
  EXPECT_EQ(counter.get(), 5u);

  fs::remove(blocker);
  // 5 + 1 gives 6; a 7 would mean the failed bump had already advanced the value in memory.
  EXPECT_EQ(counter.bump(), 6u);
  EXPECT_EQ(read_file(blocker / "epoch"), "6");
}

}  // namespace
}  // namespace mox::store::epoch
