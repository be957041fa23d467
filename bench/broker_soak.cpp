// A soak of the session broker. One broker, in a process of its own, serves
// rounds of sessions back to back. Each session's child is a shell that writes
// the record stream of mox/testkit/records.hpp in bursts with quiet pauses and
// then exits, is killed, or leaves a writer behind holding the terminal. A
// thread per session drives it by a seeded plan: controllers that hand off
// (take, control by a new name, the same name from another connection, a
// hand-back), read at full speed or paced and pause; viewers from the start or
// the middle, some stalling. Sessions of slow brains run beside them: brains
// that read steadily in small pieces at 10-100 KB/s, a connection that carries
// several sessions at such a rate each, and a controller that trickles
// thousands of chunks behind until a take-over from where "sessions" says to
// resume. Every byte a subscriber gets is checked at its place in the stream,
// every gap against what the session still held, every end against what the
// subscriber was owed, every take-over behind at its start and at the end of
// the controller it replaced. A monitor asks "sessions" every 250 ms
// throughout; after each round the table, the broker's threads and its memory
// must come back down.
//
//   broker_soak [--seconds=N] [--seed=N] [--smoke]
//
// Rounds start until N seconds (default 120) have passed, at least two. The
// seed (default: from the clock) is printed, so that a run's plans can be
// played again; the timing they meet is the machine's. --smoke runs two small,
// short rounds, one of slow brains, one of the others (unless --seconds asks
// for more), for the test suite. Fails (exit 1) only on wrong results, never
// on speed. Local sockets only; it stops by itself.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mox/platform/env.hpp"
#include "mox/platform/sanitizer.hpp"
#include "mox/platform/text.hpp"
#include "mox/testkit/broker_process.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/testkit/wait.hpp"
#include "program.hpp"
#include "soak_faults.hpp"
#include "soak_monitor.hpp"
#include "soak_plan.hpp"
#include "soak_session.hpp"
#include "soak_shared.hpp"

namespace mox::bench::soak {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettleLimit = 10s;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMemorySlack = 32 * kMiB;

struct Options {
  std::optional<double> seconds;
  std::uint64_t seed = 0;
  bool smoke = false;

  double run_seconds() const { return seconds.value_or(smoke ? 0 : 120); }
};

constexpr std::string_view kUsage = "usage: broker_soak [--seconds=N] [--seed=N] [--smoke]\n";

// A number of seconds, none below 0 and all of it a number.
std::optional<double> seconds_of(std::string_view text) {
  const std::string value(text);
  char* end = nullptr;
  const double seconds = value.empty() ? -1 : std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size() || !std::isfinite(seconds) || seconds < 0)
    return std::nullopt;
  return seconds;
}

Options parse_options(int argc, char** argv) {
  Options options;
  options.seed =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      options.smoke = true;
    } else if (arg.starts_with("--seconds=")) {
      options.seconds = seconds_of(arg.substr(10));
      if (!options.seconds)
        refuse("broker_soak",
               fmt::format("--seconds takes a number of seconds, not \"{}\"", arg.substr(10)),
               kUsage);
    } else if (arg.starts_with("--seed=")) {
      const auto seed = platform::text::parse_u64(arg.substr(7));
      if (!seed)
        refuse("broker_soak", fmt::format("--seed takes a whole number, not \"{}\"", arg.substr(7)),
               kUsage);
      options.seed = *seed;
    } else {
      not_an_option("broker_soak", arg, kUsage);
    }
  }
  return options;
}

// What the broker came back down to: its threads before the first round, its
// memory settled after it.
struct Baseline {
  std::size_t threads = 0;
  std::optional<std::size_t> resident;
};

// Resident memory once it has stopped falling (by 1 MiB over 750 ms), or after 10 s.
std::size_t settled_resident(const testkit::BrokerProcess& broker) {
  std::size_t before = broker.resident_bytes();
  const auto until = Clock::now() + kSettleLimit;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(750ms);
    const std::size_t now = broker.resident_bytes();
    if (now + kMiB > before) return now;
    before = now;
  }
  return before;
}

class Rounds {
 public:
  Rounds(const Options& options, const Scale& scale, testkit::BrokerProcess& broker)
      : options_(options),
        scale_(scale),
        broker_(broker),
        monitor_(broker.pipe(), faults_, round_),
        soak_{scale, broker.pipe(), monitor_, faults_} {}

  int run() {
    baseline_.threads = idle_threads();
    const auto start = Clock::now();
    const auto seconds = std::chrono::duration<double>(options_.run_seconds());
    int done = 0;
    while (done < 2 || Clock::now() - start < seconds) {
      if (!one_round(++done)) break;
    }
    return summary(done);
  }

 private:
  // The broker's threads once the monitor is served and the start's idle threads are gone.
  std::size_t idle_threads() {
    const auto asked = Clock::now();
    // Waited for only to let the start settle: the figure is taken either way.
    (void)testkit::eventually([&] { return monitor_.answered_since(asked); }, kSettleLimit);
    std::this_thread::sleep_for(500ms);
    return broker_.threads();
  }

  bool one_round(int round) {
    round_ = round;
    const auto started = Clock::now();
    const std::size_t faults_before = faults_.count();
    Dice dice(options_.seed + static_cast<std::uint64_t>(round) * 0x9e3779b97f4a7c15ull);
    const auto& shapes = scale_.shapes;
    const RoundPlan plan =
        plan_round(dice, shapes[static_cast<std::size_t>(round - 1) % shapes.size()]);
    std::vector<std::unique_ptr<SharedConnection>> connections;
    for (const SharedPlan& shared : plan.connections)
      connections.push_back(
          std::make_unique<SharedConnection>(broker_.pipe(), shared.sessions, shared.rate));
    std::vector<std::unique_ptr<SessionDriver>> drivers;
    for (std::size_t i = 0; i < plan.sessions.size(); ++i) {
      const SessionKind& kind = plan.sessions[i];
      drivers.push_back(std::make_unique<SessionDriver>(
          soak_, round, static_cast<int>(i), dice.seed(), kind,
          kind.brains == Brains::Shared ? connections[kind.connection].get() : nullptr));
    }
    std::vector<std::thread> threads;
    for (auto& driver : drivers) threads.emplace_back([&driver] { driver->run(); });
    for (auto& thread : threads) thread.join();
    // Their threads in the broker end with them, before the round's checks.
    connections.clear();

    Tally tally;
    std::vector<std::uint64_t> sessions;
    for (const auto& driver : drivers) {
      tally.add(driver->tally());
      if (const auto id = driver->session()) sessions.push_back(*id);
    }
    const bool alive = check_broker(round, sessions);
    total_.add(tally);
    fmt::print("round {}: {}; {} faults; {:.1f} s\n", round, describe(tally),
               faults_.count() - faults_before,
               std::chrono::duration<double>(Clock::now() - started).count());
    std::fflush(stdout);
    return alive;
  }

  // False once the broker has gone.
  bool check_broker(int round, const std::vector<std::uint64_t>& sessions) {
    if (!broker_.alive()) {
      faults_.add(fmt::format("round {}: the broker has gone", round));
      return false;
    }
    check_table(round, sessions);
    check_threads(round);
    check_memory(round);
    return true;
  }

  void check_table(int round, const std::vector<std::uint64_t>& sessions) {
    const auto since = Clock::now();
    if (!testkit::eventually([&] { return monitor_.none_listed_since(sessions, since); },
                             kSettleLimit))
      faults_.add(fmt::format("round {}: sessions of the round still listed 10 s after it", round));
  }

  void check_threads(int round) {
    if (!testkit::eventually([&] { return broker_.threads() <= baseline_.threads; }, kSettleLimit))
      faults_.add(
          fmt::format("round {}: the broker runs {} threads 10 s after the round, {} before "
                      "the first",
                      round, broker_.threads(), baseline_.threads));
  }

  void check_memory(int round) {
    // A sanitizer's allocator and its own memory per thread keep books of
    // their own; the broker here is built with the same one.
    if constexpr (platform::sanitizer::kAddress || platform::sanitizer::kThread) return;
    if (!baseline_.resident) {
      baseline_.resident = settled_resident(broker_);
      return;
    }
    const std::size_t bound = *baseline_.resident + kMemorySlack;
    if (!testkit::eventually([&] { return broker_.resident_bytes() <= bound; }, kSettleLimit))
      faults_.add(fmt::format(
          "round {}: the broker holds {:.1f} MiB 10 s after the round, more "
          "than {:.1f} MiB after the first and 32 MiB",
          round, broker_.resident_bytes() / double(kMiB), *baseline_.resident / double(kMiB)));
  }

  int summary(int rounds) {
    const auto faults = faults_.all();
    const std::string memory = baseline_.resident
                                   ? fmt::format("{:.1f} MiB", *baseline_.resident / double(kMiB))
                                   : std::string("not measured under a sanitizer");
    fmt::print(
        "broker_soak: seed {}, {} rounds, {}; {} threads idle, memory after the first "
        "round {}; {} faults\n",
        options_.seed, rounds, describe(total_), baseline_.threads, memory, faults.size());
    for (const auto& fault : faults) fmt::print("fault: {}\n", fault);
    return faults.empty() ? 0 : 1;
  }

  const Options& options_;
  const Scale& scale_;
  testkit::BrokerProcess& broker_;
  Faults faults_;
  std::atomic<int> round_{0};
  Monitor monitor_;
  Soak soak_;
  Baseline baseline_;
  Tally total_;
};

int run(const Options& options) {
  const Scale& scale = options.smoke ? kSmoke : kFull;
  fmt::print("broker_soak: seed {} (again with --seed={}), {} s of rounds{}\n", options.seed,
             options.seed, options.run_seconds(), options.smoke ? " (smoke run)" : "");
  std::fflush(stdout);
  const testkit::TempHome home;
  testkit::BrokerProcess broker(home);
  Rounds rounds(options, scale, broker);
  return rounds.run();
}

}  // namespace
}  // namespace mox::bench::soak

int main(int argc, char** argv) {
  mox::bench::start_program();
  // No time server outside this machine, for the broker either.
  mox::platform::env::set("MOX_NTP_SERVER", "off");
  const auto options = mox::bench::soak::parse_options(argc, argv);
  const mox::testkit::PipeFolder pipes;
  return mox::bench::soak::run(options);
}
