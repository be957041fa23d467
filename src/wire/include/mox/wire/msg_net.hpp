/*
 * Describes the network payloads as plain structs whose record_fields tables tie each JSON key to
 * a member. The record layer uses those tables both to write a payload and to read one back. The
 * wrapper chosen for a key settles what its absence means: required refuses it, defaulted keeps
 * the member's initial value, and optional reads as none.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mox/record/record.hpp"

// Payloads of dialling, the network status and pairing. Address records are
// carried as uninterpreted JSON values.
namespace mox::wire::msg {

struct NetDialReq {
  // Being required, the key must be there even when its value is null, so a forgotten address
  // differs from an explicit null.
  record::json::Value addr;  // required, any value (null included)
  std::optional<std::uint64_t> op_id;

  static constexpr std::string_view record_name = "NetDialReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("addr", &NetDialReq::addr),
                      record::optional("op_id", &NetDialReq::op_id).omit_if_empty()};
  }
};

struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;  // left out when none
  // A reply without this key reads as false, whereas one without conn_id is refused.
  bool applied_now = false;
  record::json::Value remote_addr;  // written as null when none

  static constexpr std::string_view record_name = "NetDialed";
  static constexpr auto record_fields() {
    return std::tuple{record::required("conn_id", &NetDialed::conn_id),
                      record::required("remote_id_hex", &NetDialed::remote_id_hex),
                      record::optional("op_id", &NetDialed::op_id).omit_if_empty(),
                      record::defaulted("applied_now", &NetDialed::applied_now),
                      record::defaulted("remote_addr", &NetDialed::remote_addr)};
  }
};

// Just enabled is required: {"enabled":false} reads as a whole reply with no node id, a null addr
// and a conn_count of 0.
struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;  // left out when none
  record::json::Value addr;                // written as null when none
  std::uint64_t conn_count = 0;

  static constexpr std::string_view record_name = "NetStatusReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("enabled", &NetStatusReply::enabled),
                      record::optional("node_id_hex", &NetStatusReply::node_id_hex).omit_if_empty(),
                      record::defaulted("addr", &NetStatusReply::addr),
                      record::defaulted("conn_count", &NetStatusReply::conn_count)};
  }
};

struct PairJoinReq {
  std::string subnet;
  std::string code;
  // Unlike NetDialReq::addr, a missing key and a null both end as none here, so code testing the
  // optional need not also test for null.
  std::optional<record::json::Value> responder_addr;  // null reads as none

  static constexpr std::string_view record_name = "PairJoinReq";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("subnet", &PairJoinReq::subnet),
        record::required("code", &PairJoinReq::code),
        record::optional("responder_addr", &PairJoinReq::responder_addr).omit_if_empty()};
  }
};

struct PairJoinReply {
  bool ok = false;
  // The underscore is there because class is a C++ keyword. The key is given as its own string in
  // record_fields, so renaming the member leaves the wire form alone.
  std::optional<std::string> class_;              // the key "class"; left out when none
  std::optional<std::uint64_t> retry_after_secs;  // left out when none
  std::string detail;

  static constexpr std::string_view record_name = "PairJoinReply";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("ok", &PairJoinReply::ok),
        record::optional("class", &PairJoinReply::class_).omit_if_empty(),
        record::optional("retry_after_secs", &PairJoinReply::retry_after_secs).omit_if_empty(),
        record::defaulted("detail", &PairJoinReply::detail)};
  }
};

}  // namespace mox::wire::msg
