#pragma once
// The live chat's wire format: the 16-byte packet header, packing of what the client sends,
// unpacking of what the chat server sends (plain JSON, heartbeat counts, Brotli batches), and the
// decoders of the protobuf payloads two kinds of server message carry.
//
// Unpacking is bounded: a message shorter than one header, or a packet whose length is below 16 or
// runs past the message, ends the walk with a warning and keeps the packets before it; Brotli
// output stops at LIVE_MAX_INFLATED bytes. Bodies that cannot be read (bad Brotli, a count shorter
// than 4 bytes, JSON that does not parse) raise ResponseException.

#include "utils/json.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::vidkit::live {

// Values fixed by the wire protocol, and the chat connection's states.
struct LiveDanmakuConstants {
  static constexpr int PROTOCOL_VERSION_RAW_JSON = 0;    // body is JSON text
  static constexpr int PROTOCOL_VERSION_HEARTBEAT = 1;   // heartbeat, authentication or a 4-byte count
  static constexpr int PROTOCOL_VERSION_BROTLI_JSON = 3; // body is Brotli holding further whole packets
  static constexpr int DATAPACK_TYPE_HEARTBEAT = 2;
  static constexpr int DATAPACK_TYPE_HEARTBEAT_RESPONSE = 3;  // carries the room's popularity count
  static constexpr int DATAPACK_TYPE_NOTICE = 5;              // server message, JSON with `cmd`
  static constexpr int DATAPACK_TYPE_VERIFY = 7;
  static constexpr int DATAPACK_TYPE_VERIFY_SUCCESS_RESPONSE = 8;  // JSON with `code`
  static constexpr int STATUS_INIT = 0;
  static constexpr int STATUS_CONNECTING = 1;
  static constexpr int STATUS_ESTABLISHED = 2;
  static constexpr int STATUS_CLOSING = 3;
  static constexpr int STATUS_CLOSED = 4;
  static constexpr int STATUS_ERROR = 5;
};

inline constexpr std::size_t LIVE_HEADER_SIZE = 16;
// The most a Brotli batch may inflate to; real batches are a few kilobytes.
inline constexpr std::size_t LIVE_MAX_INFLATED = 16u << 20;
// The client's heartbeat body.
inline constexpr std::string_view LIVE_HEARTBEAT_BODY = "[object Object]";

// Every field big-endian on the wire.
struct LivePacketHeader {
  std::uint32_t packet_length = 0;  // header plus body
  std::uint16_t header_length = 0;
  std::uint16_t protocol_version = 0;
  std::uint32_t datapack_type = 0;  // the operation
  std::uint32_t sequence = 0;
};

// The header at the start of `bytes`, which must hold at least LIVE_HEADER_SIZE bytes.
LivePacketHeader read_live_header(std::string_view bytes);

struct LivePacket {
  int protocol_version = 0;
  int datapack_type = 0;
  // The JSON body; {"view": count} for a heartbeat reply; null for any other version or operation.
  std::shared_ptr<Json> data;
};

// What every chat event handler receives.
struct LiveEvent {
  std::int64_t room_display_id = 0;
  std::int64_t room_real_id = 0;
  std::string type;  // the event name as dispatched, before upper-casing
  // Null for VERIFICATION_SUCCESSFUL; the popularity integer for VIEW; the server message otherwise.
  std::shared_ptr<Json> data;
};

// Header (length 16 + body, header length 16, `protocol_version`, `datapack_type`, sequence 1) and
// body. Versions 0 to 2 and operations 2 and 7 only; anything else raises StatementException.
std::string pack(std::string_view body, int protocol_version, int datapack_type);

// The authentication body: compact JSON {uid, roomid, protover 3, platform "web", type 2, buvid, key}.
std::string live_verify_body(std::int64_t uid, std::int64_t room_real_id, std::string_view buvid,
                             std::string_view key);

// One WebSocket message of the chat server as its packets, in order.
std::vector<LivePacket> unpack(std::string_view message);

// Decoders of the protobuf payloads of INTERACT_WORD_V2 and ONLINE_RANK_V3 and of the user record
// both embed. Listed fields are read by their kind, other fields are skipped by their wire type;
// a key is present only when its field occurred. Broken bytes raise BytesReaderError or
// ResponseException.
Json parse_user_info(std::string_view bytes);
Json parse_interact_word_v2(std::string_view bytes);
Json parse_online_rank_v3(std::string_view bytes);

}  // namespace mirawen::vidkit::live
