#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// The home folder and the place of every store file in it. A Home is built
// once at an executable's edge (from_env) or by a test, and passed in: nothing
// below reads the environment for it, so two homes can live in one process.
// Paths are computed only; nothing here touches the disk.
namespace mox::store {

namespace fs = std::filesystem;

class Home {
 public:
  explicit Home(fs::path root) : root_(std::move(root)) {}

  // MOX_HOME when set and not empty, else default_home(). A home that cannot
  // be resolved is fatal.
  static Home from_env();

  const fs::path& root() const { return root_; }

  fs::path identity_dir() const { return root_ / "identity"; }
  fs::path epoch_path() const { return identity_dir() / "epoch"; }
  fs::path node_key_path() const { return identity_dir() / "node.key"; }
  fs::path notifications_db_path() const { return identity_dir() / "notifs.db"; }
  fs::path roster_path() const { return identity_dir() / "roster.json"; }
  fs::path subnet_path() const { return identity_dir() / "subnet.json"; }
  fs::path visibility_path() const { return identity_dir() / "visibility.json"; }
  fs::path peer_addresses_path() const { return identity_dir() / "peer-addrs.json"; }
  fs::path owlery_dir() const { return root_ / "owlery"; }
  fs::path tracked_dir() const { return root_ / "tracked"; }
  fs::path adapters_dir() const { return root_ / "adapters"; }

  // The perch folder of an agent in the owlery (perch::perch_dir_in), and the
  // files in it.
  fs::path perch_dir(std::string_view name,
                     std::optional<std::string_view> parent = std::nullopt) const;
  fs::path perch_info_path(std::string_view name,
                           std::optional<std::string_view> parent = std::nullopt) const;
  fs::path ready_path(std::string_view name,
                      std::optional<std::string_view> parent = std::nullopt) const;
  fs::path more_done_path(std::string_view name,
                          std::optional<std::string_view> parent = std::nullopt) const;

  friend bool operator==(const Home&, const Home&) = default;

 private:
  fs::path root_;
};

// $XDG_DATA_HOME/mox-core, else $HOME/.local/share/mox-core; fatal when
// neither is usable. Read from the environment at each call.
fs::path default_home();

}  // namespace mox::store
