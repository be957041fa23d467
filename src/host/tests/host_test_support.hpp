#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "mox/host/live_host.hpp"
#include "mox/runtime/manifest.hpp"
#include "mox/store/info.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/manifest_with.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/temp_home.hpp"

// What the live host's tests share: a private home, a drops folder, git
// without the user's configuration, the host of "umbra" for a manifest of
// the test's own roles, and a look at the Self's record.
namespace mox::host::test_support {

namespace fs = std::filesystem;

using lifecycle::LifecycleConfig;
using lifecycle::LiveHost;

using testkit::read_file;
using testkit::write_file;

using testkit::manifest_with;

class HostTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kAgent = "umbra";

  const store::Home& home() const { return home_; }
  const fs::path& drops() const { return drops_.path(); }
  fs::path note() const { return drops() / "umbra-commune.md"; }
  fs::path self() const { return home_.perch_dir(kAgent); }
  fs::path signal(std::string_view name) const { return home_.identity_dir() / name; }

  // [session] with the drops folder as both drop folders, a Psyche that
  // exits at once, and `echo` as the echo's command.
  std::string session_tables(std::string_view echo = "sort") const {
    return fmt::format(
        "[session]\ncommune_dir = '{0}'\nsignoff_dir = '{0}'\n"
        "[session.psyche_init]\ncommand = 'true'\n"
        "[session.echo_commune]\ncommand = '{1}'\n",
        drops().string(), echo);
  }

  LiveHost host_of(const runtime::manifest::Manifest& manifest, LifecycleConfig config = {}) const {
    auto host = LiveHost::create(manifest, kAgent, std::move(config), home_);
    EXPECT_TRUE(host.has_value());
    return std::move(*host);
  }

  LiveHost host(std::string_view echo = "sort", LifecycleConfig config = {}) const {
    return host_of(manifest_with(session_tables(echo)), std::move(config));
  }

  // The Self's record, written whole after `change`.
  void write_self(const std::function<void(store::info::InfoJson&)>& change = {}) const {
    auto record = store::info::InfoJson::create(std::string(kAgent), "t", 1, "", "live");
    if (change) change(record);
    fs::create_directories(self());
    ASSERT_TRUE(store::info::write_info(self(), record));
  }

  store::info::InfoJson read_self() const {
    auto record = store::info::read_info(self());
    EXPECT_TRUE(record.has_value());
    return record.value_or(store::info::InfoJson{});
  }

 private:
  testkit::ScopedEnv global_config_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  testkit::ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  testkit::TempHome home_;
  testkit::TempDir drops_{"mox-drops"};
};

}  // namespace mox::host::test_support
