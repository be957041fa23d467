// End-to-end figures of the session broker, each beside a plain reader of
// the same pty measured in the same run.
//
//   broker_bench [--smoke] [--mib=N]
//                [--only=throughput,viewers,stalled,attach,tail,sessions,handoff,spawn,input]
//
// --smoke runs every figure small and fails only on wrong results (lost or
// reordered bytes, a subscriber not evicted, threads or descriptors left
// behind), never on speed.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "fan_out.hpp"
#include "figures.hpp"
#include "mox/platform/text.hpp"
#include "mox/testkit/process_counts.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/temp_home.hpp"
#include "plain_pty.hpp"
#include "program.hpp"
#include "rounds.hpp"
#include "scenarios.hpp"
#include "sessions.hpp"

namespace mox::bench {
namespace {

// Unsigned 64-bit, so sizes built from it are computed in u64. It also turns byte counts back into
// MiB for the notes.
constexpr std::uint64_t kMiB = 1ull << 20;
// The most the broker's resident memory may grow beside a stalled viewer. The test is a strict
// less-than, so growth of exactly 128 MiB already counts as a wrong result.
constexpr std::uint64_t kRssBound = 128 * kMiB;

// The parsed command line. Bench and run() read it by reference, and nothing changes it after
// parse_options returns.
struct Options {
  bool smoke = false;
  std::uint64_t mib = 256;
  std::set<std::string> only;

  // An empty set means that --only was not given, so every figure is wanted.
  bool wants(const std::string& name) const { return only.empty() || only.contains(name); }
  // Rounds behind each throughput and sessions figure. With five, one slow round does not decide
  // the median; a smoke run takes its single round as it comes.
  int repeats() const { return smoke ? 1 : 5; }
  // Total spawns on each side. spawns() divides this by its 10 rounds in whole numbers, so keep it
  // a multiple of 10 or the remainder is dropped.
  int cycles() const { return smoke ? 50 : 1000; }
};

// The figures --only picks, in the order they run.
constexpr std::array<std::string_view, 9> kFigures = {
    "throughput", "viewers", "stalled", "attach", "tail", "sessions", "handoff", "spawn", "input"};

// The list of names is joined from kFigures, the same array the parser checks against, so a new
// figure shows up here by itself.
std::string usage() {
  return fmt::format("usage: broker_bench [--smoke] [--mib=N] [--only={}]\n",
                     fmt::join(kFigures, ","));
}

// Reads the arguments from left to right, and a later one overrides an earlier one: "--smoke
// --mib=64" is a smoke run of 64 MiB, while "--mib=64 --smoke" goes back to 8.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      options.smoke = true;
      options.mib = 8;
    } else if (arg.starts_with("--mib=")) {
      const std::string_view value = arg.substr(6);
      // Yields no value when the text is not a number. The value is dereferenced right after the
      // check below, so refuse() must not return.
      const auto mib = platform::text::parse_u64(value);
      // As many bytes as a u64 counts.
      if (!mib || *mib == 0 || *mib > UINT64_MAX / kMiB)
        refuse("broker_bench",
               fmt::format("--mib takes a whole number of MiB above 0, not \"{}\"", value),
               usage());
      options.mib = *mib;
    } else if (arg.starts_with("--only=")) {
      const std::string_view list = arg.substr(7);
      // Runs while `at` is at most the size, so that an empty name is looked at too: "--only=" and
      // a trailing comma both reach the check with "" and are refused. For "tail,input" the names
      // start at 0 and 5, then `at` becomes 11, past the size of 10, and the loop ends.
      for (std::size_t at = 0; at <= list.size();) {
        // After the last comma find() gives npos; the minimum turns that into the end of the list.
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string_view name = list.substr(at, comma - at);
        if (std::find(kFigures.begin(), kFigures.end(), name) == kFigures.end())
          refuse("broker_bench", fmt::format("--only names no figure \"{}\"", name), usage());
        // A name given twice is kept once. The order given does not matter either, as run() has a
        // fixed order of its own.
        options.only.insert(std::string(name));
        at = comma + 1;
      }
    } else {
      not_an_option("broker_bench", arg, usage());
    }
  }
  return options;
}

// Measures the figures and collects one row for each result. Call throughput() before attach() and
// owed_tail(): those two turn byte counts into plain read times with the rate it leaves in
// plain_rate_. The options and the broker are held by reference and must outlive the object.
class Bench {
 public:
  Bench(const Options& options, const ServedBroker& broker) : options_(options), broker_(broker) {}

  void throughput() {
    // Attach and tail need the plain rate that paired() records, so asking for either one alone
    // still measures and prints this row.
    if (options_.wants("throughput") || options_.wants("stalled") || options_.wants("attach") ||
        options_.wants("tail")) {
      const auto [plain, run, spread] = paired({written(), 0, false});
      // Met at 90% of the plain reader or more. The chunk count is raised to at least 1 in the
      // note, so that a run without chunks does not divide by zero.
      add_rate(
          "throughput, controller only", rate_of(static_cast<double>(run.bytes), run.seconds),
          plain, "plain reader", 0.90, run.intact,
          fmt::format("{} chunks of {:.0f} bytes on average, none lost or repeated; {}", run.chunks,
                      static_cast<double>(run.bytes) /
                          static_cast<double>(std::max<std::uint64_t>(run.chunks, 1)),
                      spread));
    }
    if (options_.wants("viewers")) {
      // Each pair is a number of viewers and the share of the plain fan-out's rate to reach: 60%
      // with 8 viewers, 40% with 32.
      for (const auto& [viewers, share] : {std::pair{8, 0.60}, std::pair{32, 0.40}}) {
        const auto [plain, run, spread] =
            paired({written(), viewers, false}, [&] { return plain_fan_out(written(), viewers); });
        // A reading viewer whose client falls a queue behind is let go, as the
        // broker must: on a loaded machine that misses the figure, and only a
        // gap in what a viewer got is a wrong result.
        add_rate(fmt::format("throughput, controller + {} viewers", viewers),
                 rate_of(static_cast<double>(run.bytes), run.seconds), plain, "plain fan-out",
                 share, run.intact && run.viewers_wrong == 0,
                 fmt::format("viewers complete and in order: {}/{}, evicted: {}; {}",
                             run.viewers_complete, viewers, run.viewers_evicted, spread),
                 run.viewers_complete == viewers);
      }
    }
    if (options_.wants("stalled")) {
      // Beside the controller-only figure of the same rounds, not an earlier one.
      std::vector<ThroughputRun> alone_rounds, beside_rounds;
      // The two kinds of run alternate, so a change in the machine's load falls on both and not on
      // one side of the comparison.
      for (int i = 0; i < options_.repeats(); ++i) {
        alone_rounds.push_back(broker_throughput(broker_, {written(), 0, false}));
        beside_rounds.push_back(broker_throughput(broker_, {written(), 0, true}));
      }
      const Rounds alone = sum_up(std::move(alone_rounds));
      const Rounds beside = sum_up(std::move(beside_rounds));
      // Refers into `beside`, which lives to the end of this block.
      const ThroughputRun& run = beside.median;
      // Here an eviction that did not happen, or memory growth at the bound, is a wrong result and
      // not just a missed speed, so it fails a smoke run as well.
      add_rate(
          "throughput, controller + stalled viewer",
          rate_of(static_cast<double>(run.bytes), run.seconds),
          rate_of(static_cast<double>(alone.median.bytes), alone.median.seconds), "controller only",
          0.90,
          alone.median.intact && run.intact && run.stalled_evicted && run.rss_growth < kRssBound,
          fmt::format(
              "stalled viewer evicted: {}, resident memory grew by {:.1f} MiB (bound {} MiB); "
              "rounds {}, alone {}",
              run.stalled_evicted ? "yes" : "NO", static_cast<double>(run.rss_growth) / kMiB,
              kRssBound / kMiB, spread_text(beside.slowest, beside.fastest),
              spread_text(alone.slowest, alone.fastest)));
    }
  }

  // Several sessions at once, through a broker in a process of its own so that
  // its processor time can be read, beside as many plain readers.
  void sessions() {
    // Declared before the broker, so it is destroyed after it and the home is still there while
    // the broker shuts down.
    const testkit::TempHome home;
    const testkit::BrokerProcess broker(home);
    // Bytes for each session, not for the round: 16 sessions move 512 MiB in a full round and 32
    // MiB in a smoke round.
    const std::uint64_t each = (options_.smoke ? 2 : 32) * kMiB;
    for (const auto& [count, cpu_limit] :
         {std::pair{1, 1.5}, std::pair{4, 2.0}, std::pair{16, 2.0}}) {
      std::vector<SessionsRun> plain_rounds, broker_rounds;
      for (int i = 0; i < options_.repeats(); ++i) {
        plain_rounds.push_back(plain_sessions(count, each));
        broker_rounds.push_back(broker_sessions(broker, count, each));
      }
      const SessionsSummary plain = summarize(plain_rounds);
      const SessionsSummary run = summarize(broker_rounds);
      // The plain readers must be intact too, since a rate compared with a damaged baseline would
      // say nothing.
      add_rate(fmt::format("throughput, {} sessions at once, aggregate", count), run.rate,
               plain.rate, fmt::format("{} plain readers", count), 0.70, run.intact && plain.intact,
               fmt::format("every session whole and in order: {}; {:.0f} bytes a chunk; rounds {}, "
                           "plain {}",
                           run.intact ? "yes" : "NO", run.chunk_bytes,
                           spread_text(run.slowest, run.fastest),
                           spread_text(plain.slowest, plain.fastest)));
      // Passes `true` for the result, so too much processor time can miss the figure but cannot
      // make the run wrong. Whether the bytes were right is judged by the row above.
      add_ratio(fmt::format("broker CPU per GiB, {} sessions", count), run.cpu_per_gib,
                plain.cpu_per_gib, "plain reader", cpu_limit, true,
                fmt::format("user + system seconds per GiB moved; rounds {:.1f}-{:.1f} s, plain "
                            "{:.1f}-{:.1f} s",
                            run.cpu_least, run.cpu_most, plain.cpu_least, plain.cpu_most));
    }
  }

  void attach() {
    // Filled once and used for both kinds of attach, so viewer and controller are measured against
    // the same backlog.
    FullBacklog backlog(broker_);
    for (const auto& [intent, name] : {std::pair{net::AttachIntent::Viewer, "viewer"},
                                       std::pair{net::AttachIntent::Control, "controller"}}) {
      const AttachRun run = backlog.attach(intent);
      // The time a plain reader would need for the replayed bytes, in milliseconds: 64,000,000
      // bytes at 640,000,000 bytes a second give 100 ms. Without a plain rate it is 0, which
      // add_time shows as "-".
      const double plain_ms =
          plain_rate_ > 0 ? static_cast<double>(run.replay_bytes) / plain_rate_ * 1000 : 0;
      const std::string note = fmt::format("{} of {} chunks replayed in order: {}", run.replayed,
                                           run.backlog, run.complete ? "yes" : "NO");
      // Asks only for a backlog of exactly 4096 chunks, because a shorter one would make the lock
      // time look better than it is. Whether the replay was complete belongs to the next row.
      add_time(fmt::format("attach as {}, session lock held", name), run.lock_wait_ms, plain_ms,
               "plain read", 2.0, run.backlog == 4096, "");
      add_time(fmt::format("attach as {}, replay delivered", name), run.delivery_ms, plain_ms,
               "plain read", 250.0, run.complete && run.backlog == 4096, note);
    }
  }

  // A brain busy through a burst larger than its queue, beside a plain read
  // of the same bytes: the rest comes once it reads again, without the child
  // writing more.
  void owed_tail() {
    constexpr std::uint64_t kBurst = 40 * kMiB;
    const auto busy =
        options_.smoke ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(3000);
    // The namespace is spelled out because this member function hides the free function of the
    // same name.
    const OwedTailRun run = bench::owed_tail(broker_, kBurst, busy);
    const double plain_ms =
        plain_rate_ > 0 ? static_cast<double>(run.bytes) / plain_rate_ * 1000 : 0;
    add_time(
        fmt::format("tail after {} ms busy, delivered", busy.count()), run.delivery_ms, plain_ms,
        "plain read", 1000.0, run.complete,
        fmt::format("{} chunks, every byte in order: {}", run.chunks, run.complete ? "yes" : "NO"));
  }

  void latencies() {
    // Measured once, for whichever of the two figures is wanted; both rows show its median as
    // their baseline.
    const std::vector<double> plain_trips = plain_round_trips(options_.smoke ? 100 : 1000);
    const double plain_trip = median(plain_trips);
    if (options_.wants("handoff")) {
      const auto times = handoff_times(broker_, options_.smoke ? 10 : 100);
      // The percentile 1.0 is the slowest cycle, so a single hand-off above 10 ms misses the
      // figure.
      add_time("hand-off, worst of cycles", percentile(times, 1.0), plain_trip, "plain echo", 10.0,
               true,
               fmt::format("median {}, over {} cycles", ms_text(median(times)), times.size()));
    }
    if (options_.wants("input")) {
      const auto times = broker_round_trips(broker_, options_.smoke ? 100 : 1000);
      add_time("input round trip, median", median(times), plain_trip, "plain echo", 0.5, true,
               fmt::format("p99 {}", ms_text(percentile(times, 0.99))));
    }
  }

  // Rounds of plain spawns and of spawns through the broker, in turn.
  void spawns() {
    constexpr int kRounds = 10;
    // 100 spawns a round in a full run, 5 in a smoke run.
    const int per_round = options_.cycles() / kRounds;
    std::vector<double> plain, times;
    bool settled = true;
    std::string counts;
    for (int i = 0; i < kRounds; ++i) {
      const auto posix = posix_spawns(per_round);
      plain.insert(plain.end(), posix.begin(), posix.end());
      const auto run = spawn_cycles(broker_, per_round);
      times.insert(times.end(), run.times.begin(), run.times.end());
      // Compares for equality, not for growth: a round that ends with fewer threads or descriptors
      // than it began with counts as unsettled too.
      const bool round_settled =
          run.threads_after == run.threads_before && run.fds_after == run.fds_before;
      // The first round that left something behind is the one told.
      if (i == 0 || (settled && !round_settled))
        counts = fmt::format("busy threads {} -> {}, descriptors {} -> {}", run.threads_before,
                             run.threads_after, run.fds_before, run.fds_after);
      // Once false it stays false, so a later clean round cannot hide an earlier one that left
      // something behind.
      settled = settled && round_settled;
    }
    const std::string of = "openpty + posix_spawnp";
    // The times are in milliseconds, so the unit replaces the default "s". The counts are told in
    // this row only, though an unsettled round marks the p99 row wrong as well.
    add_ratio("spawn to \"spawned\", median", median(times), median(plain), of, 1.5, settled,
              counts, "ms");
    add_time("spawn to \"spawned\", p99", percentile(times, 0.99), percentile(plain, 0.99), of, 5.0,
             settled, "");
  }

  const std::vector<Figure>& figures() const { return figures_; }
  // Wrong results fail even a smoke run; missed speeds fail only a full one.
  bool correct() const { return correct_; }

 private:
  // `served_all`: every subscriber the figure is of was served to the end.
  void add_rate(std::string name, double rate, double baseline, std::string_view of, double share,
                bool right, std::string note, bool served_all = true) {
    // Without a baseline the ratio is 0, which is below every share asked for, so the row counts
    // as missed.
    const double ratio = baseline > 0 ? rate / baseline : 0;
    // Wrong results add up here across all rows, while `served_all` below touches only the row's
    // own verdict: an evicted viewer misses the figure but leaves the run correct.
    correct_ = correct_ && right;
    figures_.push_back(Figure{std::move(name), rate_text(rate), rate_text(baseline),
                              percent_text(ratio), fmt::format(">= {:.0f}% of {}", share * 100, of),
                              right && served_all && ratio >= share,
                              right ? std::move(note) : "WRONG RESULT " + note});
  }

  // A figure that must stay within `limit` times its baseline.
  void add_ratio(std::string name, double value, double baseline, std::string_view of, double limit,
                 bool right, std::string note, std::string_view unit = "s") {
    // Less is better here, unlike in add_rate: 3.0 against a baseline of 2.0 is 1.5x and still
    // meets a limit of 1.5.
    const double ratio = baseline > 0 ? value / baseline : 0;
    correct_ = correct_ && right;
    figures_.push_back(Figure{std::move(name), fmt::format("{:.3f} {}", value, unit),
                              fmt::format("{:.3f} {} {}", baseline, unit, of), times_text(ratio),
                              fmt::format("<= {:.1f}x", limit), right && ratio <= limit,
                              right ? std::move(note) : "WRONG RESULT " + note});
  }

  // The limit is in milliseconds and the baseline is there only to compare with: 1.2 ms beside 0.4
  // ms shows as 3x, yet meets a limit of 2 ms.
  void add_time(std::string name, double ms, double baseline_ms, std::string_view of,
                double limit_ms, bool right, std::string note) {
    correct_ = correct_ && right;
    figures_.push_back(Figure{std::move(name), ms_text(ms),
                              fmt::format("{} {}", ms_text(baseline_ms), of),
                              baseline_ms > 0 ? times_text(ms / baseline_ms) : "-",
                              fmt::format("<= {}", ms_text(limit_ms)), right && ms <= limit_ms,
                              right ? std::move(note) : "WRONG RESULT " + note});
  }

  // Cannot overflow for a value from --mib, because parse_options refuses more than UINT64_MAX /
  // kMiB.
  std::uint64_t written() const { return options_.mib * kMiB; }

  struct Paired {
    double plain_rate = 0;
    ThroughputRun run;
    std::string spread;
  };

  // Rounds of a plain read and a broker run side by side, so both meet the
  // same load on the machine; the median round of each.
  Paired paired(const ThroughputSetup& setup) {
    std::vector<PlainThroughput> plain_rounds;
    std::vector<ThroughputRun> rounds;
    for (int i = 0; i < options_.repeats(); ++i) {
      plain_rounds.push_back(plain_throughput(setup.written));
      rounds.push_back(broker_throughput(broker_, setup));
    }
    const PlainRounds plain = sum_up(std::move(plain_rounds));
    const Rounds run = sum_up(std::move(rounds));
    // A damaged plain read is told but does not fail the run; correct_ changes only when a row is
    // added.
    if (!plain.median.intact)
      fmt::print("plain reader: the pty did not hand over the pattern intact\n");
    const double plain_rate =
        rate_of(static_cast<double>(plain.median.bytes), plain.median.seconds);
    // Kept for attach() and owed_tail(). The maximum means that a slower measurement later would
    // not lower it.
    plain_rate_ = std::max(plain_rate_, plain_rate);
    return {plain_rate, run.median,
            fmt::format("rounds {}, plain {}", spread_text(run.slowest, run.fastest),
                        spread_text(plain.slowest, plain.fastest))};
  }

  // The same beside another baseline run.
  template <class Baseline>
  Paired paired(const ThroughputSetup& setup, Baseline baseline) {
    // The baseline is any callable that returns a ThroughputRun, called once a round just before
    // the broker's run.
    std::vector<ThroughputRun> baseline_rounds, rounds;
    for (int i = 0; i < options_.repeats(); ++i) {
      baseline_rounds.push_back(baseline());
      rounds.push_back(broker_throughput(broker_, setup));
    }
    const Rounds base = sum_up(std::move(baseline_rounds));
    const Rounds run = sum_up(std::move(rounds));
    if (!base.median.intact) fmt::print("baseline: the pattern did not arrive intact\n");
    // Leaves plain_rate_ alone, since this rate is that of another baseline and not of a plain
    // read.
    return {rate_of(static_cast<double>(base.median.bytes), base.median.seconds), run.median,
            fmt::format("rounds {}, baseline {}", spread_text(run.slowest, run.fastest),
                        spread_text(base.slowest, base.fastest))};
  }

  const Options& options_;
  const ServedBroker& broker_;
  std::vector<Figure> figures_;
  // Bytes a second of the median plain read, 0 until the first paired() has run.
  double plain_rate_ = 0;
  // Goes from true to false and not back.
  bool correct_ = true;
};

// Returns 0 when all is well, 1 for a wrong result and 2 when a full run only missed a speed. The
// broker is declared after the home and before the bench, so the bench goes first and the home
// last.
int run(const Options& options) {
  const testkit::TempHome home;
  const ServedBroker broker = ServedBroker::start(home);
  Bench bench(options, broker);
  fmt::print("broker_bench: {} MiB through the pty{}\n", options.mib,
             options.smoke ? " (smoke run)" : "");
  // Shows the heading before the long measurements start, even where output goes to a pipe or file
  // and is buffered.
  std::fflush(stdout);
  if (options.wants("throughput") || options.wants("viewers") || options.wants("stalled") ||
      options.wants("attach") || options.wants("tail"))
    bench.throughput();
  // Must stay below the call to throughput(), which also runs when only attach or tail is wanted.
  if (options.wants("attach")) bench.attach();
  if (options.wants("tail")) bench.owed_tail();
  if (options.wants("sessions")) bench.sessions();
  if (options.wants("handoff") || options.wants("input")) bench.latencies();
  if (options.wants("spawn")) bench.spawns();
  print_figures(bench.figures());
  // Checked before the speeds, so a run that is both wrong and slow returns 1.
  if (!bench.correct()) return 1;
  return options.smoke || all_met(bench.figures()) ? 0 : 2;
}

}  // namespace
}  // namespace mox::bench

// Options are parsed before the pipe folder is made, so a refused command line sets up nothing
// there. The folder is a local of main and so outlasts the broker that run() starts.
int main(int argc, char** argv) {
  mox::testkit::note_runtime_threads();
  mox::bench::start_program();
  const auto options = mox::bench::parse_options(argc, argv);
  const mox::testkit::PipeFolder pipes;
  return mox::bench::run(options);
}
