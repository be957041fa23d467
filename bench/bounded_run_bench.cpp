// A bounded run of a short program beside a plain posix_spawn and waitpid of
// the same program, measured in the same run, in alternating rounds.
//
//   bounded_run_bench [--smoke]
//
// Each program runs 1000 times each way; the figures are the median and the
// 99th percentile of one run. The baseline sends the program's output to the
// null device; the bounded run captures it through pipes and checks it. --smoke
// runs each a few times and fails only on wrong results, never on speed.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "figures.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/program_search.hpp"
#include "mox/runtime/bounded_run.hpp"
#include "program.hpp"

extern char** environ;

namespace mox::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 1000;
constexpr int kSmokeRuns = 20;
constexpr double kTargetRatio = 1.5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Program {
  std::string name;
  std::string command_template;
  std::vector<std::string> argv;
  std::string expected_output;
};

// posix_spawn and waitpid and nothing else; the output goes to the null device.
double plain_run(const std::string& path, std::vector<std::string> argv, bool& correct) {
  std::vector<char*> pointers;
  for (auto& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  const bool started =
      ::posix_spawn(&pid, path.c_str(), &actions, nullptr, pointers.data(), environ) == 0;
  if (started) ::waitpid(pid, &status, 0);
  const double ms = ms_since(start);
  ::posix_spawn_file_actions_destroy(&actions);
  correct = correct && started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ms;
}

double bounded_run(const Program& program, bool& correct) {
  const auto start = Clock::now();
  auto run = runtime::runner::run_template_bounded(program.command_template, {}, 10s, std::nullopt);
  const double ms = ms_since(start);
  correct = correct && run && run->success() && run->stdout == program.expected_output;
  return ms;
}

struct Spread {
  double median = 0;
  double p99 = 0;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  return Spread{at(0.5), at(0.99)};
}

struct Measured {
  Spread bounded;
  Spread plain;
  bool correct = true;
};

Measured measure(const Program& program, int runs) {
  Measured m;
  const auto path = platform::program_search::find_in_path(
      program.argv.front(), platform::env::get("PATH").value_or("/bin:/usr/bin"));
  if (!path) {
    m.correct = false;
    return m;
  }
  // The loader and the page cache warm.
  plain_run(path->string(), program.argv, m.correct);
  bounded_run(program, m.correct);
  std::vector<double> bounded, plain;
  for (int i = 0; i < runs; ++i) {
    plain.push_back(plain_run(path->string(), program.argv, m.correct));
    bounded.push_back(bounded_run(program, m.correct));
  }
  m.bounded = spread_of(bounded);
  m.plain = spread_of(plain);
  return m;
}

int run(int argc, char** argv) {
  const bool smoke = smoke_only("bounded_run_bench", argc, argv);
  const int runs = smoke ? kSmokeRuns : kRuns;
  const std::vector<Program> programs = {
      {"true", "true", {"true"}, ""},
      {"printf x", "printf x", {"printf", "x"}, "x"},
  };

  fmt::print("bounded runs against posix_spawn + waitpid, {} runs each{}\n", runs,
             smoke ? " (smoke run)" : "");
  std::vector<Figure> figures;
  bool correct = true;
  for (const Program& program : programs) {
    const Measured m = measure(program, runs);
    correct = correct && m.correct;
    const auto add = [&](std::string_view which, double measured, double baseline) {
      figures.push_back(Figure{.name = fmt::format("bounded run of `{}`, {}", program.name, which),
                               .measured = ms_text(measured),
                               .baseline = ms_text(baseline),
                               .ratio = times_text(measured / baseline),
                               .target = fmt::format("<= {:.1f}x", kTargetRatio),
                               .met = m.correct && measured <= kTargetRatio * baseline,
                               .note = m.correct ? "" : "WRONG RESULT"});
    };
    add("median", m.bounded.median, m.plain.median);
    add("p99", m.bounded.p99, m.plain.p99);
  }
  fmt::print("\n");
  print_figures(figures);

  if (!correct) return 1;
  return smoke || all_met(figures) ? 0 : 2;
}

}  // namespace
}  // namespace mox::bench

int main(int argc, char** argv) {
  mox::bench::start_program();
  return mox::bench::run(argc, argv);
}
