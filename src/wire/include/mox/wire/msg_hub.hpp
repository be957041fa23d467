#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "mox/record/record.hpp"

// What the shell hosting tells the daemon's drive and tunnel hubs when a shell
// closes: one frame after the hello, no answer.
namespace mox::wire::msg {

struct DriveClearReq {
  std::string owner;  // the agent that owns the shell
  std::string shell_id;

  static constexpr std::string_view record_name = "DriveClearReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("owner", &DriveClearReq::owner),
                      record::required("shell_id", &DriveClearReq::shell_id)};
  }
};

struct TunnelClearReq {
  std::string owner;
  std::string shell_id;

  static constexpr std::string_view record_name = "TunnelClearReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("owner", &TunnelClearReq::owner),
                      record::required("shell_id", &TunnelClearReq::shell_id)};
  }
};

}  // namespace mox::wire::msg
