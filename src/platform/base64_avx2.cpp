#include "base64_avx2.hpp"

#include <immintrin.h>

// The block steps follow Muła and Lemire's vector base64 ("Faster Base64
// Encoding and Decoding Using AVX2 Instructions"), compiled for AVX2 alone and
// called only where the processor has it.
#define MOX_AVX2 __attribute__((target("avx2")))

namespace mox::platform::base64::avx2 {
namespace {

// 12 bytes in each 128-bit lane, at bytes 4-15 of the low lane and 0-11 of the
// high one, spread into four 6-bit indices per 3 bytes.
MOX_AVX2 __m256i split_into_indices(__m256i input) {
  const __m256i in = _mm256_shuffle_epi8(
      input, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                             14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Indices 0-63 to the symbols of the standard alphabet.
MOX_AVX2 __m256i indices_to_symbols(__m256i indices) {
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i pick = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
  pick = _mm256_sub_epi8(pick, _mm256_cmpgt_epi8(indices, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, pick));
}

// Four 6-bit values per 32-bit group back to 3 bytes, packed into the low 24 bytes.
MOX_AVX2 __m256i join_indices(__m256i values) {
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i bytes = _mm256_shuffle_epi8(
      groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                               2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
}

MOX_AVX2 std::size_t encode_avx2(const std::uint8_t* in, std::size_t size, char* out) {
  std::size_t done = 0;
  if (size < 32) return 0;
  // The first load starts at the input itself and is moved up by 4 bytes;
  // every later one starts 4 bytes before the block, inside the input.
  __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  block = _mm256_permutevar8x32_epi32(block, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  for (;;) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        indices_to_symbols(split_into_indices(block)));
    done += 24;
    out += 32;
    if (size - done < 28) return done;
    block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4));
  }
}

MOX_AVX2 std::size_t decode_avx2(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  std::size_t done = 0;
  for (; size - done >= 32; done += 32, out += 24) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(block, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(block, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    // A byte outside the alphabet has a bit set in both.
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(block, mask_2f);
    block = _mm256_add_epi8(block,
                            _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles)));
    const __m256i bytes = join_indices(block);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

}  // namespace

bool usable() {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2;
}

std::size_t encode_blocks(const std::uint8_t* in, std::size_t size, char* out) {
  return usable() ? encode_avx2(in, size, out) : 0;
}

std::size_t decode_blocks(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  return usable() ? decode_avx2(in, size, out) : 0;
}

}  // namespace mox::platform::base64::avx2
