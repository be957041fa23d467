/*
 * Ties a folder on disk to one object's life: create makes it, the destructor removes it.
 */
#include "scenario/temp_folder.hpp"

#include "mox/platform/temporary_folder.hpp"

namespace mox::scenario {

std::expected<TempFolder, std::string> TempFolder::create(std::string_view prefix) {
  auto made = platform::temporary_folder::make(prefix);
  if (!made) return std::unexpected(made.error().message);
  return TempFolder(std::move(*made));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed value; emptying it leaves the removal to the new owner.
  other.path_.clear();
}

TempFolder::~TempFolder() {
  if (!path_.empty()) platform::temporary_folder::remove(path_);
}

}  // namespace mox::scenario
