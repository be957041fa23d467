#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mox/record/record.hpp"
#include "mox/store/home.hpp"

// Which endpoints are hidden, by default and per subnet, read from
// identity/visibility.json. Read only: nothing here writes it.
namespace mox::store::visibility {

struct VisibilityStore {
  std::map<std::string, bool> default_hide;
  std::map<std::string, std::map<std::string, bool>> overrides;  // endpoint -> subnet -> hidden
  std::map<std::string, std::vector<std::string>> sync_subnets;  // kept, never consulted

  static constexpr std::string_view record_name = "VisibilityStore";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("default_hide", &VisibilityStore::default_hide),
                      record::defaulted("overrides", &VisibilityStore::overrides),
                      record::defaulted("sync_subnets", &VisibilityStore::sync_subnets)};
  }

  // The home's record, read anew at each call; never fails: a missing or
  // faulty file reads as three empty maps.
  static VisibilityStore load(const Home& home);

  bool default_hidden(std::string_view id) const;
  std::optional<bool> override_for(std::string_view id, std::string_view subnet) const;
  // The endpoint's override for the subnet, else hidden when the subnet hides
  // new endpoints, else its default.
  bool is_hidden(std::string_view id, std::string_view subnet, bool hide_new_endpoints) const;
};

}  // namespace mox::store::visibility
