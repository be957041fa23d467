#pragma once

#include <string_view>

// Names that the registry turns into paths. Each must stay one component
// below the folder it is joined to.
namespace mox::runtime::registry::names {

// Not empty, not "." or "..", and without "/", "\" or NUL.
bool is_plain_component(std::string_view name);

// A profile name may be empty (it names the file ".toml"), but holds no "/",
// "\", white space or NUL, and is not "." or "..".
bool is_valid_profile_name(std::string_view profile);

}  // namespace mox::runtime::registry::names
