#include "hosted_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chunk_pool.hpp"
#include "mox/platform/sanitizer.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/socket_pair.hpp"
#include "mox/testkit/wait.hpp"
#include "mox/wire/msg.hpp"
#include "output_frame.hpp"

namespace mox::broker {

namespace frame = wire::frame;
namespace msg = wire::msg;
namespace net = wire::net;

namespace {

using namespace std::chrono_literals;
using net::AttachIntent;

// One connection: the broker's writer and the far end a test reads.
struct Pipe {
  ConnRef conn;
  wire::client::FrameClient far;

  static Pipe make() {
    testkit::SocketPair pair;
    return Pipe{std::make_shared<ConnWriter>(platform::local_socket::Stream(std::move(pair.a))),
                wire::client::FrameClient(platform::local_socket::Stream(std::move(pair.b)))};
  }

  std::optional<frame::Envelope> next(wire::client::Timeout timeout = {}) {
    return far.next(timeout);
  }

  std::vector<std::uint64_t> output_seqs_until(std::uint64_t last) {
    std::vector<std::uint64_t> seqs;
    while (auto envelope = next()) {
      if (envelope->kind != "output") continue;
      seqs.push_back(record::read<msg::OutputEvent>(envelope->payload)->seq);
      if (seqs.back() == last) break;
    }
    return seqs;
  }
};

std::vector<std::uint8_t> chunk(std::size_t size = 16) {
  return std::vector<std::uint8_t>(size, 'x');
}

// Bytes waiting to be read at a socket.
std::size_t unread_at(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 ? static_cast<std::size_t>(unread) : 0;
}

// The runs of consecutive seqs, as "0-4179 4976-5999".
std::string runs_of(const std::vector<std::uint64_t>& seqs) {
  std::string runs;
  for (std::size_t at = 0; at < seqs.size();) {
    std::size_t last = at;
    while (last + 1 < seqs.size() && seqs[last + 1] == seqs[last] + 1) ++last;
    runs += fmt::format("{}{}-{}", runs.empty() ? "" : " ", seqs[at], seqs[last]);
    at = last + 1;
  }
  return runs;
}

struct AdmissionRow {
  const char* name;
  std::optional<std::optional<std::string>> controller;  // none: no controller; inner: its by
  std::size_t viewers;
  AttachIntent intent;
  std::optional<std::string> by;
  msg::SubscribeOutcome outcome;
  bool becomes_controller;
};

TEST(Admission, RowsInOrder) {
  using O = msg::SubscribeOutcome;
  const std::optional<std::string> anon;
  const AdmissionRow rows[] = {
      {"viewer under the cap", anon, 31, AttachIntent::Viewer, {}, O::viewer(), false},
      {"viewer at the cap",
       anon,
       32,
       AttachIntent::Viewer,
       {},
       O::busy_controlled("viewer cap reached"),
       false},
      {"control, no controller", std::nullopt, 0, AttachIntent::Control, "a", O::controller(),
       true},
      {"take, no controller", std::nullopt, 0, AttachIntent::Take, "a", O::controller(), true},
      {"same by", std::optional<std::string>("a"), 0, AttachIntent::Control, "a", O::controller(),
       true},
      {"both anonymous", anon, 0, AttachIntent::Take, {}, O::controller(), true},
      {"anonymous request, named controller, past the cap",
       std::optional<std::string>("a"),
       32,
       AttachIntent::Control,
       {},
       O::viewer(),
       false},
      {"named request, anonymous controller", anon, 0, AttachIntent::Control, "b", O::controller(),
       true},
      {"take from another name", std::optional<std::string>("a"), 0, AttachIntent::Take, "b",
       O::took_control(), true},
      {"control against another name", std::optional<std::string>("a"), 0, AttachIntent::Control,
       "b", O::busy_controlled("a"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = std::make_shared<HostedSession>(1, 64, std::nullopt, 24, 80);
    std::vector<Pipe> keep;
    Pipe old_controller = Pipe::make();
    {
      platform::ThreadStarts starts;
      if (row.controller)
        session->lock()->attach_controller(old_controller.conn, *row.controller, 0, starts);
      for (std::size_t i = 0; i < row.viewers; ++i) {
        keep.push_back(Pipe::make());
        session->lock()->attach_viewer(keep.back().conn, 0, starts);
      }
    }
    Pipe requester = Pipe::make();
    platform::ThreadStarts starts;
    EXPECT_EQ(session->lock()->admit(requester.conn, 0, row.intent, row.by, starts), row.outcome);
    EXPECT_EQ(session->lock()->is_controller_conn(requester.conn), row.becomes_controller);
    if (row.outcome == O::took_control()) {
      auto displaced = old_controller.next();
      ASSERT_TRUE(displaced);
      EXPECT_EQ(displaced->kind, "displaced");
      EXPECT_EQ(record::read<msg::DisplacedEvent>(displaced->payload)->by, "b");
    }
  }
}

TEST(Backlog, KeepsTheLastChunksAndReplaysThemToAViewer) {
  auto session = std::make_shared<HostedSession>(7, 4096, std::nullopt, 24, 80);
  for (int i = 0; i < 5000; ++i) reader_sink(session, chunk());
  EXPECT_EQ(session->lock()->backlog_size(), 4096u);

  Pipe viewer = Pipe::make();
  std::thread attach([&] {
    platform::ThreadStarts starts;
    session->lock()->attach_viewer(viewer.conn, 0, starts);
  });
  auto size = viewer.next();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->kind, "size");
  const auto seqs = viewer.output_seqs_until(4999);
  attach.join();
  ASSERT_EQ(seqs.size(), 4096u);
  EXPECT_EQ(seqs.front(), 904u);
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
}

TEST(Attach, WritersStartOnlyWhenTheStartsAreDropped) {
  auto session = std::make_shared<HostedSession>(2, 64, std::nullopt, 24, 80);
  reader_sink(session, chunk());
  Pipe viewer = Pipe::make();
  {
    platform::ThreadStarts starts;
    auto locked = session->lock();
    locked->attach_viewer(viewer.conn, 0, starts);
    EXPECT_FALSE(viewer.next(100ms));
  }
  auto size = viewer.next();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->kind, "size");
  EXPECT_EQ(viewer.output_seqs_until(0), std::vector<std::uint64_t>{0});
}

// A viewer that stops reading is evicted once its queue is full. Reading
// again, it gets its stream without a gap up to where it was cut, then
// "viewer_evicted": its whole queue behind a replay it had written, or the
// end of a replay that the eviction cut short.
TEST(Viewers, AStalledViewerGetsItsStreamWithoutAGapThenTheNotice) {
  for (const std::size_t backlog : {std::size_t{0}, std::size_t{1024}}) {
    SCOPED_TRACE(backlog);
    auto session = std::make_shared<HostedSession>(3, std::max<std::size_t>(backlog, 16),
                                                   std::nullopt, 24, 80);
    for (std::size_t i = 0; i < backlog; ++i) reader_sink(session, chunk(8192));
    Pipe stalled = Pipe::make();
    {
      platform::ThreadStarts starts;
      session->lock()->attach_viewer(stalled.conn, 0, starts);
    }
    // Its writer is into the replay: evicted before that, a viewer gets the notice alone.
    if (backlog > 0) {
      ASSERT_TRUE(
          testkit::eventually([&] { return unread_at(stalled.far.fd()) >= 64 * 1024; }, 10s));
    }
    for (int i = 0; i < 2000 && session->lock()->viewer_count() == 1; ++i)
      reader_sink(session, chunk(8192));
    ASSERT_EQ(session->lock()->viewer_count(), 0u);

    std::vector<std::uint64_t> seqs;
    std::string last;
    while (auto body = stalled.far.next_body(2s)) {
      last = wire::client::kind_of(*body);
      if (last == "output") seqs.push_back(wire::client::u64_field(*body, "seq").value_or(0));
    }
    EXPECT_EQ(last, "viewer_evicted");
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(runs_of(seqs), fmt::format("0-{}", seqs.back()));
    // Its queue's 256 at least, behind an empty replay.
    if (backlog == 0) {
      EXPECT_GE(seqs.size(), 256u);
    }
  }
}

TEST(Controllers, AnAttachRacingAPublisherSeesNoGapAndNoRepeat) {
  constexpr std::uint64_t kChunks = 3000;
  for (int iteration = 0; iteration < 30; ++iteration) {
    auto session = std::make_shared<HostedSession>(1, 100000, std::nullopt, 24, 80);
    std::thread publisher([&] {
      for (std::uint64_t i = 0; i < kChunks; ++i) reader_sink(session, chunk());
    });
    std::this_thread::sleep_for(std::chrono::microseconds(iteration * 37));
    Pipe controller = Pipe::make();
    {
      platform::ThreadStarts starts;
      session->lock()->attach_controller(controller.conn, std::nullopt, 0, starts);
    }
    const auto seqs = controller.output_seqs_until(kChunks - 1);
    publisher.join();
    ASSERT_EQ(seqs.size(), kChunks) << "iteration " << iteration;
    for (std::uint64_t i = 0; i < kChunks; ++i) ASSERT_EQ(seqs[i], i) << "iteration " << iteration;
    session->lock()->drop_controller();
  }
}

TEST(Controllers, DetachingTheConnectionDropsItsRolesQuietly) {
  auto session = std::make_shared<HostedSession>(1, 64, std::nullopt, 24, 80);
  Pipe both = Pipe::make();
  {
    platform::ThreadStarts starts;
    session->lock()->attach_controller(both.conn, "a", 0, starts);
    session->lock()->attach_viewer(both.conn, 0, starts);
  }
  EXPECT_EQ(session->lock()->subscriber_conns().size(), 2u);
  session->lock()->detach_conn(both.conn);
  EXPECT_TRUE(session->lock()->subscriber_conns().empty());
  EXPECT_EQ(session->lock()->controller_by(), std::nullopt);
  while (auto envelope = both.next(300ms)) EXPECT_NE(envelope->kind, "viewer_evicted");
}

// Two brains of one hand-off, served in either order: the later served may be
// the one already gone, and control then returns to the other.
TEST(Controllers, AControllerThatGoesGivesControlBackToTheOneItReplaced) {
  auto session = std::make_shared<HostedSession>(1, 64, std::nullopt, 24, 80);
  for (int i = 0; i < 3; ++i) reader_sink(session, chunk());
  Pipe live = Pipe::make();
  Pipe gone = Pipe::make();
  {
    platform::ThreadStarts starts;
    // Both take control in turn; the roles are checked after the detach, not these outcomes.
    (void)session->lock()->admit(live.conn, 1, AttachIntent::Control, std::nullopt, starts);
    (void)session->lock()->admit(gone.conn, 1, AttachIntent::Control, std::nullopt, starts);
  }
  {
    platform::ThreadStarts starts;
    session->lock()->detach_conn(gone.conn, &starts);
  }
  EXPECT_TRUE(session->lock()->is_controller_conn(live.conn));
  EXPECT_EQ(live.output_seqs_until(2), (std::vector<std::uint64_t>{1, 2}));

  // The replaced one gone first, nothing comes back.
  Pipe next = Pipe::make();
  {
    platform::ThreadStarts starts;
    // `next` takes control; only what the two detaches leave is checked.
    (void)session->lock()->admit(next.conn, 3, AttachIntent::Control, std::nullopt, starts);
    session->lock()->detach_conn(live.conn, &starts);
    session->lock()->detach_conn(next.conn, &starts);
  }
  EXPECT_TRUE(session->lock()->subscriber_conns().empty());
}

// The seqs of the outputs a far end reads, up to "exit" or a read that waits
// longer than `patience`.
struct ReadOutputs {
  std::vector<std::uint64_t> seqs;
  bool exited = false;
};

ReadOutputs read_outputs(wire::client::FrameClient& far, std::chrono::milliseconds patience) {
  ReadOutputs read;
  while (auto body = far.next_body(patience)) {
    const std::string_view kind = wire::client::kind_of(*body);
    if (kind == "exit") {
      read.exited = true;
      break;
    }
    if (kind == "output") read.seqs.push_back(wire::client::u64_field(*body, "seq").value_or(0));
  }
  return read;
}

FrameBytes exit_frame(std::uint64_t session_id) {
  return encode_frame(msg::envelope_of(msg::kind::exit, msg::ExitEvent{session_id, 0}));
}

// A controller whose peer does not read, fed `chunks` chunks of 8 KiB: its
// writer stops once the socket is full, and it falls behind.
struct StalledController {
  SessionRef session;
  Pipe pipe = Pipe::make();

  StalledController(std::size_t capacity, std::size_t chunks,
                    std::optional<std::string> by = std::nullopt)
      : session(std::make_shared<HostedSession>(1, capacity, std::nullopt, 24, 80)) {
    {
      platform::ThreadStarts starts;
      session->lock()->attach_controller(pipe.conn, std::move(by), 0, starts);
    }
    publish(chunks);
  }

  void publish(std::size_t chunks) const {
    for (std::size_t i = 0; i < chunks; ++i) reader_sink(session, chunk(8192));
  }
};

// A controller that fell behind gets, before "exit", every chunk the session
// kept for it: all of them while it is no more than the backlog and
// kControllerKeptBehind behind; beyond that, the first it is handed after
// what it had taken is a later seq, a gap the brain sees.
TEST(Controllers, AControllerThatFellBehindGetsWhatTheSessionKeptForItBeforeExit) {
  struct Row {
    std::size_t capacity;
    std::uint64_t chunks;
  };
  for (const Row row : {Row{4096, 4096 + kControllerKeptBehind}, Row{1024, 6000}}) {
    SCOPED_TRACE(row.capacity);
    StalledController controller(row.capacity, row.chunks);
    std::thread ending([&] { end_session(controller.session, exit_frame(1)); });
    const ReadOutputs read = read_outputs(controller.pipe.far, 5s);
    ending.join();
    ASSERT_TRUE(read.exited);
    const std::uint64_t kept = row.capacity + kControllerKeptBehind;
    if (kept >= row.chunks) {
      EXPECT_EQ(runs_of(read.seqs), fmt::format("0-{}", row.chunks - 1));
      continue;
    }
    // What its writer had taken before the peer stopped reading, then the
    // chunks kept for it.
    ASSERT_FALSE(read.seqs.empty());
    const std::uint64_t taken =
        std::ranges::adjacent_find(read.seqs, [](auto a, auto b) { return b != a + 1; }) -
        read.seqs.begin();
    ASSERT_LT(taken + 1, row.chunks - kept);
    EXPECT_EQ(runs_of(read.seqs),
              fmt::format("0-{} {}-{}", taken, row.chunks - kept, row.chunks - 1));
  }
}

// A controller that fell behind gets what it missed, in order and before any
// later chunk, as soon as it reads again: no gap while the session holds
// them, whether the child goes on writing or has gone quiet.
TEST(Controllers, AControllerThatReadsAgainGetsWhatItMissedInOrder) {
  constexpr std::uint64_t kStalled = 5000;
  for (const std::uint64_t more : {std::uint64_t{200}, std::uint64_t{0}}) {
    SCOPED_TRACE(more);
    const std::uint64_t last = kStalled + more - 1;
    StalledController controller(8192, kStalled);
    std::atomic<bool> done = false;
    ReadOutputs read;
    std::thread reading([&] {
      while (auto body = controller.pipe.far.next_body(5s)) {
        if (wire::client::kind_of(*body) != "output") continue;
        read.seqs.push_back(wire::client::u64_field(*body, "seq").value_or(0));
        if (read.seqs.back() >= last) break;
      }
      done = true;
    });
    // The child writes `more`, slowly, while the brain reads.
    for (std::uint64_t i = 0; i < more && !done; ++i) {
      controller.publish(1);
      std::this_thread::sleep_for(1ms);
    }
    reading.join();
    ASSERT_FALSE(read.seqs.empty());
    EXPECT_EQ(runs_of(read.seqs), fmt::format("0-{}", last));
  }
}

// A controller taken over while its writer is stuck on a full socket writes
// the frames it had taken, then "displaced", and nothing of the session after
// it, though the child goes on writing.
TEST(Controllers, AControllerTakenOverEndsWithDisplacedBehindWhatItWasWriting) {
  StalledController controller(8192, 512, "a");
  Pipe next = Pipe::make();
  {
    platform::ThreadStarts starts;
    EXPECT_EQ(controller.session->lock()->admit(next.conn, 0, AttachIntent::Take, "b", starts),
              msg::SubscribeOutcome::took_control());
  }
  controller.publish(64);
  std::vector<std::string> kinds;
  std::vector<std::uint64_t> seqs;
  while (auto body = controller.pipe.far.next_body(1s)) {
    kinds.emplace_back(wire::client::kind_of(*body));
    if (kinds.back() == "output") seqs.push_back(wire::client::u64_field(*body, "seq").value_or(0));
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "displaced");
  EXPECT_EQ(std::ranges::count(kinds, "displaced"), 1);
  EXPECT_TRUE(std::ranges::is_sorted(seqs));
  EXPECT_LT(seqs.size(), 512u);
}

// A controller that never reads again holds the session's end 5 s after it
// last got on at most; then the rest but the newest chunk is owed no more,
// and "exit" goes behind what its writer had taken and that chunk, for the
// brain to find if it ever reads. A viewer is not held back meanwhile.
TEST(Controllers, AControllerThatNeverReadsAgainHoldsTheEndFiveSecondsAtMost) {
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kChunks = 4500;
  // It last got on between these two instants.
  const auto started = Clock::now();
  StalledController controller(8192, kChunks);
  const auto published = Clock::now();
  Pipe viewer = Pipe::make();
  {
    platform::ThreadStarts starts;
    controller.session->lock()->attach_viewer(viewer.conn, kChunks, starts);
  }
  std::optional<Clock::time_point> viewer_exit;
  std::thread viewing([&] {
    if (read_outputs(viewer.far, 10s).exited) viewer_exit = Clock::now();
  });
  end_session(controller.session, exit_frame(1));
  const auto ended = Clock::now();
  viewing.join();
  EXPECT_GE(ended - started, kControllerStallEviction);
  EXPECT_LT(ended - published, kControllerStallEviction + 2s);
  ASSERT_TRUE(viewer_exit);
  EXPECT_LT(*viewer_exit - published, 2s);
  EXPECT_TRUE(controller.session->lock()->subscriber_conns().empty());

  // What its writer had taken when the end stopped waiting, the newest chunk, then "exit".
  const ReadOutputs read = read_outputs(controller.pipe.far, 500ms);
  EXPECT_TRUE(read.exited);
  ASSERT_GE(read.seqs.size(), 2u);
  const std::uint64_t held = read.seqs[read.seqs.size() - 2];
  EXPECT_LT(held + 1, kChunks - 1);
  EXPECT_EQ(runs_of(read.seqs), fmt::format("0-{} {}-{}", held, kChunks - 1, kChunks - 1));
}

}  // namespace
}  // namespace mox::broker

namespace mox::broker {
namespace {

// A subscriber whose peer never reads stops its writer in the middle of the
// replay. Once the session owes it nothing more (a viewer evicted, a
// controller removed), the chunks it was still to be sent must not outlive
// the session: at most the few its writer is busy with.
// A controller still in its place when the session ends is owed its chunks
// only for as long as the end waits for it.
TEST(Memory, ASubscriberThatNeverReadsHoldsNoChunksOnceItIsOwedNone) {
  constexpr std::size_t kChunks = 512;
  enum class Case { EvictedViewer, DroppedController, ControllerAtTheEnd };
  for (const Case owed_none :
       {Case::EvictedViewer, Case::DroppedController, Case::ControllerAtTheEnd}) {
    SCOPED_TRACE(static_cast<int>(owed_none));
    const bool as_viewer = owed_none == Case::EvictedViewer;
    auto session = std::make_shared<HostedSession>(3, kChunks, std::nullopt, 24, 80);
    std::vector<std::weak_ptr<const ChunkBytes>> published;
    const auto publish = [&] {
      Chunk bytes = copy_chunk(chunk(8192));
      published.push_back(bytes);
      // No controller is attached while this publishes, so no writer is to be woken.
      (void)session->lock()->publish_chunk(std::move(bytes));
    };
    for (std::size_t i = 0; i < kChunks; ++i) publish();
    Pipe stalled = Pipe::make();
    {
      platform::ThreadStarts starts;
      if (as_viewer)
        session->lock()->attach_viewer(stalled.conn, 0, starts);
      else
        session->lock()->attach_controller(stalled.conn, std::nullopt, 0, starts);
    }
    if (as_viewer) {
      for (int i = 0; i < 2000 && session->lock()->viewer_count() == 1; ++i) publish();
      ASSERT_EQ(session->lock()->viewer_count(), 0u);
    } else if (owed_none == Case::DroppedController) {
      session->lock()->drop_controller();
    }
    end_session(session, encode_frame(msg::envelope_of(msg::kind::exit, msg::ExitEvent{3, 0})));
    session.reset();
    const auto alive = [&] {
      return std::count_if(published.begin(), published.end(),
                           [](const auto& chunk) { return !chunk.expired(); });
    };
    EXPECT_TRUE(testkit::eventually([&] { return alive() <= 64; }, 5s)) << alive() << " alive";
  }
}

// What the heap and the chunk pool hold now, for the measure below.
std::size_t held_bytes() {
  return ::mallinfo2().uordblks + ChunkPool::shared().buffers_out() * kChunkBufferBytes;
}

// The most a session holds of its output, for a controller that has fallen
// as far behind as the session keeps for it, beside a viewer that shares
// each chunk's frame: at most twice the bytes of the chunks, so a chunk is
// never kept beside its frame.
TEST(Memory, AFullBacklogHoldsAtMostTwiceItsBytes) {
  if constexpr (platform::sanitizer::kAddress || platform::sanitizer::kThread)
    GTEST_SKIP() << "the sanitizer's allocator keeps books of its own";
  constexpr std::size_t kCapacity = 4096;
  constexpr std::size_t kChunks = 3 * kCapacity;
  // Chunks as a streaming child fills them, and some it does not.
  constexpr std::size_t kSizes[] = {8192, 7000, 5000, 4097, 3000, 1024};
  const auto size_of = [&](std::size_t seq) { return kSizes[seq % std::size(kSizes)]; };

  StalledController behind(kCapacity, 0);
  Pipe viewer = Pipe::make();
  {
    platform::ThreadStarts starts;
    behind.session->lock()->attach_viewer(viewer.conn, 0, starts);
  }
  std::thread viewing([&] { (void)viewer.output_seqs_until(kChunks - 1); });
  const std::size_t before = held_bytes();
  for (std::size_t seq = 0; seq < kChunks; ++seq) reader_sink(behind.session, chunk(size_of(seq)));
  viewing.join();
  const std::size_t held = held_bytes() - before;

  const std::size_t kept = behind.session->lock()->backlog_size();
  EXPECT_EQ(kept, kCapacity + kControllerKeptBehind);
  std::size_t bytes = 0;
  for (std::size_t seq = kChunks - kept; seq < kChunks; ++seq) bytes += size_of(seq);
  EXPECT_LE(held, 2 * bytes) << held << " bytes held for " << bytes << " bytes of output";
}

}  // namespace
}  // namespace mox::broker
