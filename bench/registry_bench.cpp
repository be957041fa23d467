// The adapter registry's listing beside reading the same manifest files as
// raw text, measured in the same run, in alternating rounds.
//
//   registry_bench [--smoke]
//
// Each registry holds N adapters, half copies and half pointers to a folder
// outside the root, and each is resolved with a profile: the copies with a
// local profile file, the pointers with a profile their manifest ships. One
// round lists the registry and resolves every adapter. The figure is the
// median round at 500 adapters; the same is measured at 125 to 1000 adapters
// to show the cost per adapter stays flat. --smoke runs small registries once
// and fails only on wrong results, never on speed.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "figures.hpp"
#include "mox/runtime/registry.hpp"
#include "mox/testkit/scoped.hpp"
#include "program.hpp"

namespace mox::bench {
namespace {

namespace fs = std::filesystem;
using runtime::registry::RegisteredAdapter;

// The registry size that becomes the headline figure. It has to be one of the counts in run, or
// that figure is left out, as it is in a smoke run with its 10 and 20 adapters.
constexpr std::size_t kFigureCount = 500;
constexpr double kTargetMs = 100.0;
constexpr double kLinearBound = 1.5;  // cost per adapter, largest registry over smallest

// An adapter manifest as adapters ship them; "@NAME@" is the adapter's name.
constexpr std::string_view kManifest = R"([adapter]
name = "@NAME@"
kind = "shell"
version = "1.4.2"
min_mox_core_version = "0.9.0"
hostable_types = ["agent", "worker"]
host_binaries = ["@NAME@"]

[hooks.pre_prompt]
fires = "pre-prompt"
reads = ["context", "spool"]
can_inject = true

[hooks.post_turn]
fires = "post-turn"

[session]
commune_dir = "/var/drops/@NAME@/commune"
signoff_dir = "/var/drops/@NAME@/signoff"

[session.psyche_init]
command = "@NAME@ --psyche \"{psyche_dir}\""
cwd = "{psyche_dir}"
recursion_guard_env = "MOX_IN_PSYCHE"
env_remove = ["MOX_LINK_TOKEN"]

[session.psyche_resume]
command = "@NAME@ --psyche --resume {session}"
cwd = "{psyche_dir}"

[session.echo_commune]
command = "@NAME@ --echo"

[session.signoff]
command = "@NAME@ --signoff {id}"

[session.notif]
command = "@NAME@ --notify {id}"
detach = true

[env.ADAPTER_MODE]
direction = "inject"
value = "hosted"

[env.TERM]
direction = "read"

[history]
strategy = "locate_normalize"
locate_template = "{home}/.@NAME@/{session}.jsonl"
normalize_command = "@NAME@ normalize"

[digest]
extractor = "@NAME@ digest"
window_turns = 40
arg_truncation = 200

[inject]
activity = ["pty"]
idle = ["pty", "hook"]

[identity]
session_id_source = "post_spawn"

[update]
avenue = "gh_release"
repo = "example/@NAME@"
asset = "@NAME@.zip"

[shell]
spawn = "@NAME@ shell --id {id} --token {link_token}"
broadcast = "subnet"
command_receipt = "stdin"
pre_close = "saving state"
close_timeout_ms = 5000
persistent = true
require_approval = "remembered"
max_instances_per_owner = 4

[shell.capabilities.read_files]
args = ["--read"]
require_approval = "remembered"
class_key = "files"

[shell.capabilities.run_commands]
args = ["--exec"]
require_approval = "always"

[shell.sensory]
types = ["screen", "audio"]

[shell.tunnel]
enable = true
protocol = "ssh"

[strings]
greeting = "Hello from @NAME@"

[[hints]]
keywords = ["deploy", "release"]
text = "Releases go through the release checklist."

[[hints]]
text = "Prefer small commits."
)";

// What a copied adapter keeps as its local profile file. The shell's approval and the psyche
// command both differ from the manifest's own, "remembered" and a command without --strict, so
// list_and_resolve can tell from the result whether the profile took effect.
constexpr std::string_view kProfile = R"([shell]
require_approval = "always"
over_cap = "reject"

[session.psyche_init]
command = "@NAME@ --psyche --strict \"{psyche_dir}\""
)";

// Fills the adapter's name into a template, at every place the marker stands.
std::string named(std::string_view text, std::string_view name) {
  std::string out(text);
  // The search goes on from the start of the name just put in, so a name must not hold the marker
  // itself or the loop would not end.
  for (std::size_t at = out.find("@NAME@"); at != std::string::npos; at = out.find("@NAME@", at))
    out.replace(at, 6, name);
  return out;
}

// The shipped form of the profile: the same keys under [profiles.strict].
std::string shipped_profile(std::string_view name) {
  // Doubled braces are fmt's escape for one literal brace, so {{psyche_dir}} comes out as
  // {psyche_dir} and only the lone {} takes the name. The leading newline keeps the table header
  // on a line of its own when this is appended to a manifest.
  return fmt::format(
      "\n[profiles.strict]\nshell = {{ require_approval = \"always\", over_cap = \"reject\" }}\n"
      "session = {{ psyche_init = {{ command = \"{} --psyche --strict \\\"{{psyche_dir}}\\\"\" }} "
      "}}\n",
      name);
}

// An ofstream does not create folders, so the parents are made first. The stream is a temporary
// that closes at the end of its statement, so its text has been handed to the system before the
// function returns.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The source path goes between double quotes as it is, so it must hold no quote or backslash. The
// fixed registration time keeps the records alike from run to run.
std::string record_text(std::string_view name, std::string_view mode, const fs::path& source) {
  return fmt::format(
      "name = \"{}\"\nkind = \"shell\"\nmode = \"{}\"\nsource_dir = \"{}\"\n"
      "registered_at_ms = 1700000000000\nactive = true\n",
      name, mode, source.string());
}

// A registry of `count` adapters in a private folder, gone with the object.
class BenchRegistry {
 public:
  // Writes the whole tree up front, so that building it stays outside the timed rounds. Names are
  // padded to four digits: 1000 adapters run from adapter-0000 to adapter-0999.
  explicit BenchRegistry(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = fmt::format("adapter-{:04}", i);
      names_.push_back(name);
      // Even numbers become copies and odd ones pointers, so an odd count has one copy more: 125
      // gives 63 copies and 62 pointers.
      if (i % 2 == 0) {
        // A copy has its record, profile and manifest together in its folder under the root. Its
        // record names a source folder that is not created here.
        write_file(root() / name / "record.toml", record_text(name, "copy", "/unused"));
        write_file(root() / name / "profiles" / "strict.toml", named(kProfile, name));
        manifests_.push_back(root() / name / "manifest.toml");
        write_file(manifests_.back(), named(kManifest, name));
      } else {
        // A pointer has only its record under the root. The manifest lies in the source folder the
        // record names, and the profile is part of that manifest.
        const fs::path source = dir_.path() / "sources" / name;
        write_file(root() / name / "record.toml", record_text(name, "pointer", source));
        manifests_.push_back(source / "manifest.toml");
        write_file(manifests_.back(), named(kManifest, name) + shipped_profile(name));
      }
    }
  }

  // The pointers' source folders lie beside this root and not in it, so only the record leads to
  // them.
  fs::path root() const { return dir_.path() / "adapters"; }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<fs::path>& manifests() const { return manifests_; }

 private:
  // Declared first, so it exists before the constructor writes into it and is destroyed after the
  // paths that refer to it.
  testkit::TempDir dir_{"mox-registry-bench"};
  // The two lists run in step: the same index gives an adapter's name and the manifest file that
  // read_raw reads for it.
  std::vector<std::string> names_;
  std::vector<fs::path> manifests_;
};

using Clock = std::chrono::steady_clock;

// The count is a double, so parts of a millisecond are kept; the steady clock does not jump when
// the system time is set.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The baseline: every manifest file read whole, as text.
double read_raw(const BenchRegistry& registry, std::size_t& bytes) {
  const auto start = Clock::now();
  // Reset on each call, so after several rounds the caller holds the size of one round and not
  // their sum.
  bytes = 0;
  for (const fs::path& path : registry.manifests()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that does not open is passed over and adds no bytes.
    if (fd < 0) continue;
    std::string text;
    // Larger than any manifest made here, so one read normally takes the whole file and the next
    // returns 0 and ends the loop. An error, being negative, ends it as well.
    char buffer[16384];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    bytes += text.size();
  }
  return ms_since(start);
}

// Both times count from the same start, so the listing is part of the total: 20 ms of listing in a
// total of 60 ms leaves 40 ms for resolving.
struct Round {
  double list_ms = 0;
  double total_ms = 0;  // listing and resolving
  bool correct = false;
};

// The registry's round: list, then resolve every adapter with its profile.
// Wrong when an adapter is missing or its profile was not applied.
Round list_and_resolve(const BenchRegistry& registry) {
  Round round;
  const auto start = Clock::now();
  // Listed once and handed to every resolve below, so the round pays for a single listing however
  // many adapters it resolves.
  const std::vector<RegisteredAdapter> adapters = runtime::registry::list_adapters(registry.root());
  round.list_ms = ms_since(start);
  std::size_t applied = 0;
  for (const std::string& name : registry.names()) {
    // The part after the colon picks the profile, as in "adapter-0007:strict". An adapter counts
    // only if it resolves and shows both changed values, one from the shell table and one from the
    // session table, so a profile applied in part is caught too.
    auto m = runtime::registry::resolve_adapter(adapters, registry.root(), name + ":strict");
    if (m && m->shell && m->shell->require_approval == runtime::manifest::ShellApproval::Always &&
        m->session.psyche_init &&
        m->session.psyche_init->command.find("--strict") != std::string::npos)
      ++applied;
  }
  // Taken after the loop, so the small cost of the checks above is in the total as well.
  round.total_ms = ms_since(start);
  // The first comparison catches adapters missing from the listing or listed in excess, the second
  // those that did not resolve or came without their profile.
  round.correct = adapters.size() == registry.names().size() && applied == registry.names().size();
  return round;
}

// Takes its values by copy, so the caller's order stays as it was. There must be at least one
// value; an even count gives the upper of the middle two, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The result for one registry size. The slowest and fastest times are those of the registry
// rounds, not of the raw reads, and the byte count is that of one raw round.
struct Measured {
  std::size_t count = 0;
  double registry_ms = 0;  // median round
  double list_ms = 0;      // median listing alone
  double raw_ms = 0;       // median round
  double slowest_ms = 0, fastest_ms = 0;
  std::size_t bytes = 0;
  bool correct = true;

  // 50 ms for 500 adapters gives 100 us each. The count must not be zero.
  double per_adapter_us() const { return registry_ms * 1000 / static_cast<double>(count); }
};

// Builds one registry, runs an untimed pass, then times the raw read and the registry in turn, so
// that a slow spell of the machine tends to touch both. At least one round is needed, since the
// medians and extremes below have no value for an empty list.
Measured measure(std::size_t count, int rounds) {
  const BenchRegistry registry(count);
  Measured m;
  m.count = count;
  m.correct = list_and_resolve(registry).correct;  // the page cache and the allocator warm
  std::vector<double> registry_ms, list_ms, raw_ms;
  for (int i = 0; i < rounds; ++i) {
    raw_ms.push_back(read_raw(registry, m.bytes));
    const Round round = list_and_resolve(registry);
    registry_ms.push_back(round.total_ms);
    list_ms.push_back(round.list_ms);
    // One wrong round, the warming pass included, marks the whole size as wrong, whatever the
    // other rounds gave.
    m.correct = m.correct && round.correct;
  }
  // Each median is taken on its own, so the listing time and the total may come from different
  // rounds.
  m.registry_ms = median(registry_ms);
  m.list_ms = median(list_ms);
  m.raw_ms = median(raw_ms);
  m.slowest_ms = *std::max_element(registry_ms.begin(), registry_ms.end());
  m.fastest_ms = *std::min_element(registry_ms.begin(), registry_ms.end());
  return m;
}

// Returns 0 when all is well, 1 for a wrong result and 2 for a missed target.
int run(int argc, char** argv) {
  const bool smoke = smoke_only("registry_bench", argc, argv);
  // In ascending order, because the growth figure below takes the first entry as the smallest
  // registry and the last as the largest.
  const std::vector<std::size_t> counts =
      smoke ? std::vector<std::size_t>{10, 20} : std::vector<std::size_t>{125, 250, 500, 1000};
  // An odd number, so the median is a true middle round: the fourth of seven.
  const int rounds = smoke ? 1 : 7;

  std::vector<Measured> all;
  for (std::size_t count : counts) all.push_back(measure(count, rounds));
  bool correct = true;
  for (const Measured& m : all) correct = correct && m.correct;

  fmt::print("adapter registry: list and resolve with a profile, median of {} rounds{}\n", rounds,
             smoke ? " (smoke run)" : "");
  fmt::print("{:>9}  {:>12}  {:>14}  {:>12}  {:>12}  {:>19}  {}\n", "adapters", "registry",
             "per adapter", "of it listing", "raw read", "rounds", "correct");
  for (const Measured& m : all)
    fmt::print("{:>9}  {:>12}  {:>11.1f} us  {:>12}  {:>12}  {:>19}  {}\n", m.count,
               ms_text(m.registry_ms), m.per_adapter_us(), ms_text(m.list_ms), ms_text(m.raw_ms),
               fmt::format("{:.2f}-{:.2f} ms", m.fastest_ms, m.slowest_ms),
               m.correct ? "yes" : "NO");

  std::vector<Figure> figures;
  // Not found in a smoke run, which then prints the growth figure alone.
  const auto figure = std::find_if(all.begin(), all.end(),
                                   [](const Measured& m) { return m.count == kFigureCount; });
  if (figure != all.end()) {
    // The target is met only if the results were right too, so a fast but wrong listing does not
    // pass.
    figures.push_back(
        Figure{.name = fmt::format("list {} adapters, each resolved with a profile", figure->count),
               .measured = ms_text(figure->registry_ms),
               .baseline = ms_text(figure->raw_ms),
               .ratio = times_text(figure->registry_ms / figure->raw_ms),
               .target = fmt::format("<= {:.0f} ms", kTargetMs),
               .met = figure->correct && figure->registry_ms <= kTargetMs,
               .note = fmt::format("baseline: the same {} manifest files read as raw text ({} KiB)",
                                   figure->count, figure->bytes / 1024)});
  }
  const Measured& smallest = all.front();
  const Measured& largest = all.back();
  // Compares cost per adapter, not total time, so linear work gives about 1: 100 us each at 125
  // adapters and 120 us each at 1000 gives 1.2, within the bound.
  const double growth = largest.per_adapter_us() / smallest.per_adapter_us();
  figures.push_back(Figure{.name = fmt::format("cost per adapter, {} against {} adapters",
                                               largest.count, smallest.count),
                           .measured = fmt::format("{:.1f} us", largest.per_adapter_us()),
                           .baseline = fmt::format("{:.1f} us", smallest.per_adapter_us()),
                           .ratio = times_text(growth),
                           .target = fmt::format("<= {:.1f}x (linear)", kLinearBound),
                           .met = growth <= kLinearBound,
                           .note = ""});
  fmt::print("\n");
  print_figures(figures);

  // Checked before the targets and in a smoke run too, so a wrong result is told apart from a slow
  // one.
  if (!correct) return 1;
  return smoke || all_met(figures) ? 0 : 2;
}

}  // namespace
}  // namespace mox::bench

int main(int argc, char** argv) {
  mox::bench::start_program();
  return mox::bench::run(argc, argv);
}
