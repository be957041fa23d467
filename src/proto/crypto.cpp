/*
 * Wraps OpenSSL's SHA-256, HMAC and HKDF, a constant-time comparison and the system's random
 * source for callers that pass byte spans. Failures in hashing, key derivation or random
 * generation end the process through platform::fatal, so callers have no error to handle.
 * hkdf_sha256 uses hmac_sha256 for its first step and OpenSSL's HKDF for the second.
 */
#include "mox/proto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>

#include "mox/platform/fatal.hpp"
#include "mox/platform/os_random.hpp"

namespace mox::proto::crypto {

namespace {

// A library that cannot compute what it always can is a broken invariant.
[[noreturn]] void openssl_failed(const char* what) {
  char text[256] = {};
  // ERR_get_error takes the oldest entry off this thread's error queue.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  platform::fatal(std::string("OpenSSL ") + what + " failed: " + text);
}

// OSSL_PARAM constructors take non-const pointers even for inputs; the derivation only reads these
// bytes.
void* as_param(std::span<const std::uint8_t> bytes) {
  return const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    openssl_failed("SHA-256");
  return digest;
}

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
  // The extract step by hand: OpenSSL's HKDF refuses empty keying material,
  // which RFC 5869 allows and a subnet record may hold.
  const Digest no_salt{};
  // The extract step turns keying material of whatever length, even none, into a 32-byte key, so
  // the expand step below never sees an empty one.
  const Digest prk = hmac_sha256(no_salt, ikm);
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) openssl_failed("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) openssl_failed("HKDF context");
  char digest[] = "SHA256";
  // Extraction is already done; the default mode would extract a second time and give different
  // output.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The array stores pointers to digest, mode, prk and info, so all of them must stay alive until
  // the derivation returns.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, as_param(prk), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, as_param(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // HKDF yields at most 255 blocks, here 255 * 32 = 8160 bytes; asking for more makes this call
  // fail and ends the process.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) openssl_failed("HKDF");
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest out{};
  std::size_t written = 0;
  // Returns a null pointer on failure; the length test also makes sure that the whole digest was
  // filled.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(),
                 data.size(), out.data(), out.size(), &written) ||
      written != out.size())
    openssl_failed("HMAC-SHA-256");
  return out;
}

// Differing lengths return at once, so timing can reveal the length. For equal lengths, the time
// does not depend on where the contents differ.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  // There is no fallback source.
  if (auto filled = platform::os_random::fill(out); !filled)
    platform::fatal("Error: " + filled.error().message);
}

}  // namespace mox::proto::crypto
