// The agents' side's readers of texts others write: the tagged sections of a
// note, the endpoint ids that requests name, and public keys from peers. A
// section found is trimmed, holds no closing tag, and is found again when
// written back between its tags; an id is accepted exactly when it is 1 to 64
// id characters, and a refusal names the first fault; a key accepted keeps its
// bytes. The first byte picks the reader; the rest is the text.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "mox/platform/hex.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/proto/endpoint.hpp"
#include "mox/proto/identity.hpp"
#include "mox/proto/note_sections.hpp"

namespace {

using namespace mox;
namespace text = platform::text;
namespace sections = proto::note_sections;

// Takes a section as split_context returned it and holds it against extract_tagged for that one
// tag. An absent section has to be absent both ways, so the first check comes before the early
// return.
void check_section(std::string_view note, std::string_view tag,
                   const std::optional<std::string>& section) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  fuzz::check(section == sections::extract_tagged(note, tag), "a section reads the same alone");
  if (!section) return;
  fuzz::check(note.find(open) != std::string_view::npos, "a section found has its opening tag");
  fuzz::check(text::trim(*section) == *section, "a section is trimmed");
  fuzz::check(section->find(close) == std::string::npos, "a section holds no closing tag");
  // For the tag x and the section a, this reads <x>a</x> and expects a again. It relies on the two
  // checks above: outer blanks would be trimmed away, and an inner closing tag could end the
  // section early.
  auto again = sections::extract_tagged(open + *section + close, tag);
  fuzz::check(again == section, "a section written back between its tags reads the same");
}

void read_note(std::string_view note) {
  const auto [live, project] = sections::split_context(note);
  const bool tagged = sections::extract_tagged(note, "live-context") ||
                      sections::extract_tagged(note, "project-context");
  // Without either section the whole note, trimmed, is live context, so a blank note gives an
  // empty string there.
  if (!tagged) {
    fuzz::check(live == std::string(text::trim(note)) && !project,
                "an untagged note is all live context");
    return;
  }
  // One section is enough to get here, and the other then has to be absent. Text outside the tags
  // of a note with only a project section must therefore not turn up as live context.
  check_section(note, "live-context", live);
  check_section(note, "project-context", project);
}

// Works out the length and the first refused character on its own, then holds the validator's
// verdict against them.
void read_endpoint_id(std::string_view id) {
  using proto::endpoint::IdError;
  const auto valid = proto::endpoint::validate_endpoint_id(id);
  const std::size_t length = text::count_code_points(id);
  std::optional<std::size_t> first_bad;
  std::size_t index = 0;
  std::string reencoded;
  // The decoder moves at by bytes while index counts characters, so first_bad is a character
  // position. A two-byte character ahead of the fault moves at by 2 but index by 1; for "ab:" the
  // fault is at 2.
  for (std::size_t at = 0; at < id.size(); ++index) {
    const char32_t c = text::next_code_point(id, at);
    text::append_utf8(reencoded, c);
    if (!first_bad && !proto::endpoint::is_id_char(c)) first_bad = index;
  }
  if (valid) {
    fuzz::check(!id.empty() && length <= proto::endpoint::kMaxIdChars, "an id has 1 to 64 chars");
    fuzz::check(!first_bad, "an id has only id characters");
    // Writing the decoded characters back gives the same bytes only if decoding lost nothing.
    fuzz::check(text::is_valid_utf8(id) && reencoded == id, "an id is UTF-8");
    fuzz::check(id.find_first_of(":@") == std::string_view::npos, "an id has no delimiter");
    return;
  }
  // From here each kind of refusal is matched with the fault that justifies it. A kind other than
  // the three handled makes the std::get below throw.
  const IdError& error = valid.error();
  fuzz::check(!error.to_string().empty(), "a refusal has a message");
  if (std::holds_alternative<IdError::Empty>(error.kind))
    return fuzz::check(id.empty(), "only the empty id is empty");
  if (const auto* too_long = std::get_if<IdError::TooLong>(&error.kind))
    return fuzz::check(too_long->len == length && length > proto::endpoint::kMaxIdChars,
                       "too long counts the characters");
  const auto& bad = std::get<IdError::BadChar>(error.kind);
  // An id that is both too long and holds a refused character has to be reported as too long, so a
  // bad character may be named only within the limit.
  fuzz::check(length <= proto::endpoint::kMaxIdChars, "the length is judged first");
  // An empty first_bad equals no position, so this also fails when the validator names a fault
  // that the loop did not find.
  fuzz::check(first_bad == bad.pos, "the first refused character is named");
  fuzz::check(!proto::endpoint::is_id_char(bad.ch), "the named character is refused");
}

void read_public_key(const std::uint8_t* data, std::size_t size) {
  namespace identity = proto::identity;
  identity::KeyBytes bytes{};
  // Short input is filled up with zeros and long input is cut, so every size, 0 included, gives a
  // full key to try.
  std::copy_n(data, std::min(size, bytes.size()), bytes.begin());
  auto key = identity::public_key_from_bytes(bytes);
  if (!key) {
    fuzz::check(std::holds_alternative<identity::IdentityError::BadPublicKey>(key.error().kind),
                "a refused key is an invalid key");
    return;
  }
  fuzz::check(identity::pubkey_bytes(*key) == bytes, "a key keeps its bytes");
  fuzz::check(identity::pubkey_hex(*key) == platform::hex::encode(bytes),
              "a key's hex is its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto rest = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      // The comma runs the reader for its checks and then returns 0, whatever the reader found.
      return read_note(rest), 0;
    case 1:
      return read_endpoint_id(rest), 0;
    default:
      return read_public_key(data + 1, size - 1), 0;
  }
}
