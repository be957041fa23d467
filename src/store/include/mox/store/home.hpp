#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// The home folder and the place of every store file in it. A Home is built
// once at an executable's edge (from_env) or by a test, and passed in: nothing
// below reads the environment for it, so two homes can live in one process.
// Paths are computed only; nothing here touches the disk.
namespace mox::store {

class Home {
 public:
  explicit Home(std::filesystem::path root) : root_(std::move(root)) {}

  // MOX_HOME when set and not empty, else default_home(). A home that cannot
  // be resolved is fatal.
  static Home from_env();

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path identity_dir() const { return root_ / "identity"; }
  std::filesystem::path epoch_path() const { return identity_dir() / "epoch"; }
  std::filesystem::path node_key_path() const { return identity_dir() / "node.key"; }
  std::filesystem::path notifications_db_path() const { return identity_dir() / "notifs.db"; }
  std::filesystem::path roster_path() const { return identity_dir() / "roster.json"; }
  std::filesystem::path subnet_path() const { return identity_dir() / "subnet.json"; }
  std::filesystem::path visibility_path() const { return identity_dir() / "visibility.json"; }
  std::filesystem::path peer_addresses_path() const { return identity_dir() / "peer-addrs.json"; }
  std::filesystem::path owlery_dir() const { return root_ / "owlery"; }
  std::filesystem::path tracked_dir() const { return root_ / "tracked"; }
  std::filesystem::path adapters_dir() const { return root_ / "adapters"; }

  // The perch folder of an agent in the owlery (a Psyche's or a worker's
  // nested under its parent's), and the files in it.
  std::filesystem::path perch_dir(std::string_view name,
                                  std::optional<std::string_view> parent = std::nullopt) const;
  std::filesystem::path perch_info_path(
      std::string_view name, std::optional<std::string_view> parent = std::nullopt) const;
  std::filesystem::path ready_path(std::string_view name,
                                   std::optional<std::string_view> parent = std::nullopt) const;
  std::filesystem::path more_done_path(std::string_view name,
                                       std::optional<std::string_view> parent = std::nullopt) const;

  friend bool operator==(const Home&, const Home&) = default;

 private:
  std::filesystem::path root_;
};

// $XDG_DATA_HOME/mox-core, else $HOME/.local/share/mox-core; fatal when
// neither is usable. Read from the environment at each call.
std::filesystem::path default_home();

}  // namespace mox::store
