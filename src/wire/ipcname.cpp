/*
 * Derives the daemon's four pipe names from the path of a home folder, so that processes given the
 * same home arrive at the same names. hash_input reduces the path to bytes: the prefix form with
 * its fields, the components without their separators, then a number mixed from the component
 * lengths. suffix_for_home hashes those bytes to 16 hexadecimal digits, which each name function
 * puts after its own word. Only the text is used: no folder is looked up, and letter case counts
 * except in a drive letter.
 */
#include "mox/wire/ipcname.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include "mox/platform/siphash.hpp"

namespace mox::wire::ipcname {

namespace {

// Numbers of the recognised path prefix forms; they are part of the hashed bytes.
enum PrefixForm : std::uint64_t {
  // Changing a number changes the pipe names of homes with that prefix, so a client and a daemon
  // built with different numbers would not meet.
  kVerbatim = 0,
  kVerbatimUnc = 1,
  kVerbatimDisk = 2,
  kDevice = 3,
  kUnc = 4,
  kDisk = 5,
};

// How many leading bytes are looked at, with '/' read as '\', to recognise a prefix.
constexpr std::size_t kPrefixWindow = 8;

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_verbatim_separator(char c) { return c == '\\'; }

void put_u64(std::string& out, std::uint64_t value) {
  // Lowest byte first whatever the machine's byte order: 5 becomes 05 followed by seven zero
  // bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_field(std::string& out, std::string_view field) {
  // The length in front keeps neighbouring fields apart: "ab", "c" and "a", "bc" would otherwise
  // give the same bytes.
  put_u64(out, field.size());
  out += field;
}

// The text up to the next separator, and what follows that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (verbatim ? is_verbatim_separator(path[i]) : is_separator(path[i]))
      return {path.substr(0, i), path.substr(i + 1)};
  }
  // Without a separator the whole text is the component and nothing follows, the same result as
  // for a text that ends in its only separator.
  return {path, {}};
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "X:" at the start, giving the upper-cased letter.
std::optional<char> drive_letter(std::string_view path) {
  if (path.size() < 2 || !is_ascii_letter(path[0]) || path[1] != ':') return std::nullopt;
  return (path[0] >= 'a') ? static_cast<char>(path[0] - 'a' + 'A') : path[0];
}

// "X:" followed by the end or a verbatim separator.
std::optional<char> exact_drive_letter(std::string_view path) {
  // "C:" and "C:\x" pass; "C:x" does not, and take_prefix then treats it as a plain verbatim name.
  if (path.size() > 2 && !is_verbatim_separator(path[2])) return std::nullopt;
  return drive_letter(path);
}

// `length` counts the bytes of the original path that the prefix covers; `verbatim` tells
// hash_input to split at backslashes only and to keep "." parts.
struct Prefix {
  std::size_t length;
  bool verbatim;
};

// Recognises a Windows path prefix, appending its number and fields to `out`.
std::optional<Prefix> take_prefix(std::string_view path, std::string& out) {
  std::string window(path.substr(0, kPrefixWindow));
  for (char& c : window)
    if (c == '/') c = '\\';
  const auto window_has = [&](std::size_t at, std::string_view text) {
    // The clamp matters for short paths: substr throws when its start lies past the end, whereas
    // an empty rest simply does not match.
    return std::string_view(window).substr(std::min(at, window.size())).starts_with(text);
  };

  // Without two leading separators only a drive can be a prefix. "/home/x" has none, and `out`
  // stays untouched, as on every empty return here.
  if (!window_has(0, "\\\\")) {
    const auto letter = drive_letter(path);
    if (!letter) return std::nullopt;
    put_u64(out, kDisk);
    out += *letter;
    return Prefix{2, false};
  }

  // Verbatim forms keep their meaning only when spelled with backslashes.
  if (window_has(2, "?\\") && path.substr(0, 4).find('/') == std::string_view::npos) {
    if (window_has(4, "UNC\\")) {
      const auto [server, after_server] = next_component(path.substr(8), true);
      const auto share = next_component(after_server, true).first;
      put_u64(out, kVerbatimUnc);
      put_field(out, server);
      put_field(out, share);
      // For "\\?\UNC\srv\pub\x" this is 8 + 3 + 1 + 3 = 15, leaving "\x". Without a share, its
      // separator is not counted either.
      return Prefix{8 + server.size() + (share.empty() ? 0 : 1 + share.size()), true};
    }
    const std::string_view rest = path.substr(4);
    if (const auto letter = exact_drive_letter(rest)) {
      put_u64(out, kVerbatimDisk);
      out += *letter;
      return Prefix{6, true};
    }
    const auto name = next_component(rest, true).first;
    put_u64(out, kVerbatim);
    put_field(out, name);
    return Prefix{4 + name.size(), true};
  }

  if (window_has(2, ".\\")) {
    const auto name = next_component(path.substr(4), false).first;
    put_u64(out, kDevice);
    put_field(out, name);
    return Prefix{4 + name.size(), false};
  }

  const auto [server, after_server] = next_component(path.substr(2), false);
  const auto share = next_component(after_server, false).first;
  // Checked before anything is appended, so a path such as "\\srv" is hashed as ordinary
  // components.
  if (server.empty() || share.empty()) return std::nullopt;
  put_u64(out, kUnc);
  put_field(out, server);
  put_field(out, share);
  return Prefix{2 + server.size() + 1 + share.size(), false};
}

}  // namespace

std::string hash_input(std::string_view home) {
  std::string out;
  const Prefix prefix = take_prefix(home, out).value_or(Prefix{0, false});
  const std::string_view rest = home.substr(prefix.length);
  const auto separator = prefix.verbatim ? is_verbatim_separator : is_separator;

  std::uint64_t lengths = 0;
  const auto emit = [&](std::size_t from, std::size_t to) {
    if (to <= from) return;
    out += rest.substr(from, to - from);
    // Tells apart paths whose joined components are equal: "ab/c" and "a/bc" both add "abc", but
    // end with 0x6000000000000000 and 0x9000000000000000 here.
    lengths = std::rotr(lengths + (to - from), 2);
  };

  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!separator(rest[i])) continue;
    emit(start, i);
    start = i + 1;
    // A "." right after a separator names the same folder and is skipped.
    const std::string_view tail = rest.substr(start);
    // "/a/./b" thus gives the same bytes as "/a/b". A "." at the very start, a ".." and a name
    // like ".b" are kept.
    if (!prefix.verbatim &&
        (tail == "." || (tail.size() >= 2 && tail[0] == '.' && is_separator(tail[1]))))
      start += 1;
  }
  // The last component has no separator after it, so the loop has not emitted it.
  emit(start, rest.size());
  put_u64(out, lengths);
  return out;
}

std::string suffix_for_home(std::string_view home) {
  const std::string input = hash_input(home);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  // Padding with zeros keeps the suffix at 16 digits for small hash values too.
  return fmt::format("{:016x}", platform::siphash::siphash13(0, 0, bytes));
}

std::string seed_pipe_name(std::string_view home) {
  return fmt::format("mox-daemon-seed-{}.sock", suffix_for_home(home));
}
std::string drive_pipe_name(std::string_view home) {
  return fmt::format("mox-daemon-drive-{}.sock", suffix_for_home(home));
}
std::string broker_pipe_name(std::string_view home) {
  return fmt::format("mox-daemon-broker-{}.sock", suffix_for_home(home));
}
std::string tunnel_pipe_name(std::string_view home) {
  return fmt::format("mox-daemon-tunnel-{}.sock", suffix_for_home(home));
}

}  // namespace mox::wire::ipcname
