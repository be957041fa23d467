/*
 * Describes the requests that start and steer sessions, with their replies. Session requests name
 * their target by session_id, the number Spawned hands back, while endpoint input names an
 * endpoint instead. Some payloads share the same keys, so the envelope's kind, not the payload,
 * tells a reader which struct to use. The tables in record_fields decide which keys may be
 * missing.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mox/record/record.hpp"
#include "mox/wire/codec.hpp"

// Payloads of session control: spawn, input, resize, kill, unsubscribe,
// endpoint input, brain restart and the error reply.
namespace mox::wire::msg {

// The shortest request has three keys: {"program":"sh","rows":24,"cols":80} reads with no
// arguments, no endpoint, no cwd, an empty env and raw_input false.
struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;  // empty: the session serves no endpoint
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // written in byte order of the names
  std::optional<std::string> translation_binary;
  // The session's terminal passes input as written instead of editing it as
  // lines; left out when false, so requests without it read as before.
  bool raw_input = false;

  static constexpr std::string_view record_name = "SpawnReq";
  static constexpr auto record_fields() {
    // Omission differs by field: an empty env is left out, while empty args and an empty endpoint
    // are still written. Changing a wrapper here changes the wire form.
    return std::tuple{
        record::required("program", &SpawnReq::program),
        record::defaulted("args", &SpawnReq::args),
        record::required("rows", &SpawnReq::rows),
        record::required("cols", &SpawnReq::cols),
        record::defaulted("endpoint", &SpawnReq::endpoint),
        record::optional("cwd", &SpawnReq::cwd).omit_if_empty(),
        record::defaulted("env", &SpawnReq::env).omit_if_empty(),
        record::optional("translation_binary", &SpawnReq::translation_binary).omit_if_empty(),
        record::defaulted("raw_input", &SpawnReq::raw_input).omit_if_default()};
  }
};

struct Spawned {
  std::uint64_t session_id = 0;
  // Kept as null in the text rather than left out, unlike the optional fields of SpawnReq.
  std::optional<std::uint32_t> pid;  // written as null when none

  static constexpr std::string_view record_name = "Spawned";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &Spawned::session_id),
                      record::optional("pid", &Spawned::pid)};
  }
};

struct InputReq {
  std::uint64_t session_id = 0;
  // Base64 turns 3 bytes into 4 characters, so the kMaxInputBytes limit of 12,582,720 bytes
  // becomes 16,776,960 characters. That leaves exactly 256 of the 16,777,216 bytes of a frame for
  // the rest of the envelope.
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  // A request without this key reads as true, so a sender that wants false must write it out.
  bool ack = true;

  static constexpr std::string_view record_name = "InputReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &InputReq::session_id),
                      record::required("data_b64", &InputReq::data_b64),
                      record::optional("op_id", &InputReq::op_id).omit_if_empty(),
                      record::defaulted("ack", &InputReq::ack)};
  }
};

// The most bytes one "input" frame carries: their base64 text and the
// envelope around it, with the widest ids (under 256 bytes), fit in a frame.
inline constexpr std::size_t kMaxInputBytes = (codec::MAX_FRAME_LEN - 256) / 4 * 3;

struct AppliedEvent {
  std::uint64_t session_id = 0;
  // Required here though optional in InputReq, so this event cannot be filled in for an input that
  // carried no op_id.
  std::uint64_t op_id = 0;
  bool applied_now = false;

  static constexpr std::string_view record_name = "AppliedEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &AppliedEvent::session_id),
                      record::required("op_id", &AppliedEvent::op_id),
                      record::defaulted("applied_now", &AppliedEvent::applied_now)};
  }
};

// Has the same keys as SizeEvent, so the kind alone separates the request from the event. Both
// sizes are 16-bit, at most 65,535.
struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;

  static constexpr std::string_view record_name = "ResizeReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &ResizeReq::session_id),
                      record::required("rows", &ResizeReq::rows),
                      record::required("cols", &ResizeReq::cols)};
  }
};

struct KillReq {
  // Required, so a request that names no session is refused instead of falling back to session 0.
  std::uint64_t session_id = 0;

  static constexpr std::string_view record_name = "KillReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &KillReq::session_id)};
  }
};

struct UnsubscribeReq {
  std::uint64_t session_id = 0;

  static constexpr std::string_view record_name = "UnsubscribeReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("session_id", &UnsubscribeReq::session_id)};
  }
};

// Carries neither op_id nor ack, unlike InputReq. The endpoint's own length takes room in the
// frame too, which the 256 bytes set aside in kMaxInputBytes do not account for.
struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;

  static constexpr std::string_view record_name = "EndpointInputReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("endpoint", &EndpointInputReq::endpoint),
                      record::required("data_b64", &EndpointInputReq::data_b64)};
  }
};

struct EndpointInjected {
  std::string endpoint;
  // Required, unlike AppliedEvent::applied_now: a reply that leaves it out is an error, not a
  // false.
  bool delivered = false;

  static constexpr std::string_view record_name = "EndpointInjected";
  static constexpr auto record_fields() {
    return std::tuple{record::required("endpoint", &EndpointInjected::endpoint),
                      record::required("delivered", &EndpointInjected::delivered)};
  }
};

struct BrainRestarted {
  bool honored = false;

  static constexpr std::string_view record_name = "BrainRestarted";
  static constexpr auto record_fields() {
    return std::tuple{record::required("honored", &BrainRestarted::honored)};
  }
};

// Carries text alone, with no session_id or op_id, so a receiver cannot tell from the payload's
// fields which request failed.
struct ErrorEvent {
  std::string message;

  static constexpr std::string_view record_name = "ErrorEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("message", &ErrorEvent::message)};
  }
};

}  // namespace mox::wire::msg
