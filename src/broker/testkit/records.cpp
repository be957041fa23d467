/*
 * Checks what a subscriber received against a stream in which each byte follows from its offset.
 * Received::take first judges the seq, then settles the piece's offset, carried on from the piece
 * before or found by offset_of, and check_at compares the bytes and moves the offset on. Faults
 * are collected rather than thrown, so one run can show several, and summary joins them with the
 * gaps.
 */
#include "mox/testkit/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace mox::programs {
// The path of record_child in this build.
extern const char* const record_child;
}  // namespace mox::programs

namespace mox::testkit::records {

namespace {

// The most faults kept: a stream that goes wrong once usually goes on wrong.
constexpr std::size_t kFaultsKept = 8;

}  // namespace

std::string child_path() { return programs::record_child; }

// Finds the first whole record and steps back by the bytes before it: in "1][0000000002]" the
// record starts at 2, so the piece starts at 2 * 12 - 2 = 22.
std::optional<std::uint64_t> offset_of(std::string_view piece) {
  for (std::size_t at = piece.find('['); at != std::string_view::npos;
       at = piece.find('[', at + 1)) {
    // Any later bracket is nearer the end still, so the search can stop here.
    if (piece.size() - at < kRecordBytes) return std::nullopt;
    const std::string_view digits = piece.substr(at + 1, kRecordBytes - 2);
    if (piece[at + kRecordBytes - 1] != ']' || !std::ranges::all_of(digits, [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      continue;
    const std::uint64_t record = std::stoull(std::string(digits));
    // More bytes precede the record than the stream has before it, as in "abc[0000000000]"; the
    // subtraction below would wrap around.
    if (record * kRecordBytes < at) return std::nullopt;
    return record * kRecordBytes - at;
  }
  return std::nullopt;
}

void Received::fault(std::string text) {
  if (faults_.size() < kFaultsKept) faults_.push_back(std::move(text));
}

void Received::take(std::uint64_t seq, std::string_view piece) {
  ++outputs_;
  // A repeat or a step back counts as an output but changes neither the last seq nor the offset,
  // so the next piece in order is still checked.
  if (last_seq_ && seq <= *last_seq_) {
    fault(fmt::format("seq {} after seq {}", seq, *last_seq_));
    return;
  }
  // A first seq other than 0 is a jump as well, since its offset is unknown, but with no seq
  // before it no gap is recorded.
  const bool jumped = last_seq_ ? seq != *last_seq_ + 1 : seq != 0;
  if (last_seq_ && jumped) gaps_.emplace_back(*last_seq_, seq);
  if (!first_seq_) first_seq_ = seq;
  last_seq_ = seq;
  if (!next_offset_ && !jumped && seq == 0) next_offset_ = 0;
  if (jumped || !next_offset_) {
    // The place is found again from the piece itself; a piece with no whole
    // record lies past the records, where nothing is checked but the order.
    const std::optional<std::uint64_t> found = offset_of(piece);
    if (!found) {
      if (next_offset_ && *next_offset_ < record_bytes_ && !jumped)
        fault(fmt::format("seq {}: no record where offset {} was due", seq, *next_offset_));
      next_offset_.reset();
      tail_.append(piece);
      return;
    }
    if (next_offset_ && *found <= *next_offset_)
      fault(fmt::format("seq {} after a gap starts at offset {}, not past {}", seq, *found,
                        *next_offset_));
    next_offset_ = *found;
  }
  check_at(*next_offset_, piece, seq);
}

void Received::check_at(std::uint64_t offset, std::string_view piece, std::uint64_t seq) {
  // Splits a piece that crosses the end of the records: with 24 record bytes, 10 bytes at offset
  // 20 give 4 to compare and 6 for the tail.
  const std::size_t in_records = static_cast<std::size_t>(
      std::min<std::uint64_t>(piece.size(), offset < record_bytes_ ? record_bytes_ - offset : 0));
  if (in_records > 0) {
    if (piece.substr(0, in_records) != bytes(offset, in_records))
      fault(fmt::format("seq {}: the bytes at offset {} are not the stream's", seq, offset));
    received_ += in_records;
  }
  tail_.append(piece.substr(in_records));
  // Moves on by the whole piece, tail included, so pieces that follow in order past the records go
  // straight to the tail.
  next_offset_ = offset + piece.size();
}

std::string Received::summary() const {
  std::string text = fmt::format("{} outputs, seqs {}-{}, {} record bytes", outputs_,
                                 first_seq_.value_or(0), last_seq_.value_or(0), received_);
  for (const auto& [before, after] : gaps_) text += fmt::format("; gap {} -> {}", before, after);
  for (const auto& each : faults_) text += "; fault: " + each;
  return text;
}

}  // namespace mox::testkit::records
