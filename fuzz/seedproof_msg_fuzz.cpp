// The seed proof's messages as a peer sends them: a message that decodes is
// exactly the encoding of what it decoded to, so no byte of it is ignored or
// read twice; and an offer made of any names encodes to a message that
// decodes back to it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "mox/platform/utf8.hpp"
#include "seedproof.hpp"

namespace {

using namespace mox;
using net::seedproof::SeedProofMsg;

// The input cut at its zero bytes into names, those not UTF-8 dropped.
SeedProofMsg::Offer offer_of(std::span<const std::uint8_t> bytes) {
  SeedProofMsg::Offer offer;
  for (std::size_t i = 0; i < offer.nonce.size() && i < bytes.size(); ++i)
    offer.nonce[i] = bytes[i];
  std::string name;
  for (std::uint8_t byte : bytes) {
    if (byte != 0) {
      name += static_cast<char>(byte);
      continue;
    }
    if (platform::text::is_valid_utf8(name)) offer.names.push_back(name);
    name.clear();
  }
  return offer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  if (auto decoded = SeedProofMsg::decode(message)) {
    const auto encoded = decoded->encode();
    fuzz::check(std::equal(encoded.begin(), encoded.end(), message.begin(), message.end()),
                "a message is the encoding of what it decodes to");
    if (const auto* proofs = std::get_if<SeedProofMsg::Proofs>(&decoded->body))
      fuzz::check(proofs->entries.size() <= net::seedproof::kMaxProofEntries,
                  "at most two proof entries");
  }
  const SeedProofMsg offer{offer_of(message)};
  const auto back = SeedProofMsg::decode(offer.encode());
  fuzz::check(back.has_value() && *back == offer, "an offer encoded decodes back to it");
  return 0;
}
