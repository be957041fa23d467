// The ingestion of an agent's dropped notes beside committing the same files
// by hand, with git in a shell loop, measured in the same run.
//
//   live_bench [--smoke]
//
// Each pulse finds one commune note waiting and turns it into one commit on
// the agent's branch. The figure is the cost per note for 1, 10 and 100
// notes; the baseline is a bash, already running, whose loop writes the same
// texts into a worktree of the same kind and runs `git add` and `git commit`
// for each. Both sides take turns in chunks of ten notes.
// Both are measured again on a branch that already holds 10000 commits, to
// show the cost per note does not grow with the history. --smoke runs a few
// notes on a short history and fails only on wrong results, never on speed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "figures.hpp"
#include "mox/live/ingest.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"
#include "mox/store/contextstore.hpp"
#include "mox/store/gitrun.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/temp_home.hpp"
#include "program.hpp"

namespace mox::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgent = "scout";
constexpr std::string_view kProject = "atlas";
constexpr double kFlatBound = 1.25;  // cost per note, long history over a fresh one

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string note_text(std::size_t i) {
  return fmt::format("<live-context>\nnote {}: what the agent learnt this turn\n</live-context>",
                     i);
}

// A long history takes fast-import a while on a busy machine: more than
// the store's own 30 s.
constexpr std::chrono::minutes kGitLimit{10};

bool git_ok(const std::vector<std::string>& args, const std::optional<std::string>& input = {}) {
  auto out = store::gitrun::run_git(args, std::nullopt, input, kGitLimit);
  if (!out || !out->success())
    fmt::print(stderr, "git {} failed: {}\n", fmt::join(args, " "),
               out ? out->stderr : out.error().message);
  return out && out->success();
}

std::size_t commit_count(const fs::path& repo, std::string_view branch) {
  auto out = store::gitrun::run_git_checked(
      {"-C", repo.string(), "rev-list", "--count", std::string(branch)}, std::nullopt,
      std::nullopt);
  return out ? std::stoul(out->stdout_text()) : 0;
}

// `commits` commits on `branch` of the bare repository at `repo`, each
// replacing live-context.md, written in one go by fast-import.
bool prefill(const fs::path& repo, std::string_view branch, std::size_t commits) {
  if (commits == 0) return true;  // the store seeds the branch itself
  std::string stream;
  for (std::size_t i = 0; i < commits; ++i) {
    const std::string message = fmt::format("history {}", i);
    const std::string content =
        fmt::format("<!-- mox:source=llm mox:routed_at_ms={} -->\nold note {}", i, i);
    stream += fmt::format(
        "commit refs/heads/{}\ncommitter mox-core <mox-core@mox.invalid> {} +0000\n"
        "data {}\n{}\nM 100644 inline live-context.md\ndata {}\n{}\n",
        branch, 1700000000 + i, message.size(), message, content.size(), content);
  }
  return git_ok({"-C", repo.string(), "fast-import", "--quiet"}, stream);
}

// The agent's side: a home whose worktree is ready on a branch of
// `history` commits, fed one note per pulse.
class Ingestion {
 public:
  explicit Ingestion(std::size_t history) {
    auto store = store::contextstore::ContextStore::open(home_);
    ready_ = store && prefill(store->store().repo(), branch(), history) &&
             store->live_context_path(kAgent).has_value();
    if (store) repo_ = store->store().repo();
  }

  bool ready() const { return ready_; }
  fs::path repo() const { return repo_; }
  std::string branch() const { return fmt::format("a-{}", kAgent); }

  // Each note written, then one pulse; only the pulses are timed.
  double ingest(std::size_t first, std::size_t count, bool& correct) {
    const fs::path note = drops_.path() / fmt::format("{}-commune.md", kAgent);
    double ms = 0;
    for (std::size_t i = first; i < first + count; ++i) {
      write_file(note, note_text(i));
      const auto start = Clock::now();
      auto consumed =
          live::ingest::ingest_dir(home_, drops_.path(), kAgent, kProject, 1000 + i, 2000);
      ms += ms_since(start);
      correct = correct && consumed && consumed->size() == 1 && !fs::exists(note);
    }
    return ms;
  }

 private:
  testkit::TempHome home_;
  testkit::TempDir drops_{"mox-bench-drops"};
  fs::path repo_;
  bool ready_ = false;
};

// The baseline: a bash that is already running in a worktree of a branch of
// the same length, and commits each text by hand: printf it into the file,
// git add, git commit.
class HandLoop {
 public:
  HandLoop(std::size_t history, std::size_t notes) {
    repo_ = dir_.path() / "hand.git";
    const fs::path worktree = dir_.path() / "work";
    fs::create_directories(texts());
    for (std::size_t i = 0; i < notes; ++i) write_file(texts() / std::to_string(i), note_text(i));
    // Our store seeds a fresh branch with one commit; so does this.
    if (!git_ok({"init", "--quiet", "--bare", repo_.string()}) ||
        !prefill(repo_, "hand", std::max<std::size_t>(history, 1)) ||
        !git_ok({"-C", repo_.string(), "worktree", "add", "--quiet", worktree.string(), "hand"}))
      return;
    platform::process::Command command;
    command.program = "bash";
    command.cwd = worktree;
    command.env = store::gitrun::git_environment(platform::env::snapshot());
    command.stdin_mode = platform::process::Stdio::Pipe;
    command.stdout_mode = platform::process::Stdio::Pipe;
    auto spawned = platform::process::spawn(command);
    if (spawned) shell_ = std::move(*spawned);
  }
  ~HandLoop() {
    shell_.stdin_pipe.reset();
    // Its input closed, the shell ends; the wait only reaps it.
    if (shell_.child.valid()) (void)shell_.child.wait();
  }
  HandLoop(const HandLoop&) = delete;
  HandLoop& operator=(const HandLoop&) = delete;

  bool ready() const { return shell_.child.valid(); }
  const fs::path& repo() const { return repo_; }

  // The loop over texts [first, first + count), timed until bash says it is done.
  double commit(std::size_t first, std::size_t count, bool& correct) {
    const std::string loop = fmt::format(
        "for ((i = {}; i < {}; i++)); do read -r -d '' text < '{}'/$i; "
        "printf '%s' \"$text\" > live-context.md && git add live-context.md && "
        "git commit --quiet -m 'commune: live (scout)' || break; done; echo \"end $i\"\n",
        first, first + count, texts().string());
    const std::string expected = fmt::format("end {}\n", first + count);
    const auto start = Clock::now();
    std::string answer;
    bool written =
        platform::fd_io::write_all(shell_.stdin_pipe.get(), platform::fd_io::bytes_of(loop))
            .has_value();
    while (written && !answer.ends_with('\n')) {
      std::byte buffer[256];
      auto n = platform::fd_io::read_some(shell_.stdout_pipe.get(), buffer);
      if (!n || *n == 0) break;
      answer.append(reinterpret_cast<const char*>(buffer), *n);
    }
    const double ms = ms_since(start);
    correct = correct && answer == expected;
    return ms;
  }

 private:
  fs::path texts() const { return dir_.path() / "texts"; }

  testkit::TempDir dir_{"mox-bench-hand"};
  fs::path repo_;
  platform::process::Spawned shell_;
};

struct Row {
  std::size_t notes = 0;
  std::size_t history = 0;
  double ingest_ms = 0;  // per note, median round
  double hand_ms = 0;    // per note, median round
  bool correct = true;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both sides take turns in chunks of up to 10 notes, so that both meet the
// same load of the machine.
Row measure(std::size_t notes, std::size_t history, int rounds) {
  constexpr std::size_t kChunk = 10;
  Row row{notes, history};
  std::vector<double> ingest, hand;
  for (int r = 0; r < rounds; ++r) {
    Ingestion ours(history);
    HandLoop theirs(history, notes);
    if (!ours.ready() || !theirs.ready()) return Row{notes, history, 0, 0, false};
    double ours_ms = 0, theirs_ms = 0;
    for (std::size_t first = 0; first < notes; first += kChunk) {
      const std::size_t count = std::min(kChunk, notes - first);
      ours_ms += ours.ingest(first, count, row.correct);
      theirs_ms += theirs.commit(first, count, row.correct);
    }
    const std::size_t expected = std::max<std::size_t>(history, 1) + notes;
    row.correct = row.correct && commit_count(ours.repo(), ours.branch()) == expected &&
                  commit_count(theirs.repo(), "hand") == expected;
    ingest.push_back(ours_ms / static_cast<double>(notes));
    hand.push_back(theirs_ms / static_cast<double>(notes));
  }
  row.ingest_ms = median(ingest);
  row.hand_ms = median(hand);
  return row;
}

int run(int argc, char** argv) {
  const bool smoke = smoke_only("live_bench", argc, argv);

  const std::vector<std::size_t> counts =
      smoke ? std::vector<std::size_t>{1, 3} : std::vector<std::size_t>{1, 10, 100};
  const std::size_t long_history = smoke ? 100 : 10000;
  // A single note is a short measure, so it gets more rounds.
  const int rounds = smoke ? 1 : 3;
  const int single_rounds = smoke ? 1 : 15;

  std::vector<Row> rows;
  for (std::size_t notes : counts)
    rows.push_back(measure(notes, 0, notes == 1 ? single_rounds : rounds));
  rows.push_back(measure(counts.back(), long_history, rounds));
  bool correct = true;
  for (const Row& r : rows) correct = correct && r.correct;

  fmt::print(
      "ingestion of waiting notes, one commit each, median of {} rounds ({} for one note){}\n",
      rounds, single_rounds, smoke ? " (smoke run)" : "");
  fmt::print("{:>6}  {:>8}  {:>14}  {:>14}  {:>7}  {}\n", "notes", "history", "ingest/note",
             "hand/note", "ratio", "correct");
  for (const Row& r : rows)
    fmt::print("{:>6}  {:>8}  {:>14}  {:>14}  {:>7}  {}\n", r.notes, r.history,
               ms_text(r.ingest_ms), ms_text(r.hand_ms), times_text(r.ingest_ms / r.hand_ms),
               r.correct ? "yes" : "NO");

  std::vector<Figure> figures;
  for (const Row& r : rows)
    figures.push_back(Figure{
        .name = fmt::format("ingest {} notes, history {}", r.notes, r.history),
        .measured = ms_text(r.ingest_ms),
        .baseline = ms_text(r.hand_ms),
        .ratio = times_text(r.ingest_ms / r.hand_ms),
        .target = "<= 1.00x per note",
        .met = r.correct && r.ingest_ms <= r.hand_ms,
        .note =
            r.notes == 1 && r.history == 0
                ? "baseline: a running bash loops printf, git add, git commit over the same texts"
                : ""});
  const Row& fresh = rows[rows.size() - 2];
  const Row& grown = rows.back();
  figures.push_back(
      Figure{.name = fmt::format("per note at history {} over history 0", grown.history),
             .measured = ms_text(grown.ingest_ms),
             .baseline = ms_text(fresh.ingest_ms),
             .ratio = times_text(grown.ingest_ms / fresh.ingest_ms),
             .target = fmt::format("<= {:.2f}x (flat)", kFlatBound),
             .met = grown.ingest_ms <= kFlatBound * fresh.ingest_ms,
             .note = ""});
  fmt::print("\n");
  print_figures(figures);

  if (!correct) return 1;
  return smoke || all_met(figures) ? 0 : 2;
}

}  // namespace
}  // namespace mox::bench

int main(int argc, char** argv) {
  // git must not read the user's or the machine's configuration (hooks,
  // signing, a different default branch); set before any thread starts.
  mox::platform::env::set("GIT_CONFIG_GLOBAL", "/dev/null");
  mox::platform::env::set("GIT_CONFIG_NOSYSTEM", "1");
  mox::bench::start_program();
  return mox::bench::run(argc, argv);
}
