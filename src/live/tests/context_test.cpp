/*
 * Pins the rules for writing a context file: when an llm write has to yield to a direct one, what
 * the header line carries, and how the epoch and the vector clock advance. The first test asks the
 * decision function alone; the others write files in the fixture's folders and read them back.
 * Times and windows are passed in as numbers, so no test waits. A test that calls write_key gets
 * this node's id and counter in the header; without it the header has neither.
 */
#include "mox/live/context.hpp"

#include <gtest/gtest.h>

#include "context_write.hpp"
#include "live_test_support.hpp"
#include "mox/platform/hex.hpp"
#include "mox/proto/identity.hpp"
#include "mox/testkit/outside_files.hpp"

namespace mox::live::context {
namespace fs = std::filesystem;
using store::history::RoutingHeader;
using store::history::RoutingSource;
using store::history::VectorClock;
namespace {

using test_support::read_file;
using test_support::write_file;

// The last two fields stay empty, as the decision is tested on source and time alone.
RoutingHeader header(RoutingSource source, std::uint64_t ms) { return {source, ms, {}, {}}; }

TEST(PrecedenceTest, OnlyAnLlmWriteWithinTheWindowAfterADirectOneIsHeldBack) {
  const auto direct = header(RoutingSource::Direct, 1000);
  const auto llm = header(RoutingSource::Llm, 1000);
  struct Case {
    std::optional<RoutingHeader> previous;
    RoutingSource source;
    std::uint64_t now;
    std::uint64_t window;
    WriteOutcome expected;
  };
  // With a direct write at 1000 and a window of 2000, a write at 2999 comes 1999 ms later and is
  // held back, while 3000 is exactly 2000 ms later and goes through: the end of the window is
  // outside it. A window of 0 holds nothing back, even at the same time. A suppressed outcome
  // carries the time of the direct write, a written one the time of the new write.
  const Case cases[] = {
      {direct, RoutingSource::Llm, 2999, 2000, WriteOutcome::suppressed(1000)},
      {direct, RoutingSource::Llm, 3000, 2000, WriteOutcome::written(3000)},
      {direct, RoutingSource::Llm, 1000, 2000, WriteOutcome::suppressed(1000)},
      // A direct time later than now counts as no time passed.
      {direct, RoutingSource::Llm, 10, 1, WriteOutcome::suppressed(1000)},
      {direct, RoutingSource::Llm, 1000, 0, WriteOutcome::written(1000)},
      {direct, RoutingSource::Direct, 1001, 2000, WriteOutcome::written(1001)},
      {llm, RoutingSource::Llm, 1001, 2000, WriteOutcome::written(1001)},
      {std::nullopt, RoutingSource::Llm, 5, 2000, WriteOutcome::written(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "now " << c.now << " window " << c.window);
    EXPECT_EQ(should_suppress(c.previous, c.source, c.now, c.window), c.expected);
  }
}

class ContextWriteTest : public test_support::LiveTest {
 protected:
  fs::path file() const { return drops() / "live-context.md"; }

  // Stores a fixed seed as the node key and gives the matching public key in hex, which is the
  // name this node has in headers and clocks.
  std::string write_key() const {
    proto::identity::KeyBytes seed{};
    seed.fill(7);
    write_file(home().node_key_path(), platform::hex::encode(seed) + "\n");
    return proto::identity::pubkey_hex(
        proto::identity::verifying_key(proto::identity::from_seed(seed)));
  }
};

TEST_F(ContextWriteTest, FirstWriteWithoutANodeKeyCarriesSourceAndTimeOnly) {
  auto outcome = write_context(home(), file(), "notes", RoutingSource::Llm, 42, 2000);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, WriteOutcome::written(42));
  // The text is written unchanged: no line feed is added after it.
  EXPECT_EQ(read_file(file()), "<!-- mox:source=llm mox:routed_at_ms=42 -->\nnotes");
  // The epoch counts writes made under a node key, so a write without one must not create its
  // file.
  EXPECT_FALSE(fs::exists(home().epoch_path()));
}

TEST_F(ContextWriteTest, SuppressedWriteLeavesFileAndEpochAndSaysSo) {
  // With a key in place a write would create the epoch file, so its absence below shows that the
  // write stopped before the bump.
  write_key();
  const std::string before = "<!-- mox:source=direct mox:routed_at_ms=1000 -->\nmine";
  write_file(file(), before);
  testing::internal::CaptureStderr();
  auto outcome = write_context(home(), file(), "theirs", RoutingSource::Llm, 2999, 2000);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, WriteOutcome::suppressed(1000));
  EXPECT_EQ(diagnostics, "PRECEDENCE_SUPPRESS:" + file().string() +
                             " (llm write within 2000ms of direct write @ 1000)\n");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_FALSE(fs::exists(home().epoch_path()));

  // One millisecond later the same write passes: the attempt that was held back did not move the
  // start of the window.
  auto later = write_context(home(), file(), "theirs", RoutingSource::Llm, 3000, 2000);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, WriteOutcome::written(3000));
  // The ending alone is compared, because the header now carries the node and its clock as well.
  EXPECT_TRUE(read_file(file()).ends_with("\ntheirs"));
}

TEST_F(ContextWriteTest, NodeKeyAdvancesTheEpochAndKeepsLargerCounters) {
  const std::string node = write_key();
  write_file(home().epoch_path(), "7");
  write_file(file(), "<!-- mox:source=llm mox:routed_at_ms=1 mox:vector=other:3 -->\nold");

  ASSERT_TRUE(write_context(home(), file(), "new", RoutingSource::Llm, 50, 2000));
  EXPECT_EQ(read_file(home().epoch_path()), "8");
  auto written = read_header(file());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->node, node);
  // The stored epoch 7 was raised to 8 and became this node's counter, and the other node's 3 was
  // carried over from the old header.
  EXPECT_EQ(written->vector.entries(), (VectorClock::Entries{{node, 8}, {"other", 3}}));

  // A counter the file already holds above the epoch stays.
  write_file(file(), "<!-- mox:source=llm mox:routed_at_ms=1 mox:vector=" + node + ":20 -->\nx");
  ASSERT_TRUE(write_context(home(), file(), "new", RoutingSource::Llm, 60, 2000));
  // The epoch still moves from 8 to 9, but the file already had 20 for this node, and the larger
  // of 9 and 20 is kept.
  EXPECT_EQ(read_file(home().epoch_path()), "9");
  EXPECT_EQ(read_header(file())->vector.entries().at(node), 20u);
}

// For each name the larger counter wins: a is max(5, 2) = 5, b is max(1, 4) = 4, and c is known to
// the incoming clock alone and enters with 1. There is no node key, so no counter of this node is
// added.
TEST_F(ContextWriteTest, IncomingClockIsMergedIn) {
  write_file(file(), "<!-- mox:source=llm mox:routed_at_ms=1 mox:vector=a:5,b:1 -->\nold");
  const VectorClock incoming(VectorClock::Entries{{"a", 2}, {"b", 4}, {"c", 1}});
  ASSERT_TRUE(
      write_context_with_vector(home(), file(), "t", RoutingSource::Direct, 9, 2000, incoming));
  EXPECT_EQ(read_file(file()),
            "<!-- mox:source=direct mox:routed_at_ms=9 mox:vector=a:5,b:4,c:1 -->\nt");
}

// The three contents are text without a header, a header with an unknown source, and bytes that
// are not UTF-8. Each reads as having no header, so nothing holds the write back and none of the
// old content is kept.
TEST_F(ContextWriteTest, AFileWithoutAValidHeaderIsReplacedWhole) {
  for (std::string_view before :
       {std::string_view("hand-written\nlines\n"),
        std::string_view("<!-- mox:source=bogus mox:routed_at_ms=1 -->\n"),
        std::string_view("\xff\xfe not text")}) {
    write_file(file(), before);
    EXPECT_FALSE(read_header(file()));
    ASSERT_TRUE(write_context(home(), file(), "fresh\n", RoutingSource::Llm, 7, 2000));
    EXPECT_EQ(read_file(file()), "<!-- mox:source=llm mox:routed_at_ms=7 -->\nfresh\n");
  }
}

TEST_F(ContextWriteTest, OnlyAPlainFileWithinTheCapHasAHeader) {
  const fs::path outside = drops() / "elsewhere.md";
  write_file(outside, "no header here");
  for (const auto& [name, kind] : testkit::kOutsideCases) {
    SCOPED_TRACE(name);
    testkit::make_outside_entry(file(), kind, kMaxContextBytes, outside,
                                "<!-- mox:source=direct mox:routed_at_ms=1 -->\n");
    EXPECT_FALSE(read_header(file()));
    // Clears the path so that the next kind of entry can be made there.
    fs::remove_all(file());
  }
}

TEST_F(ContextWriteTest, EpochIsStoredBeforeTheFileAndAFailedBumpWritesNothing) {
  write_key();
  write_file(home().epoch_path(), "3");
  const fs::path missing_folder = drops() / "absent" / "live-context.md";
  auto failed = write_context(home(), missing_folder, "t", RoutingSource::Llm, 1, 2000);
  ASSERT_FALSE(failed);
  // The file write failed for want of its folder, yet the epoch went from 3 to 4: a number is used
  // up rather than given out twice.
  EXPECT_EQ(read_file(home().epoch_path()), "4");

  fs::remove(home().epoch_path());
  // A folder with something in it sits where the epoch file belongs, so the new number cannot be
  // stored and the context file is never created.
  fs::create_directories(home().epoch_path() / "blocked");
  auto refused = write_context(home(), file(), "t", RoutingSource::Llm, 1, 2000);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace mox::live::context
