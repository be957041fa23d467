#pragma once

// libsodium, which the identity keys and the pairing's SPAKE2 compute with.
namespace mox::proto::sodium {

// Readies the library once for the process, before any other call into it;
// a library that cannot start is fatal.
void ensure_ready();

}  // namespace mox::proto::sodium
