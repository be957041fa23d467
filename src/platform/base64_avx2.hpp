#pragma once

#include <cstddef>
#include <cstdint>

// The whole blocks of base64 with the processor's 256-bit vector
// instructions, where it has them; the caller does the rest and every check
// of padding. Neither function reads or writes outside the spans it is given.
namespace mox::platform::base64::avx2 {

// Whether this processor runs the functions below.
bool usable();

// Encodes 24-byte blocks into 32 symbols each, while 32 bytes remain to be
// read; gives the bytes encoded (a multiple of 24).
std::size_t encode_blocks(const std::uint8_t* in, std::size_t size, char* out);

// Decodes 32-symbol blocks into 24 bytes each, stopping before the first
// block that holds anything but the 64 symbols ("=" included); gives the
// symbols decoded (a multiple of 32).
std::size_t decode_blocks(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

}  // namespace mox::platform::base64::avx2
