#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A stream of 12-byte records "[%010d]", record n at offset 12n, so that a
// reader can check every byte it gets at its offset, and find its place
// again after a gap from the first whole record behind it.
namespace mox::testkit::records {

inline constexpr std::size_t kRecordBytes = 12;

// Records [record, record + count) into `out`, digits set by hand: a child
// that streams tens of MB/s, and a reader that checks them, must not spend
// their time formatting.
inline void put_records(std::uint64_t record, std::size_t count, std::string& out) {
  out.resize(count * kRecordBytes);
  char* at = out.data();
  for (std::size_t i = 0; i < count; ++i, at += kRecordBytes) {
    at[0] = '[';
    std::uint64_t n = record + i;
    for (std::size_t digit = kRecordBytes - 2; digit >= 1; --digit, n /= 10)
      at[digit] = static_cast<char>('0' + n % 10);
    at[kRecordBytes - 1] = ']';
  }
}

// The path of the program that writes the stream (record_child_main.cpp).
std::string child_path();

// The bytes [from, from + count) of the stream.
inline std::string bytes(std::uint64_t from, std::size_t count) {
  const std::size_t skip = static_cast<std::size_t>(from % kRecordBytes);
  std::string out;
  put_records(from / kRecordBytes, (skip + count + kRecordBytes - 1) / kRecordBytes, out);
  return out.substr(skip, count);
}

// Where `piece` starts in the stream, from its first whole record; none when
// it holds no whole record.
std::optional<std::uint64_t> offset_of(std::string_view piece);

// What one subscriber got of a session whose child wrote the first
// `record_bytes` bytes of the stream and then any text (the tail). Each
// output is checked against the stream at its offset: known from the one
// before while seqs follow one another, and found again after a gap.
class Received {
 public:
  explicit Received(std::uint64_t record_bytes) : record_bytes_(record_bytes) {}

  void take(std::uint64_t seq, std::string_view bytes);

  std::size_t outputs() const { return outputs_; }
  std::optional<std::uint64_t> first_seq() const { return first_seq_; }
  std::optional<std::uint64_t> last_seq() const { return last_seq_; }
  // Where the seqs jumped, as (the seq before, the seq after).
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& gaps() const { return gaps_; }
  // Bytes of the stream received, and the offset after the last of them.
  std::uint64_t record_bytes_received() const { return received_; }
  std::uint64_t records_end() const { return next_offset_.value_or(0); }
  // What came past the records, in the order it came.
  const std::string& tail() const { return tail_; }
  // Repeats, seqs out of order, bytes not at their offset; empty when sound.
  const std::vector<std::string>& faults() const { return faults_; }
  // The faults and the gaps, for a failure's message.
  std::string summary() const;

 private:
  void fault(std::string text);
  void check_at(std::uint64_t offset, std::string_view bytes, std::uint64_t seq);

  std::uint64_t record_bytes_;
  std::size_t outputs_ = 0;
  std::optional<std::uint64_t> first_seq_;
  std::optional<std::uint64_t> last_seq_;
  // The offset of the next byte, while it is known.
  std::optional<std::uint64_t> next_offset_;
  std::uint64_t received_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps_;
  std::string tail_;
  std::vector<std::string> faults_;
};

}  // namespace mox::testkit::records
