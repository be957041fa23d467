#pragma once

#include <string_view>

// The fixed labels of the mesh key derivation and of the proof tag. Every
// machine of a mesh uses these same bytes.
namespace mox::net::seedproof {

inline constexpr std::string_view kMeshKeyLabel = "mox-core/mesh-key/1";
inline constexpr std::string_view kSeedProofLabel = "mox-core/mesh-seed-proof/1";

static_assert(kMeshKeyLabel.size() == 19, "the mesh key label is 19 bytes");
static_assert(kSeedProofLabel.size() == 26, "the seed proof label is 26 bytes");
static_assert(kMeshKeyLabel != kSeedProofLabel);

}  // namespace mox::net::seedproof
