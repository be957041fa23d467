#pragma once

#include <filesystem>
#include <string_view>

#include "mox/platform/io_error.hpp"

// The temporary folders of a run: PREFIX-XXXXXX in the folder for temporary
// files (TMPDIR, else /tmp), open to their owner only. Each is named to the
// stop signals before it is made, so that a program that ends at a stop
// (stop_signals::end_at_stop) removes it even when the stop came as it was
// made; once a stop is under way, none is made.
namespace mox::platform::temporary_folder {

[[nodiscard]] IoResult<std::filesystem::path> make(std::string_view prefix);

// Removes it with its contents; a stop has nothing more to do with it.
void remove(const std::filesystem::path& folder);

}  // namespace mox::platform::temporary_folder
