/*
 * Streams several sessions at once, through a broker process or straight from plain ptys, and
 * measures time, bytes and processor time. Both runs first bring every child to its ready marker,
 * then start the clock, send each a newline and read all streams on a thread apiece. A run is
 * intact only if every session's stream was whole. The summary then reduces the rounds of one side
 * to medians and ranges.
 */
#include "sessions.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mox/platform/fatal.hpp"
#include "plain_pty.hpp"
#include "rounds.hpp"
#include "stream_readers.hpp"

namespace mox::bench {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double thread_cpu_seconds() {
  // Counts the calling thread alone, so it has to be called on the reading thread itself, before
  // and after the work. User and system time are added, as reading a pty costs mostly kernel time.
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each step of a run for every session at once, on a thread per session.
template <class Body>
void on_threads(int count, Body body) {
  // The threads hold a reference to the body, which stays valid because all of them are joined
  // before the return. The body runs at the same time for different indices, so shared results
  // need atomics or a slot per index.
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back([&body, i] { body(i); });
  for (auto& thread : threads) thread.join();
}

}  // namespace

SessionsSummary summarize(const std::vector<SessionsRun>& rounds) {
  SessionsSummary out;
  if (rounds.empty()) return out;
  std::vector<double> rates, cpu;
  out.intact = true;
  std::uint64_t bytes = 0, chunks = 0;
  for (const auto& round : rounds) {
    bytes += round.bytes;
    chunks += round.chunks;
    rates.push_back(rate_of(static_cast<double>(round.bytes), round.seconds));
    // Processor time scaled to one GiB: 2 s spent on half a GiB gives 4 s. A round without bytes
    // counts as 0.
    cpu.push_back(round.bytes > 0 ? round.cpu_seconds / (static_cast<double>(round.bytes) / kGiB)
                                  : 0);
    out.intact = out.intact && round.intact;
  }
  // Sorted so that the first and last entries are the range. Rates and processor times are sorted
  // apart, so their medians may belong to different rounds.
  std::sort(rates.begin(), rates.end());
  std::sort(cpu.begin(), cpu.end());
  out.rate = median(rates);
  out.slowest = rates.front();
  out.fastest = rates.back();
  out.cpu_per_gib = median(cpu);
  out.cpu_least = cpu.front();
  out.cpu_most = cpu.back();
  // Total bytes over total frames, so rounds with more frames weigh more than in a mean of the
  // rounds' own averages.
  out.chunk_bytes = chunks > 0 ? static_cast<double>(bytes) / static_cast<double>(chunks) : 0;
  return out;
}

SessionsRun broker_sessions(const testkit::BrokerProcess& broker, int sessions,
                            std::uint64_t written_each) {
  const std::uint64_t expected = expected_pty_bytes(written_each);
  std::vector<std::unique_ptr<FrameClient>> clients;
  std::vector<std::unique_ptr<ControllerReader>> readers;
  std::vector<std::uint64_t> ids;
  // Sessions start one after another, each read up to its ready marker, so that start-up is not in
  // the figures. Clients are held by pointer, so they keep their address as the vector grows.
  for (int i = 0; i < sessions; ++i) {
    clients.push_back(std::make_unique<FrameClient>(connect_client(broker.pipe())));
    ids.push_back(
        spawn_session(*clients.back(), child_path(), {"write", std::to_string(written_each)}));
    readers.push_back(std::make_unique<ControllerReader>(ControllerReader{*clients.back()}));
    if (!readers.back()->read_until(kReadyOnPty.size()))
      platform::fatal("bench: no ready marker from a session");
  }
  const double cpu_before = broker.cpu_seconds();
  const auto start = Clock::now();
  for (int i = 0; i < sessions; ++i)
    clients[static_cast<std::size_t>(i)]->send_record(
        "input", input_request(ids[static_cast<std::size_t>(i)], "\n"));
  std::atomic<int> whole{0};
  on_threads(sessions, [&](int i) {
    ControllerReader& reader = *readers[static_cast<std::size_t>(i)];
    // A session counts as whole only if its reader reached the expected length and found the
    // content intact; the counter is atomic because all reading threads add to it.
    if (reader.read_until(expected) && reader.intact(written_each)) whole.fetch_add(1);
  });
  SessionsRun run;
  run.seconds = ms_between(start, Clock::now()) / 1000.0;
  run.cpu_seconds = broker.cpu_seconds() - cpu_before;
  for (const auto& reader : readers) {
    // The marker was read before the clock started, so its bytes are taken off.
    run.bytes += reader->check.bytes() - kReadyOnPty.size();
    run.chunks += reader->order.next_seq;
  }
  run.intact = whole.load() == sessions;
  // The figures are taken; this only lets each session end before the next run.
  for (std::size_t i = 0; i < clients.size(); ++i)
    if (!readers[i]->exited) (void)clients[i]->next_body_of("exit");
  return run;
}

SessionsRun plain_sessions(int sessions, std::uint64_t written_each) {
  const std::uint64_t expected = expected_pty_bytes(written_each);
  std::vector<std::unique_ptr<PlainPty>> ptys;
  for (int i = 0; i < sessions; ++i) {
    ptys.push_back(std::make_unique<PlainPty>(
        std::vector<std::string>{"write", std::to_string(written_each)}));
    ptys.back()->read_until(kReadyOnPty);
  }
  std::atomic<int> whole{0};
  std::atomic<std::uint64_t> bytes{0};
  // One slot per thread, sized beforehand, so the threads write without a lock.
  std::vector<double> cpu(static_cast<std::size_t>(sessions));
  const auto start = Clock::now();
  for (const auto& pty : ptys) pty->write("\n");
  on_threads(sessions, [&](int i) {
    const double before = thread_cpu_seconds();
    PatternCheck check;
    // The ready marker has been read; the check starts behind it.
    check.feed(
        std::span(reinterpret_cast<const std::uint8_t*>(kReadyOnPty.data()), kReadyOnPty.size()));
    std::vector<std::uint8_t> buffer(64 * 1024);
    // A read of 0 bytes ends the loop early; the check further down then finds too few bytes and
    // the session is not counted as whole.
    while (check.bytes() < expected) {
      const std::size_t n = ptys[static_cast<std::size_t>(i)]->read_some(buffer);
      if (n == 0) break;
      check.feed(std::span(buffer.data(), n));
    }
    cpu[static_cast<std::size_t>(i)] = thread_cpu_seconds() - before;
    bytes.fetch_add(check.bytes() - kReadyOnPty.size());
    // The length must match exactly, since the last read may bring more than expected.
    if (check.intact() && check.bytes() == expected) whole.fetch_add(1);
  });
  SessionsRun run;
  run.seconds = ms_between(start, Clock::now()) / 1000.0;
  run.bytes = bytes.load();
  for (const double seconds : cpu) run.cpu_seconds += seconds;
  run.intact = whole.load() == sessions;
  return run;
}

}  // namespace mox::bench
