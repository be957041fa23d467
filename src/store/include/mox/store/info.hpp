#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "mox/platform/io_error.hpp"
#include "mox/record/record.hpp"

// The status record "info.json" of a perch: written whole by its host, read
// without a lock, and updated one field at a time under ".info.lock".
namespace mox::store::info {

// The pid as a number or, as some writers leave it, as text.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;
  friend bool operator==(const PidValue&, const PidValue&) = default;
};

}  // namespace mox::store::info

namespace mox::record {

// Untagged: a u32 number first, then any string.
template <>
struct Codec<store::info::PidValue> {
  static constexpr std::string_view expected() { return "PidValue"; }

  template <class Node>
  [[nodiscard]] static Result<store::info::PidValue> read(const Node& node) {
    if (node.kind() == NodeKind::Integer) {
      if (auto n = node.as_u64(); n && *n <= UINT32_MAX) {
        return store::info::PidValue{static_cast<std::uint32_t>(*n)};
      }
    } else if (node.kind() == NodeKind::String) {
      return store::info::PidValue{std::string(node.string_value())};
    }
    return fail("data did not match any variant of untagged enum PidValue");
  }

  static json::Value write(const store::info::PidValue& pid) {
    return std::visit([](const auto& v) { return json::Value(v); }, pid.value);
  }
};

}  // namespace mox::record

namespace mox::store::info {

struct PsycheHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;

  static constexpr std::string_view record_name = "PsycheHostError";
  static constexpr auto record_fields() {
    return std::tuple{record::required("reason", &PsycheHostError::reason),
                      record::required("ts", &PsycheHostError::ts),
                      record::required("attempts", &PsycheHostError::attempts)};
  }
  friend bool operator==(const PsycheHostError&, const PsycheHostError&) = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  // A fresh record: the five always-written fields, the pid as a number.
  static InfoJson create(std::string id, std::string started, std::uint32_t pid,
                         std::string session_id, std::string state);

  static constexpr std::string_view record_name = "InfoJson";
  static constexpr auto record_fields() {
    using record::optional;
    using record::required;
    return std::tuple{
        required("id", &InfoJson::id),
        required("started", &InfoJson::started),
        required("pid", &InfoJson::pid),
        required("session_id", &InfoJson::session_id),
        required("state", &InfoJson::state),
        optional("parent_pid", &InfoJson::parent_pid).omit_if_empty(),
        optional("cwd", &InfoJson::cwd).omit_if_empty(),
        optional("status", &InfoJson::status).omit_if_empty(),
        optional("last_active_ms", &InfoJson::last_active_ms).omit_if_empty(),
        optional("driven_by", &InfoJson::driven_by).omit_if_empty(),
        optional("viewer_count", &InfoJson::viewer_count).omit_if_empty(),
        optional("rest_state", &InfoJson::rest_state).omit_if_empty(),
        optional("dormant_since_ms", &InfoJson::dormant_since_ms).omit_if_empty(),
        optional("auto_suspend_after_ms", &InfoJson::auto_suspend_after_ms).omit_if_empty(),
        optional("resources", &InfoJson::resources).omit_if_empty(),
        optional("home_subnet", &InfoJson::home_subnet).omit_if_empty(),
        optional("adapter", &InfoJson::adapter).omit_if_empty(),
        optional("psyche_host_error", &InfoJson::psyche_host_error).omit_if_empty(),
        optional("controllable", &InfoJson::controllable).omit_if_empty(),
        optional("input_backpressure", &InfoJson::input_backpressure).omit_if_empty(),
    };
  }
  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// Compact JSON on one line, no line break at the end.
std::string to_text(const InfoJson& info);
// The record of a text, or the reader's message.
[[nodiscard]] record::Result<InfoJson> from_text(std::string_view text);

// Replaces FOLDER/info.json atomically; takes no lock and creates no folder.
[[nodiscard]] platform::IoResult<> write_info(const std::filesystem::path& folder,
                                              const InfoJson& info);
// None when the record cannot be read and parsed in 5 attempts.
std::optional<InfoJson> read_info(const std::filesystem::path& folder);

// Read, change and write the record under an exclusive lock on
// FOLDER/.info.lock. A missing or unreadable record is the not-found error
// "info.json absent or unreadable", and nothing is written.
[[nodiscard]] platform::IoResult<> update_info(const std::filesystem::path& folder,
                                               const std::function<void(InfoJson&)>& change);

[[nodiscard]] platform::IoResult<> set_status(const std::filesystem::path& folder,
                                              std::string status);
[[nodiscard]] platform::IoResult<> set_driven_by(const std::filesystem::path& folder,
                                                 std::optional<std::string> driven_by);
// The dormancy start is removed when none is given.
[[nodiscard]] platform::IoResult<> set_rest_state(const std::filesystem::path& folder,
                                                  std::string rest_state,
                                                  std::optional<std::uint64_t> dormant_since_ms);
[[nodiscard]] platform::IoResult<> set_last_active(const std::filesystem::path& folder,
                                                   std::uint64_t ms);
// 0 removes the key.
[[nodiscard]] platform::IoResult<> set_viewer_count(const std::filesystem::path& folder,
                                                    std::uint32_t count);
// false removes the key.
[[nodiscard]] platform::IoResult<> set_input_backpressure(const std::filesystem::path& folder,
                                                          bool dropped);

}  // namespace mox::store::info
