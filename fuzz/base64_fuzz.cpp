// Base64 as the protocol's `data_b64` fields carry it: only the canonical text
// of some bytes decodes, to those bytes; and any bytes encode to a text that
// decodes back to them.
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "mox/platform/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox;
  namespace base64 = platform::base64;
  const auto text = fuzz::as_text(data, size);

  if (auto bytes = base64::decode(text)) {
    fuzz::check(base64::encode(*bytes) == text, "a decoded text is the canonical encoding");
    fuzz::check(base64::decoded_size(text) == bytes->size(), "decoded_size counts the bytes");
  }

  const std::string encoded = base64::encode(std::span<const std::uint8_t>(data, size));
  fuzz::check(encoded.size() == base64::encoded_size(size), "encoded_size counts the text");
  auto back = base64::decode(encoded);
  fuzz::check(back.has_value(), "an encoding decodes");
  fuzz::check(std::equal(back->begin(), back->end(), data, data + size) && back->size() == size,
              "an encoding decodes to its bytes");
  return 0;
}
