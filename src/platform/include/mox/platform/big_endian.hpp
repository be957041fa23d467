#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Numbers in network byte order, as every binary message and frame length of
// the system writes them, and the one cursor that reads them back.
namespace mox::platform::big_endian {

// Appends the `width` low bytes of `value`, most significant first, to a byte
// vector or a string.
template <class Out>
void put(Out& out, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<typename Out::value_type>(value >> shift));
}

template <class Out>
void put_u32(Out& out, std::uint32_t value) {
  put(out, value, 4);
}

template <class Out>
void put_u64(Out& out, std::uint64_t value) {
  put(out, value, 8);
}

// A 4-byte length, then the bytes: how a field whose length varies is written.
void put_lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void put_lp(std::vector<std::uint8_t>& out, std::string_view text);

// The number that `bytes` (at most eight of them) write, most significant first.
std::uint64_t read(std::span<const std::uint8_t> bytes);

// A cursor over one body. Every read fails, leaving the position, when the
// body holds too few bytes for it (or, for text, no valid UTF-8). A copy keeps
// the position, so a caller can go back to where it stood.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}

  std::optional<std::span<const std::uint8_t>> take(std::size_t n);
  std::optional<std::uint8_t> byte();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  // A 4-byte length, then that many bytes.
  std::optional<std::span<const std::uint8_t>> field();
  // A field of valid UTF-8.
  std::optional<std::string> text();

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return body_.size() - position_; }
  bool at_end() const { return position_ == body_.size(); }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t position_ = 0;
};

}  // namespace mox::platform::big_endian
