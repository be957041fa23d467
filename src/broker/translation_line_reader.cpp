#include "translation_line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace mox::broker::translation {
namespace {

// A buffer that served a line longer than this is given back once it is done.
constexpr std::size_t kKeptAfterwards = 64 * 1024;

}  // namespace

std::optional<LineReader::Item> LineReader::next() {
  if (kept_given_) forget_kept();
  while (!rest_.empty()) {
    const auto* end = static_cast<const char*>(std::memchr(rest_.data(), '\n', rest_.size()));
    const std::size_t length = end ? static_cast<std::size_t>(end - rest_.data()) : rest_.size();
    const std::string_view part = rest_.substr(0, length);
    rest_.remove_prefix(end ? length + 1 : length);
    looked_at_ += end ? length + 1 : length;
    if (skipping_) {
      skipping_ = end == nullptr;
      continue;
    }
    if (part.size() > max_line_ - kept_.size()) {
      shown_.assign(kept_.data(), std::min(kept_.size(), kShown));
      // Up to the byte that passed the bound, whatever pieces it came in.
      shown_.append(part.substr(0, std::min(kShown, max_line_ + 1) - shown_.size()));
      std::vector<char>().swap(kept_);
      skipping_ = end == nullptr;
      return TooLong{shown_};
    }
    if (!end) {
      keep(part);
      continue;
    }
    std::string_view line = part;
    if (!kept_.empty()) {
      keep(part);
      line = std::string_view(kept_.data(), kept_.size());
      kept_given_ = true;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return Line{line};
  }
  return std::nullopt;
}

std::optional<std::string_view> LineReader::last_line() {
  if (kept_given_) forget_kept();
  if (skipping_ || kept_.empty()) return std::nullopt;
  return std::string_view(kept_.data(), kept_.size());
}

void LineReader::keep(std::string_view bytes) {
  const std::size_t needed = kept_.size() + bytes.size();
  // Grown in steps as a string grows, but never past the bound.
  if (needed > kept_.capacity())
    kept_.reserve(std::min(max_line_, std::max(needed, 2 * kept_.capacity())));
  kept_.insert(kept_.end(), bytes.begin(), bytes.end());
  most_kept_ = std::max(most_kept_, kept_.capacity());
}

void LineReader::forget_kept() {
  kept_given_ = false;
  if (kept_.capacity() > kKeptAfterwards)
    std::vector<char>().swap(kept_);
  else
    kept_.clear();
}

}  // namespace mox::broker::translation
