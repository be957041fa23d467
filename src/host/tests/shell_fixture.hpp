/*
 * Gives shell tests a temporary home to act on and short ways to fill it. Paths are derived from
 * one owner, so a shell's name is enough to find its folder, while helper scripts and their output
 * go to a scratch folder beside the owlery. A test normally registers an adapter or writes a
 * script, adds a shell record, and then calls the code under test with the home or its base
 * folder.
 */
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "mox/store/perch.hpp"
#include "mox/store/shellinfo.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/temp_home.hpp"
#include "shellhost.hpp"

// A home with one agent, "umbra", and the helpers its shell tests share.
namespace mox::host::shellhost::testing {

namespace fs = std::filesystem;

using testkit::read_file;
using testkit::write_file;

class ShellHome {
 public:
  static constexpr std::string_view kOwner = "umbra";

  const store::Home& home() const { return home_; }
  fs::path base() const { return home_.owlery_dir(); }
  fs::path folder(std::string_view shell) const {
    return store::perch::shell_dir(base(), kOwner, shell);
  }
  fs::path scratch() const { return home_.root() / "scratch"; }

  // Calling it again for the same shell writes a new record, which is how tests move a shell
  // between "online" and "offline".
  void add_shell(std::string_view shell, std::string_view adapter, std::string_view status) {
    ASSERT_TRUE(store::shellinfo::write_shell(
        folder(shell),
        {"Shell", std::string(kOwner), std::string(adapter), std::string(status), std::nullopt}));
  }

  // A registered shell adapter whose [shell] table holds `shell_lines`.
  void add_adapter(std::string_view name, std::string_view shell_lines) {
    const fs::path dir = home_.adapters_dir() / name;
    write_file(dir / "record.toml",
               fmt::format("name = \"{}\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = "
                           "\"/unused\"\nregistered_at_ms = 1\nactive = true\n",
                           name));
    write_file(dir / "manifest.toml",
               fmt::format("[adapter]\nname = \"{}\"\nkind = \"shell\"\nversion = \"1\"\n"
                           "min_mox_core_version = \"1\"\n[shell]\n{}\n",
                           name, shell_lines));
  }

  // An executable script: its arguments are "$1"... as the shell program gets them.
  fs::path script(std::string_view name, std::string_view body) const {
    const fs::path path = scratch() / name;
    write_file(path, fmt::format("#!/bin/sh\n{}\n", body));
    // Owner permissions include execute, without which the script could not be started by its
    // path.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

 private:
  testkit::TempHome home_;
};

}  // namespace mox::host::shellhost::testing
