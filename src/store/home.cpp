/*
 * Finds the home folder from the environment and derives perch paths from it. from_env tries
 * MOX_HOME and then default_home, which tries XDG_DATA_HOME before HOME and ends the process when
 * neither serves. The file paths build on perch_dir, so nesting under a parent is settled in one
 * place.
 */
#include "mox/store/home.hpp"

#include "mox/platform/env.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/store/perch.hpp"
#include "perch_places.hpp"

namespace mox::store {

namespace fs = std::filesystem;

namespace {

// Unset and NotUnicode stay apart only for the fatal message about HOME; elsewhere both mean
// falling back.
enum class EnvState { Unset, NotUnicode, Set };

struct EnvValue {
  EnvState state;
  std::string value;
};

EnvValue read_env(std::string_view name) {
  auto value = platform::env::get(name);
  if (!value) return {EnvState::Unset, {}};
  if (!platform::text::is_valid_utf8(*value)) return {EnvState::NotUnicode, {}};
  return {EnvState::Set, std::move(*value)};
}

}  // namespace

fs::path default_home() {
  const EnvValue data_home = read_env("XDG_DATA_HOME");
  // An empty value would give the relative path "mox-core", so it falls through to HOME.
  if (data_home.state == EnvState::Set && !data_home.value.empty()) {
    return fs::path(data_home.value) / "mox-core";
  }
  const EnvValue home = read_env("HOME");
  switch (home.state) {
    case EnvState::Set:
      // An empty HOME is not refused: it gives the relative .local/share/mox-core.
      return fs::path(home.value) / ".local" / "share" / "mox-core";
    case EnvState::NotUnicode:
      platform::fatal("XDG_DATA_HOME or HOME must be set: HOME is not valid Unicode");
    case EnvState::Unset:
      break;
  }
  // No return follows, so this relies on fatal never coming back.
  platform::fatal("XDG_DATA_HOME or HOME must be set: HOME is not present");
}

Home Home::from_env() {
  const EnvValue home = read_env("MOX_HOME");
  // Taken as it stands: /srv/m stays /srv/m, while XDG_DATA_HOME=/srv/m gives /srv/m/mox-core.
  if (home.state == EnvState::Set && !home.value.empty()) return Home(fs::path(home.value));
  return Home(default_home());
}

fs::path Home::perch_dir(std::string_view name, std::optional<std::string_view> parent) const {
  return perch::perch_dir_in(owlery_dir(), name, parent);
}

fs::path Home::perch_info_path(std::string_view name,
                               std::optional<std::string_view> parent) const {
  return perch::info_path(perch_dir(name, parent));
}

fs::path Home::ready_path(std::string_view name, std::optional<std::string_view> parent) const {
  return perch_dir(name, parent) / "ready";
}

fs::path Home::more_done_path(std::string_view name, std::optional<std::string_view> parent) const {
  return perch_dir(name, parent) / ".more-done";
}

}  // namespace mox::store
