// Micro measures of the broker's output path: what one chunk costs under the
// session lock, and what an attach to a full backlog holds it for.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "hosted_session.hpp"
#include "mox/platform/base64.hpp"
#include "mox/term/reader.hpp"
#include "mox/wire/msg.hpp"
#include "output_frame.hpp"
#include "program.hpp"

namespace {

using namespace mox;
using broker::ConnRef;
using broker::ConnWriter;
using broker::HostedSession;

std::vector<std::uint8_t> chunk_of(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(' ' + i % 90);
  return bytes;
}

// A connection whose far end is read and thrown away by a thread of its own.
class DrainedConn {
 public:
  DrainedConn() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    conn_ =
        std::make_shared<ConnWriter>(platform::local_socket::Stream(platform::UniqueFd(fds[0])));
    far_ = fds[1];
    drain_ = std::thread([fd = far_] {
      std::vector<char> buffer(1 << 20);
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
    });
  }
  ~DrainedConn() {
    ::shutdown(far_, SHUT_RDWR);
    drain_.join();
    ::close(far_);
  }
  const ConnRef& conn() const { return conn_; }

 private:
  ConnRef conn_;
  int far_ = -1;
  std::thread drain_;
};

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = chunk_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::base64::encode(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(4096)->Arg(8192);

// What a brain pays for each output chunk it reads.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text =
      platform::base64::encode(chunk_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(platform::base64::decode(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(8192);

void BM_EncodeOutputFrame(benchmark::State& state) {
  const auto bytes = chunk_of(static_cast<std::size_t>(state.range(0)));
  std::uint64_t seq = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        broker::encode_frame(wire::msg::build_output_envelope(1, seq++, bytes)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeOutputFrame)->Arg(4096)->Arg(8192);

// The hot path the reader sink takes: the copy before the lock, the frame written directly.
void BM_EncodeOutputFrameDirect(benchmark::State& state) {
  const auto bytes = chunk_of(static_cast<std::size_t>(state.range(0)));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    const auto chunk = broker::copy_chunk(bytes);
    benchmark::DoNotOptimize(broker::encode_output_frame(1, seq++, *chunk));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeOutputFrameDirect)->Arg(4096)->Arg(8192);

void BM_CountCprQueries(benchmark::State& state) {
  const auto bytes = chunk_of(8192);
  term::reader::CprMatcher matcher;
  for (auto _ : state) benchmark::DoNotOptimize(term::reader::count_cpr_queries(matcher, bytes));
  state.SetBytesProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_CountCprQueries);

// One chunk through publish_output (as the reader sink does it, lock
// included) to a controller and N viewers whose connections are drained.
void BM_PublishOutput(benchmark::State& state) {
  const auto bytes = chunk_of(4096);
  const auto viewers = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<DrainedConn>> conns;
  for (std::size_t i = 0; i <= viewers; ++i) conns.push_back(std::make_unique<DrainedConn>());
  auto session = std::make_shared<HostedSession>(1, 4096, std::nullopt, 24, 80);
  {
    platform::ThreadStarts starts;
    auto locked = session->lock();
    locked->attach_controller(conns[0]->conn(), std::nullopt, 0, starts);
    for (std::size_t i = 1; i <= viewers; ++i) locked->attach_viewer(conns[i]->conn(), 0, starts);
  }
  std::size_t dropped_viewers = 0;
  for (auto _ : state) {
    broker::reader_sink(session, bytes);
    // Leaves the writers time to keep up, so no queue fills and evicts.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(20 + 10 * viewers));
    state.ResumeTiming();
  }
  {
    auto locked = session->lock();
    dropped_viewers = viewers - locked->viewer_count();
    for (auto& c : conns) locked->detach_conn(c->conn());
  }
  state.counters["evicted"] = static_cast<double>(dropped_viewers);
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_PublishOutput)->Arg(0)->Arg(8)->Arg(32)->UseRealTime();

// The session lock hold of an attach to a backlog of 4096 chunks.
void BM_AttachToFullBacklog(benchmark::State& state) {
  const bool as_viewer = state.range(0) != 0;
  const auto bytes = chunk_of(4096);
  auto session = std::make_shared<HostedSession>(1, 4096, std::nullopt, 24, 80);
  {
    auto locked = session->lock();
    // No controller is attached, so no writer is to be woken.
    for (int i = 0; i < 4096; ++i) (void)locked->publish_output(bytes);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto subscriber = std::make_unique<DrainedConn>();
    state.ResumeTiming();
    platform::ThreadStarts starts;
    {
      auto locked = session->lock();
      if (as_viewer)
        locked->attach_viewer(subscriber->conn(), 0, starts);
      else
        locked->attach_controller(subscriber->conn(), std::nullopt, 0, starts);
    }
    state.PauseTiming();
    session->lock()->detach_conn(subscriber->conn());
    subscriber.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AttachToFullBacklog)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mox::bench::start_program();
  benchmark::Initialize(&argc, argv);
  // Said by the library itself, flag by flag.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 64;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
