#include "record_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "mox/record/json.hpp"
#include "mox/store/atomic.hpp"

namespace mox::store::record_file {

namespace {

using Json = record::json::Value;

// Walks the text's events, keeping the path of each open container, and
// stops at the first known key that an object repeats.
class RepeatFinder {
 public:
  explicit RepeatFinder(const KeysAt& keys_at) : keys_at_(keys_at) {}

  bool found() const { return found_; }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool string(Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }

  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool key(Json::string_t& key) {
    Frame& frame = frames_.back();
    frame.pending_key = key;
    const bool known = std::find(frame.known.begin(), frame.known.end(), key) != frame.known.end();
    if (known && !frame.seen.insert(key).second) {
      found_ = true;
      return false;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    bool is_object = false;
    std::size_t next_index = 0;
    std::string pending_key;
    std::vector<std::string_view> known;
    std::unordered_set<std::string> seen;
  };

  bool scalar() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().next_index;
    return true;
  }

  bool open(bool is_object) {
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      if (parent.is_object)
        path_.emplace_back(parent.pending_key);
      else
        path_.emplace_back(parent.next_index++);
    }
    Frame frame;
    frame.is_object = is_object;
    if (is_object) frame.known = keys_at_(path_);
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    frames_.pop_back();
    if (!frames_.empty()) path_.pop_back();
    return true;
  }

  const KeysAt& keys_at_;
  std::vector<Frame> frames_;
  Path path_;
  bool found_ = false;
};

}  // namespace

bool repeats_known_key(std::string_view text, const KeysAt& keys_at) {
  RepeatFinder finder(keys_at);
  // The strict reader has accepted the text already; a failure here only ends the search.
  Json::sax_parse(text.begin(), text.end(), &finder);
  return finder.found();
}

platform::IoResult<> make_private_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return {};
  if (const fs::path above = parent.parent_path(); !above.empty()) {
    fs::create_directories(above, ec);
    if (ec) return std::unexpected(platform::IoError::from_errno(ec.value()));
  }
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(platform::IoError::last_os_error());
  if (!fs::is_directory(parent, ec)) return std::unexpected(platform::IoError::from_errno(ENOTDIR));
  return {};
}

platform::IoResult<> write_private(const fs::path& path, std::string_view bytes) {
  if (auto made = make_private_parent(path); !made) return made;
  return atomic::write_secret_atomic(path, bytes);
}

}  // namespace mox::store::record_file
