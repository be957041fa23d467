#pragma once

#include <optional>
#include <string>

#include "mox/store/home.hpp"

// The id by which this machine is known to its peers: a digest of the
// installation's own id, or of a value kept in the home folder when the
// installation has none. The raw value is never given out.
namespace mox::store::machineid {

// The machine id from the installation's id, else from the home's file; none
// when neither gives a value. The home's file is not touched when the
// installation's id is usable.
std::optional<std::string> machine_id(const Home& home);

}  // namespace mox::store::machineid
