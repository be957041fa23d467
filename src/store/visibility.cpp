#include "mox/store/visibility.hpp"

#include "record_file.hpp"

namespace mox::store::visibility {

// Below the top level lie only maps, whose repeated keys keep the last value;
// a member given twice is still refused by the record reader.
VisibilityStore VisibilityStore::load(const Home& home) {
  return record_file::load<VisibilityStore>(home.visibility_path(),
                                            record::json::RepeatedKeys::Fold)
      .value_or(VisibilityStore{});
}

bool VisibilityStore::default_hidden(std::string_view id) const {
  const auto found = default_hide.find(std::string(id));
  return found != default_hide.end() && found->second;
}

std::optional<bool> VisibilityStore::override_for(std::string_view id,
                                                  std::string_view subnet) const {
  const auto endpoint = overrides.find(std::string(id));
  if (endpoint == overrides.end()) return std::nullopt;
  const auto setting = endpoint->second.find(std::string(subnet));
  if (setting == endpoint->second.end()) return std::nullopt;
  return setting->second;
}

bool VisibilityStore::is_hidden(std::string_view id, std::string_view subnet,
                                bool hide_new_endpoints) const {
  if (auto setting = override_for(id, subnet)) return *setting;
  return hide_new_endpoints || default_hidden(id);
}

}  // namespace mox::store::visibility
