/*
 * Checks how an endpoint's visibility in a subnet is decided from three sources: an override for
 * that endpoint and subnet, the endpoint's default, and the subnet's flag for hiding new
 * endpoints. Each test loads the store from a file, or from none, and then only queries it. An
 * override settles the matter in either direction; without one, the endpoint is hidden if the
 * default or the flag says so.
 */
#include "mox/store/visibility.hpp"

#include <gtest/gtest.h>

#include "identity_test_support.hpp"

namespace mox::store::visibility {
namespace {

using namespace identity_test_support;

TEST(Visibility, TruthTable) {
  // Endpoint "a" with every combination of override and default; "n" is in neither map.
  TempHome home;
  const fs::path path = home.visibility_path();
  // The values mean hidden, so "shown_over_true": false is a default of visible, which its
  // override of true turns to hidden.
  write_file(path, R"({
    "default_hide": {"hidden": true, "shown": false, "hidden_over_false": true, "shown_over_true": false},
    "overrides": {"hidden_over_false": {"s": false}, "shown_over_true": {"s": true}, "n_other": {"t": true}}
  })");
  const VisibilityStore store = VisibilityStore::load(home);
  struct Row {
    const char* id;
    bool hide_new;
    bool hidden;
  };
  const Row rows[] = {
      {"hidden_over_false", true, false},  // an override beats the subnet flag and the default
      {"hidden_over_false", false, false},
      {"shown_over_true", false, true},
      {"shown_over_true", true, true},
      {"hidden", false, true},
      {"hidden", true, true},
      {"shown", false, false},
      {"shown", true, true},
      {"n", false, false},
      {"n", true, true},
      {"n_other", false, false},  // an override for another subnet does not apply
  };
  for (const auto& row : rows)
    EXPECT_EQ(store.is_hidden(row.id, "s", row.hide_new), row.hidden)
        << row.id << " " << row.hide_new;
  // The result is an optional: false is an override that shows the endpoint, nullopt means there
  // is none for this subnet.
  EXPECT_EQ(store.override_for("hidden_over_false", "s"), false);
  EXPECT_EQ(store.override_for("hidden_over_false", "t"), std::nullopt);
  EXPECT_EQ(store.override_for("n", "s"), std::nullopt);
  EXPECT_TRUE(store.default_hidden("hidden"));
  EXPECT_FALSE(store.default_hidden("n"));
}

TEST(Visibility, NoFileHidesOnlyWhereTheSubnetHidesNewEndpoints) {
  TempHome home;
  const VisibilityStore store = VisibilityStore::load(home);
  EXPECT_FALSE(store.is_hidden("a", "s", false));
  EXPECT_TRUE(store.is_hidden("a", "s", true));
}

TEST(Visibility, RepeatedKeysInsideMapsKeepTheLastValue) {
  TempHome home;
  // The second "b" object takes the place of the first, and within it the later "s" wins, which
  // gives true. For "a" the later false wins.
  write_file(
      home.visibility_path(),
      R"({"default_hide":{"a":true,"a":false},"overrides":{"b":{"s":false},"b":{"s":false,"s":true}},)"
      R"("sync_subnets":{"x":["s","t"]}})");
  const VisibilityStore store = VisibilityStore::load(home);
  EXPECT_FALSE(store.default_hidden("a"));
  EXPECT_EQ(store.override_for("b", "s"), true);
  EXPECT_EQ(store.sync_subnets.at("x"), (std::vector<std::string>{"s", "t"}));
}

}  // namespace
}  // namespace mox::store::visibility
