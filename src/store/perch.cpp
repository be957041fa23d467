/*
 * Decides where a perch's folder lies from the form of its name, and whether the perch is alive
 * from its info.json. Placement works on the text of names alone: the name is classified, a parent
 * is derived unless one is given, and the path is joined. Liveness trusts a status text first and
 * falls back to a process id only when there is none.
 */
#include "mox/store/perch.hpp"

#include <cstdint>

#include "mox/platform/process_tree.hpp"
#include "mox/record/json.hpp"
#include "perch_places.hpp"
#include "record_file.hpp"

namespace mox::store::perch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr int kReadAttempts = 5;

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The position of the last "-w" when the name has the worker form.
std::optional<std::size_t> worker_split(std::string_view name) {
  // The last "-w" counts: "owl-w12" splits at 3, and "a-w1-w2" at 4, giving the parent "a-w1".
  // "owl-west" and "owl-w" fail the digit test, and "-w5" has no parent before the mark.
  const auto at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  if (!is_ascii_digits(name.substr(at + 2))) return std::nullopt;
  return at;
}

bool is_psyche_name(std::string_view name) {
  // Strictly longer than the suffix, so a bare "-psyche", which would have an empty parent, is a
  // top-level name.
  return name.size() > kPsycheSuffix.size() && name.ends_with(kPsycheSuffix);
}

}  // namespace

fs::path info_path(const fs::path& folder) { return folder / "info.json"; }

bool is_worker_name(std::string_view name) { return worker_split(name).has_value(); }

// A worker name ends in a digit and a Psyche name in a letter, so no name fits both.
// "owl-w3-psyche" is a Psyche of "owl-w3".
PerchKind classify_name(std::string_view name) {
  if (is_worker_name(name)) return PerchKind::Worker;
  if (is_psyche_name(name)) return PerchKind::Psyche;
  return PerchKind::Top;
}

std::optional<std::string> derived_parent(std::string_view name, PerchKind kind) {
  switch (kind) {
    case PerchKind::Psyche:
      if (!name.ends_with(kPsycheSuffix)) return std::nullopt;
      return std::string(name.substr(0, name.size() - kPsycheSuffix.size()));
    case PerchKind::Worker:
      if (auto at = worker_split(name)) return std::string(name.substr(0, *at));
      return std::nullopt;
    case PerchKind::Top:
      return std::nullopt;
  }
  return std::nullopt;
}

fs::path perch_dir_in(const fs::path& base, std::string_view name,
                      std::optional<std::string_view> parent) {
  const PerchKind kind = classify_name(name);
  if (kind == PerchKind::Top) return base / name;
  // A given parent wins over the name. For a top-level name it is not looked at, as that case has
  // returned above.
  std::optional<std::string> owner =
      parent ? std::optional<std::string>(std::string(*parent)) : derived_parent(name, kind);
  if (!owner) return base / name;
  // The parent is joined directly under the base even when it is itself a nested name: "a-w1-w2"
  // goes to BASE/a-w1/nested/a-w1-w2.
  return base / *owner / "nested" / name;
}

fs::path shells_dir(const fs::path& base, std::string_view owner) {
  return base / owner / "shells";
}

fs::path shell_dir(const fs::path& base, std::string_view owner, std::string_view shell) {
  return shells_dir(base, owner) / shell;
}

// Any JSON value is accepted, not just a valid record, so callers must check that it is an object
// before looking up members.
std::optional<nlohmann::ordered_json> read_info_value(const fs::path& folder) {
  const fs::path path = info_path(folder);
  // A read may meet the record in the middle of its replacement; try again at once.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = record_file::read_text(path);
    if (!text) continue;
    if (auto value = record::json::parse(*text)) return std::move(*value);
  }
  return std::nullopt;
}

std::optional<std::string> read_status(const fs::path& folder) {
  auto value = read_info_value(folder);
  if (!value || !value->is_object()) return std::nullopt;
  auto status = value->find("status");
  if (status == value->end() || !status->is_string()) return std::nullopt;
  return status->get<std::string>();
}

// Doubt counts as alive: a record that cannot be read, or one with neither a status text nor a
// usable pid, gives true.
bool is_alive(const fs::path& folder) {
  auto value = read_info_value(folder);
  if (!value || !value->is_object()) return true;
  auto status = value->find("status");
  // A status text settles it: anything but "online" is dead, even if the pid still runs.
  if (status != value->end() && status->is_string()) return status->get<std::string>() == "online";
  auto pid = value->find("pid");
  if (pid != value->end() && pid->is_number_unsigned()) {
    return pid_alive(static_cast<std::uint32_t>(pid->get<std::uint64_t>()));
  }
  if (pid != value->end() && pid->is_number_integer() && pid->get<std::int64_t>() >= 0) {
    return pid_alive(static_cast<std::uint32_t>(pid->get<std::int64_t>()));
  }
  return true;
}

bool is_agent_alive(std::string_view name, std::uint32_t pid, const fs::path& base) {
  // No parent is passed, so the folder is the one derived from the name. The caller's pid matters
  // only when no status text can be read there.
  if (auto status = read_status(perch_dir_in(base, name))) return *status == "online";
  return pid_alive(pid);
}

bool pid_alive(std::uint32_t pid) { return platform::process::alive(pid); }

}  // namespace mox::store::perch
