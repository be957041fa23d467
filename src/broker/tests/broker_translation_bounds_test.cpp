#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker_test_support.hpp"
#include "inject.hpp"
#include "mox/platform/sanitizer.hpp"
#include "mox/store/info.hpp"
#include "mox/testkit/broker_process.hpp"
#include "translation_line_reader.hpp"
#include "translation_process.hpp"

// A translation job beside input typed during it, and binaries that write more
// than a broker should keep. The child reads all along: the job's keys reach
// it ahead of what was held, all that was answered "applied" reaches it once,
// a binary that reads is not taken for a dead one, the backpressure mark
// follows the queue, and what a binary writes costs bounded memory and one
// look at each byte.
namespace mox::broker::testing {

namespace {

constexpr std::string_view kAgent = "xl-bounds";
// How long the child may show nothing new: megabytes pass through its
// terminal, which a sanitizer on a loaded machine makes slow.
constexpr auto kPatience = 60s;

// A job's three keys, each a line for the child to echo.
const std::vector<std::string> kKeys{"<key 1>", "<key 2>", "<key 3>"};

std::string typing_keys() {
  std::string script;
  for (const auto& key : kKeys) script += fmt::format("{{\"text\":\"{}\\n\"}}\n", key);
  return script;
}

std::string replaced(std::string text, std::string_view name, std::string_view value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

// What the child echoes of typed lines: the terminal ends them with CR LF.
std::string echoed(std::string_view typed) { return replaced(std::string(typed), "\n", "\r\n"); }

struct JobCase {
  std::string_view name;
  std::uint64_t depth = kDefaultInputQueueDepth;
  std::uint64_t bytes = kInputQueueBytes;
  // The broker runs in a process of its own, with the default depth, for a
  // look at its memory.
  bool own_process = false;
  // What the child runs, reading all along.
  std::string child = "cat";
  // A job run to its end before the one looked at; "{between}" names a file
  // its binary creates last.
  std::string before{};
  // The job looked at; "{release}" names a file the test creates once it has
  // typed what it types during the job.
  std::string job{};
  // Typed with op_ids during the job, each of `input_bytes`; the first `fit`
  // fit in the queue, the others are refused.
  std::uint64_t inputs = 0;
  std::size_t input_bytes = 16;
  std::uint64_t fit = 0;
  // What the child shows, in this order, of what the job typed.
  std::vector<std::string> typed{};
  // Why the job faults; none: it commits, and the next job is typed.
  std::string fault{};
  // A line the broker writes on its standard error.
  std::string diagnostic{};
  // The least the output reader reads; with it, its figures are looked at.
  std::uint64_t read_at_least = 0;
  // In a process of its own: the most the broker grows by while the job
  // runs, in a plain build.
  std::size_t growth = 0;
};

// What a small allocation costs a sanitizer's build beside a plain one, with
// room to spare: AddressSanitizer's red zones make it two to three times as
// much, ThreadSanitizer's shadow about six times.
constexpr std::size_t kAllocationCost = platform::sanitizer::kThread    ? 8
                                        : platform::sanitizer::kAddress ? 3
                                                                        : 1;

void PrintTo(const JobCase& c, std::ostream* out) { *out << c.name; }

// The broker of a row: served on a thread of the test, or in a process of its own.
struct RowBroker {
  RowBroker(const JobCase& c, const TempHome& home) {
    if (!c.own_process) {
      // The deadline is not what these rows are about.
      served.reset(new ServedBroker(ServedBroker::serve({.home = home,
                                                         .input_queue_depth = c.depth,
                                                         .input_queue_bytes = c.bytes,
                                                         .inject_commit_deadline = 120s})));
      return;
    }
    testkit::ScopedEnv deadline("MOX_INJECT_COMMIT_DEADLINE_MS", "120000");
    const auto small_quarantine = small_asan_quarantine();
    process.emplace(home, testkit::BrokerProcessLimits{.input_queue_bytes = c.bytes});
  }

  const std::string& pipe() const { return served ? served->pipe : process->pipe(); }

  std::unique_ptr<ServedBroker> served;
  std::optional<testkit::BrokerProcess> process;
};

// Reads into `seen` whatever comes within `time`.
void read_for(TestClient& client, SeenOutput& seen, std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (auto envelope = client.next(std::chrono::duration_cast<std::chrono::milliseconds>(
             std::max(until - std::chrono::steady_clock::now(),
                      std::chrono::steady_clock::duration::zero())))) {
    seen.take(*envelope);
    if (std::chrono::steady_clock::now() >= until) break;
  }
}

// What the broker writes on standard error while it lives, given back also
// when a row ends early, so that the next row can look at its own.
class CapturedStderr {
 public:
  CapturedStderr() { ::testing::internal::CaptureStderr(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  ~CapturedStderr() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

class TranslationJobBounds : public ::testing::TestWithParam<JobCase> {};

TEST_P(TranslationJobBounds, KeysGoAheadOfHeldInputAndABinaryCostsBoundedMemory) {
  const JobCase& c = GetParam();
  TempHome home;
  const fs::path perch = home.perch_dir(kAgent);
  fs::create_directories(perch);
  ASSERT_TRUE(store::info::write_info(
      perch, store::info::InfoJson::create(std::string(kAgent), "now", 1, "s", "online")));
  CapturedStderr captured;
  RowBroker broker(c, home);
  TestClient client(broker.pipe());
  const fs::path gate = home.root() / "gate";
  std::ofstream{gate}.flush();
  SeenOutput seen = spawn_gated(client, gate, c.child, std::string(kAgent),
                                std::string(programs::translator_fixture));
  if (!c.before.empty()) {
    const fs::path between = home.root() / "between";
    start_job(client, seen, kAgent, home.root() / "began-before",
              replaced(c.before, "{between}", between.string()));
    ASSERT_TRUE(testkit::eventually([&] { return fs::exists(between); }, 60s));
  }
  const std::size_t resident = broker.process ? broker.process->resident_bytes() : 0;
  const fs::path release = home.root() / "release";
  start_job(client, seen, kAgent, home.root() / "began",
            replaced(c.job, "{release}", release.string()));
  const std::size_t at_job = seen.text.size();

  std::vector<std::uint64_t> refused;
  std::string held;
  // Typed a batch at a time, each answered in the order it was typed; a
  // batch is small enough for the broker's answers to fit in the socket.
  constexpr std::uint64_t kBatch = 200;
  for (std::uint64_t first = 1; first <= c.inputs; first += kBatch) {
    const std::uint64_t last = std::min(c.inputs, first + kBatch - 1);
    for (std::uint64_t op = first; op <= last; ++op)
      client.send_record("input", input_request(seen.session, op_input(op, c.input_bytes), op));
    for (std::uint64_t op = first; op <= last; ++op) {
      auto [kind, message] = next_answer(client, seen);
      if (kind == "applied-now") {
        held += echoed(op_input(op, c.input_bytes));
      } else {
        EXPECT_EQ(message, "input enqueue failed: input queue full") << op;
        refused.push_back(op);
      }
    }
  }
  EXPECT_EQ(c.inputs - refused.size(), c.fit);
  if (!refused.empty()) {
    EXPECT_EQ(backpressure_of(perch), true);
  }
  std::ofstream{release}.flush();

  if (!c.fault.empty()) {
    // Jobs queued behind the failed one are dropped; once it has faulted, an
    // "endpoint-input" is typed raw, so the first probe to show marks the fault.
    std::size_t most = resident;
    bool faulted = false;
    const auto limit = std::chrono::steady_clock::now() + 90s;
    while (!faulted && std::chrono::steady_clock::now() < limit) {
      if (broker.process) {
        most = std::max(most, broker.process->resident_bytes());
        if (most > resident + c.growth * kAllocationCost) break;
      }
      client.send_record(
          "endpoint-input",
          msg::EndpointInputReq{std::string(kAgent), platform::base64::encode("<probe>\n")});
      ASSERT_TRUE(wait_for_kind(client, seen, "endpoint-injected"));
      read_for(client, seen, 50ms);
      faulted = seen.text.find("<probe>", at_job) != std::string::npos;
    }
    ASSERT_TRUE(faulted) << "grew from " << (resident >> 20) << " MiB to " << (most >> 20)
                         << " MiB";
    if (broker.process) {
      EXPECT_LT(most, resident + c.growth * kAllocationCost)
          << "from " << (resident >> 20) << " MiB to " << (most >> 20) << " MiB";
    }
    // The faulted job typed nothing.
    EXPECT_EQ(seen.text.find("<probe>", at_job), at_job) << seen.text.substr(at_job, 200);
  } else {
    std::size_t last = at_job;
    for (const auto& text : c.typed) {
      ASSERT_TRUE(wait_for_output(client, seen, text, kPatience)) << text;
      const std::size_t at = seen.text.find(text, at_job);
      EXPECT_GE(at, last) << text;
      last = at;
    }
    ASSERT_TRUE(wait_for_output(client, seen, held, kPatience)) << "what was held did not all come";
    EXPECT_GE(seen.text.find(held, at_job), last) << "held input came before the job's keys";
    // The release took it all into the queue, so the mark is gone.
    EXPECT_TRUE(testkit::eventually([&] { return !backpressure_of(perch).has_value(); }, 3s));
    start_job(client, seen, kAgent, home.root() / "next",
              "{\"text\":\"<next job>\\n\"}\n{\"commit\":true}");
    ASSERT_TRUE(wait_for_output(client, seen, "<next job>", kPatience));
    for (const auto op : refused)
      EXPECT_EQ(occurrences(seen.text, op_marker(op) + "\r"), 0u) << "refused " << op;
    if (!refused.empty()) {
      // A refused key is still pending: its retry applies it, once.
      const std::uint64_t retried = refused.front();
      EXPECT_EQ(send_journaled(client, seen, retried, op_input(retried, c.input_bytes)).first,
                "applied-now");
      ASSERT_TRUE(wait_for_output(client, seen, op_marker(retried) + "\r"));
      EXPECT_EQ(send_journaled(client, seen, retried, "again\n").first, "applied-before");
    }
  }

  if (c.read_at_least > 0) {
    auto entry = state_of(broker.served->broker).sessions->find(seen.session);
    ASSERT_TRUE(entry && entry->translator);
    const auto* figures = entry->translator->process().output_figures();
    ASSERT_TRUE(figures);
    EXPECT_GE(figures->read.load(), c.read_at_least);
    EXPECT_LE(figures->looked_at.load(), figures->read.load()) << "bytes looked at more than once";
    EXPECT_LE(figures->most_kept.load(), translation::line_bound(c.bytes));
  }
  const std::string diagnostics = captured.take();
  const std::string_view shown(diagnostics.data(), std::min<std::size_t>(diagnostics.size(), 4000));
  if (c.fault.empty()) {
    EXPECT_EQ(diagnostics.find("TRANSLATION_FAULT"), std::string::npos) << shown;
  } else {
    EXPECT_NE(
        diagnostics.find(fmt::format(
            "TRANSLATION_FAULT: {} — terminating binary, reverting to raw inject\n", c.fault)),
        std::string::npos)
        << shown;
  }
  if (!c.diagnostic.empty()) {
    EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << shown;
  }
}

constexpr std::uint64_t kSmallBytes = 1u << 20;
constexpr std::size_t kLongText = 12u << 20;
constexpr std::uint64_t kFloodBytes = 16u << 20;

std::vector<JobCase> job_cases() {
  const std::string commit = "{\"commit\":true}";
  const std::string keys_after_release = "#wait-for {release}\n" + typing_keys() + commit;
  const std::uint64_t line_bound = translation::line_bound(kSmallBytes);
  const std::string past_the_line = fmt::format("#unended {}\n\n", line_bound + (2u << 20));
  return {
      // Held input takes every place the queue has, and is refused past them.
      {.name = "HeldInputFillsThePlaces",
       .depth = 100,
       .job = keys_after_release,
       .inputs = 110,
       .fit = 100,
       .typed = kKeys},
      // Held input takes every byte the queue may hold, and is refused past them.
      {.name = "HeldInputFillsTheBytes",
       .bytes = 1u << 20,
       .job = keys_after_release,
       .inputs = 5,
       .input_bytes = 256u << 10,
       .fit = 4,
       .typed = kKeys},
      // The binary reads nothing during its job, while far more "input" notices
      // come than its input pipe holds.
      {.name = "ABusyBinaryAndTheNotices",
       .depth = 100000,
       .job = keys_after_release,
       .inputs = 6000,
       .fit = 6000,
       .typed = kKeys},
      // A job that types nothing: only the release can take the mark away.
      {.name = "TheMarkAfterTheRelease",
       .depth = 8,
       .job = "#wait-for {release}\n" + commit,
       .inputs = 9,
       .fit = 8},
      // The job pauses for ever while its binary writes key commands as fast as it can.
      {.name = "ADelayFlood",
       .bytes = kFloodBytes,
       .own_process = true,
       .job = "{\"delay_ms\":1000000000}\n#flood",
       .fault = fmt::format("more than {} bytes of key commands waiting", kFloodBytes),
       .growth = 2 * kFloodBytes},
      // One Text of megabytes, which the queue takes whole.
      {.name = "ALongText",
       .bytes = 16u << 20,
       .child = fmt::format("sh -c 'head -c {} >/dev/null; echo ALL-READ; exec cat'", kLongText),
       .job = fmt::format("#long-text {}\n{}", kLongText, commit),
       .typed = {"ALL-READ"},
       .read_at_least = kLongText},
      // A line past the bound between jobs is skipped, one during a job faults.
      {.name = "ALineWithNoEnd",
       .bytes = kSmallBytes,
       .before = commit + "\n" + past_the_line + "#touch {between}",
       .job = past_the_line + "{\"text\":\"<never>\\n\"}\n" + commit,
       .fault = fmt::format("a line longer than {} bytes", line_bound),
       .diagnostic =
           fmt::format("TRANSLATION_BIN_BAD_LINE: a line longer than {} bytes: xxxx", line_bound),
       .read_at_least = 2 * line_bound},
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, TranslationJobBounds, ::testing::ValuesIn(job_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mox::broker::testing
