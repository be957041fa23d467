#include "record_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "mox/platform/aside.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/folders.hpp"
#include "mox/store/atomic.hpp"

namespace mox::store::record_file {

namespace {

// A folder of ours that others may look into (made earlier, or by hand) is
// closed to them; one that belongs to someone else is left as it is.
[[nodiscard]] platform::IoResult<> tighten(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(platform::IoError::last_os_error());
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  if (::chmod(folder.c_str(), st.st_mode & 07700) != 0)
    return std::unexpected(platform::IoError::last_os_error());
  return {};
}

}  // namespace

platform::IoResult<> make_private_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return tighten(parent);
  return platform::folders::create_private(parent);
}

platform::IoResult<> write_private(const fs::path& path, std::string_view bytes) {
  if (auto made = make_private_parent(path); !made) return made;
  return atomic::write_secret_atomic(path, bytes);
}

platform::IoResult<> keep_damaged(const fs::path& path) {
  auto kept = platform::aside::move_aside(path, ".damaged");
  if (!kept) return std::unexpected(std::move(kept.error()));
  platform::diagnostic::print("RECORD_DAMAGED:",
                              fmt::format("{}: kept as {}", path.string(), kept->string()));
  return {};
}

}  // namespace mox::store::record_file
