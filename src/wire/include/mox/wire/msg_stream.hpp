/*
 * Defines the records for opening, writing, listing and following network streams, and for
 * following presence. Each one pairs its data members with a record name and a tuple from
 * record_fields, which ties a key to a member pointer and declares it required, optional or
 * defaulted, so a new member reaches the wire only once it is in that tuple. A client opens a
 * stream on a held connection, then uses the stream id for sends and subscriptions. Member order
 * matters as well, because msg_builders.cpp fills some of these records by position.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mox/record/record.hpp"

// Payloads of network streams and presence.
namespace mox::wire::msg {

struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;

  static constexpr std::string_view record_name = "NetStreamOpenReq";
  static constexpr auto record_fields() {
    // With omit_if_empty the key is absent when there is no op id; a plain optional field, such as
    // SessionInfo::controller_by, is written as null instead.
    return std::tuple{record::required("conn_id", &NetStreamOpenReq::conn_id),
                      record::optional("op_id", &NetStreamOpenReq::op_id).omit_if_empty()};
  }
};

// Has the request's two keys beside the stream id, so a client can match the answer to its open.
struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;  // left out when none
  bool applied_now = false;

  static constexpr std::string_view record_name = "NetStreamOpened";
  static constexpr auto record_fields() {
    return std::tuple{record::required("stream_id", &NetStreamOpened::stream_id),
                      record::required("conn_id", &NetStreamOpened::conn_id),
                      record::optional("op_id", &NetStreamOpened::op_id).omit_if_empty(),
                      record::defaulted("applied_now", &NetStreamOpened::applied_now)};
  }
};

struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  // Base64 text, since raw bytes cannot stand in a JSON string. The key is required, so a request
  // that only finishes the stream still carries it, with an empty string.
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  // NetHost::send writes the bytes before it finishes the sending side, so the last chunk and the
  // finish can share one request.
  bool finish = false;

  static constexpr std::string_view record_name = "NetStreamSendReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("stream_id", &NetStreamSendReq::stream_id),
                      record::required("data_b64", &NetStreamSendReq::data_b64),
                      record::optional("op_id", &NetStreamSendReq::op_id).omit_if_empty(),
                      record::defaulted("finish", &NetStreamSendReq::finish)};
  }
};

struct NetSent {
  std::uint64_t stream_id = 0;
  // Required here although NetStreamSendReq may omit it, so whoever answers a send without an op
  // id must still supply a number.
  std::uint64_t op_id = 0;
  bool applied_now = false;

  static constexpr std::string_view record_name = "NetSent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("stream_id", &NetSent::stream_id),
                      record::required("op_id", &NetSent::op_id),
                      record::defaulted("applied_now", &NetSent::applied_now)};
  }
};

struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  // The same form as DialResult::remote_id_hex: 64 lower-case hexadecimal digits.
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;

  static constexpr std::string_view record_name = "NetStreamInfo";
  static constexpr auto record_fields() {
    return std::tuple{record::required("stream_id", &NetStreamInfo::stream_id),
                      record::required("conn_id", &NetStreamInfo::conn_id),
                      record::required("remote_id_hex", &NetStreamInfo::remote_id_hex),
                      record::required("next_seq", &NetStreamInfo::next_seq),
                      record::defaulted("finished", &NetStreamInfo::finished),
                      record::defaulted("initiated_locally", &NetStreamInfo::initiated_locally)};
  }
};

struct NetStreamsReply {
  // NetHost::list_streams promises no order, so look entries up by stream_id and not by position.
  std::vector<NetStreamInfo> streams;

  static constexpr std::string_view record_name = "NetStreamsReply";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("streams", &NetStreamsReply::streams)};
  }
};

struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  // Inclusive: with 5, the held chunks 5, 6 and later are sent, and chunk 4 is not. The key is
  // required, so a client that wants everything held must say 0.
  std::uint64_t from_seq = 0;

  static constexpr std::string_view record_name = "NetStreamSubscribeReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("stream_id", &NetStreamSubscribeReq::stream_id),
                      record::required("from_seq", &NetStreamSubscribeReq::from_seq)};
  }
};

struct NetPresenceSubscribeReq {
  // Inclusive as for streams, but it counts presence events, whose numbers are in
  // NetPresenceEvent::seq.
  std::uint64_t from_seq = 0;

  static constexpr std::string_view record_name = "NetPresenceSubscribeReq";
  static constexpr auto record_fields() {
    return std::tuple{record::required("from_seq", &NetPresenceSubscribeReq::from_seq)};
  }
};

// build_net_stream_data_envelope fills this by position. The first two members have the same type,
// so swapping them would still compile and would exchange stream id and sequence number on the
// wire.
struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;

  static constexpr std::string_view record_name = "NetStreamData";
  static constexpr auto record_fields() {
    return std::tuple{record::required("stream_id", &NetStreamData::stream_id),
                      record::required("seq", &NetStreamData::seq),
                      record::required("data_b64", &NetStreamData::data_b64)};
  }
};

// Follows the held chunks when a subscribed stream has finished. Also filled by position, so keep
// stream_id first.
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;

  static constexpr std::string_view record_name = "NetStreamEof";
  static constexpr auto record_fields() {
    return std::tuple{record::required("stream_id", &NetStreamEof::stream_id),
                      record::required("next_seq", &NetStreamEof::next_seq)};
  }
};

struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"; any text reads
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;

  static constexpr std::string_view record_name = "NetPresenceEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("seq", &NetPresenceEvent::seq),
                      record::required("kind", &NetPresenceEvent::kind),
                      record::required("conn_id", &NetPresenceEvent::conn_id),
                      record::required("remote_id_hex", &NetPresenceEvent::remote_id_hex)};
  }
};

}  // namespace mox::wire::msg
