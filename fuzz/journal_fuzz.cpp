// The effect journal's reader, over a file a crash may have cut anywhere: a
// key reads exactly when both tokens are plain unsigned 64-bit decimals; a
// journal reads unless it is not UTF-8, no key is both done and pending, every
// whole "DONE" line counts, and the sets written back as a journal read the
// same. The first byte picks the reader; the rest is the text.
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mox/journal/effect_journal.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/platform/utf8.hpp"

namespace {

using namespace mox;
using journal::EffectKey;
using journal::JournalSets;

// The decimal as std::from_chars reads it, after one optional '+'.
std::optional<std::uint64_t> plain_decimal(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  std::uint64_t value = 0;
  const char* end = token.data() + token.size();
  auto [at, error] = std::from_chars(token.data(), end, value);
  if (token.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

void read_key(std::string_view text) {
  const auto blank = text.find(' ');
  const auto first = text.substr(0, blank);
  const auto second =
      blank == std::string_view::npos ? std::optional<std::string_view>() : text.substr(blank + 1);
  const auto key = journal::parse_key(first, second);
  const auto scope = plain_decimal(first);
  const auto op_id = second ? plain_decimal(*second) : std::nullopt;
  fuzz::check(key.has_value() == (scope && op_id), "a key reads exactly when both are decimals");
  if (key) fuzz::check(key->scope == *scope && key->op_id == *op_id, "a key has their values");
}

std::optional<JournalSets> replay_text(std::string_view text, bool& failed) {
  platform::UniqueFd file(::memfd_create("journal", MFD_CLOEXEC));
  fuzz::check(static_cast<bool>(file), "a memory file opens");
  fuzz::check(::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()),
              "a memory file takes the text");
  auto sets = journal::replay("/proc/self/fd/" + std::to_string(file.get()));
  failed = !sets.has_value();
  if (!sets) return std::nullopt;
  return std::move(*sets);
}

std::string journal_of(const JournalSets& sets) {
  std::string text;
  for (const auto& key : sets.pending)
    text += "PENDING " + std::to_string(key.scope) + " " + std::to_string(key.op_id) + "\n";
  for (const auto& key : sets.done)
    text += "DONE " + std::to_string(key.scope) + " " + std::to_string(key.op_id) + "\n";
  return text;
}

// A line "DONE A B" with nothing else; its key.
std::optional<EffectKey> whole_done_line(std::string_view line) {
  if (!line.starts_with("DONE ")) return std::nullopt;
  line.remove_prefix(5);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto scope = line.substr(0, blank);
  const auto op_id = line.substr(blank + 1);
  if (scope.starts_with('+') || op_id.starts_with('+')) return std::nullopt;
  auto a = plain_decimal(scope);
  auto b = plain_decimal(op_id);
  if (!a || !b) return std::nullopt;
  return EffectKey{*a, *b};
}

void read_journal(std::string_view text) {
  bool failed = false;
  const auto sets = replay_text(text, failed);
  fuzz::check(failed == !platform::text::is_valid_utf8(text), "only a text not UTF-8 fails");
  if (!sets) return;
  for (const auto& key : sets->done)
    fuzz::check(!sets->pending.contains(key), "no key is both done and pending");
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    if (auto key = whole_done_line(rest.substr(0, end))) {
      fuzz::check(sets->done.contains(*key), "every whole DONE line counts");
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  bool again_failed = false;
  const auto again = replay_text(journal_of(*sets), again_failed);
  fuzz::check(again && again->done == sets->done && again->pending == sets->pending,
              "the sets written as a journal read the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    read_key(text);
  else
    read_journal(text);
  return 0;
}
