/*
 * Turns whole chat messages into packets with JSON bodies, builds the packets the client sends,
 * and decodes protobuf payloads into JSON by table. Incoming bytes go through `unpack`, which
 * looks at the first header to choose between a lone heartbeat count, a Brotli batch to inflate
 * first, and a plain run of packets, then walks the run header by header. The protobuf side is
 * separate: static schemas describe each message, and one recursive `decode` interprets them for
 * all three public parsers. No state is kept between calls apart from those schemas, which are
 * built on first use and never change.
 */
#include "vidkit/live_danmaku.hpp"

#include "utils/display.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/BytesReader.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <brotli/decode.h>

#include <algorithm>
#include <new>

namespace mirawen::vidkit::live {
namespace {

using C = LiveDanmakuConstants;

// Reads `width` bytes, most significant first, shifting the earlier ones up: 00 10 with width 2
// gives 16. It does no bounds check, so the caller must have made sure that `bytes` holds `width`
// bytes; a width above 4 would push the leading bytes out of the 32-bit result.
std::uint32_t be(std::string_view bytes, std::size_t width) {
  std::uint32_t value = 0;
  // The cast to unsigned char matters where char is signed: a byte such as 0xff would otherwise
  // widen to 0xffffffff and set every higher bit of the value.
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Appends the counterpart of what `be` reads. The index counts down so that the highest byte goes
// first: 31 with width 4 becomes 00 00 00 1f. Bits above `width` bytes are dropped silently.
void put_be(std::string& out, std::uint32_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void warn(const std::string& msg) { utils::log(msg, "WARN"); }

// The inflated batch, at most LIVE_MAX_INFLATED bytes; `cut` tells whether the stream went on past it.
std::string inflate(std::string_view compressed, bool& cut) {
  // The decoder state belongs to the unique_ptr, so it is released on the normal return and on
  // each throw below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) throw std::bad_alloc();
  // The first buffer is a guess of eight times the input, kept between 4096 bytes and the limit:
  // 100 compressed bytes start with 4096, 1000 with 8000, 3 MiB with the full 16 MiB. The lower
  // bound also keeps the size above zero for empty input, so that doubling can grow it.
  std::string out(std::clamp<std::size_t>(compressed.size() * 8, 4096, LIVE_MAX_INFLATED), '\0');
  std::size_t avail_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t produced = 0;
  for (;;) {
    // Output space and pointer are worked out afresh in each round because the resize may have
    // moved the buffer. `avail_in` and `next_in` live outside the loop instead, since the decoder
    // advances them and resumes from where it stopped.
    std::size_t avail_out = out.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // At the limit the bytes produced so far are kept instead of failing the batch. The cut can
      // fall inside a packet; the length check in `unpack` then drops that last partial packet.
      if (out.size() >= LIVE_MAX_INFLATED) {
        cut = true;
        break;
      }
      out.resize(std::min(out.size() * 2, LIVE_MAX_INFLATED));
      continue;
    }
    // An error, or a stream that ends before its last block.
    throw ResponseException("直播数据包的 Brotli 数据无法解压");
  }
  // Trims the unused tail of the buffer. Without this, the zero bytes left there would be walked
  // as packet headers.
  out.resize(produced);
  return out;
}

// Parsing runs with exceptions off, so bad text, an empty body included, yields a discarded value
// that is turned into the ResponseException callers expect. The JSON text `null` is valid and
// gives a non-null pointer to a JSON null, unlike the null pointer of a packet without a readable
// body.
std::shared_ptr<Json> json_body(std::string_view body) {
  auto value = std::make_shared<Json>(Json::parse(body.begin(), body.end(), nullptr, false));
  if (value->is_discarded()) throw ResponseException("直播数据包不是有效的 JSON");
  return value;
}

// Only the first four bytes count, and any after them are ignored: 00 00 01 2c gives {"view":
// 300}. The size check has to come first because `be` does not check.
std::shared_ptr<Json> view_body(std::string_view body) {
  if (body.size() < 4) throw ResponseException("心跳回复的人气值不足 4 字节");
  return std::make_shared<Json>(Json{{"view", be(body, 4)}});
}

// ---- protobuf payloads ----------------------------------------------------------------------

enum class Kind { varint, text, flag, message, message_list, varint_list };

// Declared ahead because the two types refer to each other: a schema is a list of fields, and a
// field may point to the schema of its nested message.
struct Field;
using Schema = std::vector<Field>;

// One row of a schema: the field number on the wire, the JSON key it is stored under and how to
// read it. `schema` is not owned, so it must point to something that outlives every decode, and it
// must be set for `message` and `message_list`, where `decode` dereferences it unchecked.
struct Field {
  std::uint64_t number;
  const char* key;
  Kind kind;
  const Schema* schema = nullptr;  // of a message kind
};

[[noreturn]] void broken() { throw ResponseException("解析响应数据错误"); }

// Reads a value only to move `r` past it, so that the next read starts at a field key. The wire
// type alone tells how far to go, which is why fields missing from a schema do no harm.
void skip(BytesReader& r, std::uint64_t wire) {
  switch (wire) {
    case 0: r.varint(); return;
    case 1: r.ufixed64(true); return;
    case 2: r.bytes_string(); return;
    case 5: r.ufixed32(true); return;
    default: broken();  // groups and reserved types: no reply of the site uses them
  }
}

// Loops over key and value pairs until the bytes run out, calling itself for nested messages.
// Depth is bounded by the schemas, not by the input, because an unlisted field is skipped without
// being entered. When a single-valued field occurs twice, the later value replaces the earlier
// one, whole nested objects included.
Json decode(std::string bytes, const Schema& schema) {
  Json out = Json::object();
  BytesReader r{std::move(bytes)};
  while (!r.has_end()) {
    const std::uint64_t key = r.varint();
    // A key packs the field number above three bits of wire type: 42 is field 5 (42 >> 3) with
    // wire type 2 (42 & 7).
    const auto field = std::find_if(schema.begin(), schema.end(), [&](const Field& f) { return f.number == key >> 3; });
    if (field == schema.end()) {
      skip(r, key & 7);
      continue;
    }
    switch (field->kind) {
      case Kind::varint: out[field->key] = r.varint(); break;
      case Kind::text: out[field->key] = r.string(); break;
      case Kind::flag: out[field->key] = r.bool_(); break;
      case Kind::message: out[field->key] = decode(r.bytes_string(), *field->schema); break;
      case Kind::message_list: {
        // Indexing creates a null on the first occurrence, which the next line makes an array;
        // later occurrences find the array and append, so wire order is kept.
        Json& list = out[field->key];
        if (list.is_null()) list = Json::array();
        list.push_back(decode(r.bytes_string(), *field->schema));
        break;
      }
      case Kind::varint_list: {
        Json& list = out[field->key];
        if (list.is_null()) list = Json::array();
        // Encoders may pack a repeated number into one length-delimited run; both forms are valid.
        if ((key & 7) == 2) {
          // The run has its own reader, so its end stops the loop without touching the fields
          // after it. An empty run still leaves the key present, with an empty array.
          BytesReader packed{r.bytes_string()};
          while (!packed.has_end()) list.push_back(packed.varint());
        } else {
          list.push_back(r.varint());
        }
        break;
      }
    }
  }
  return out;
}

using K = Kind;

// Inner schemas are defined before the outer ones that take their addresses. All are static, so
// the pointers and the returned reference stay valid for the rest of the program; a local without
// `static` would leave them dangling.
const Schema& user_info_schema() {
  static const Schema name_face = {{1, "name", K::text}, {2, "face", K::text}};
  static const Schema official = {
      {1, "role", K::varint}, {2, "title", K::text}, {3, "desc", K::text}, {4, "type", K::varint}};
  static const Schema base = {{1, "name", K::text},
                              {2, "face", K::text},
                              {3, "name_color", K::varint},
                              {4, "is_mystery", K::flag},
                              {5, "risk_ctrl_info", K::message, &name_face},
                              {6, "account_info", K::message, &name_face},
                              {7, "official_info", K::message, &official},
                              {8, "name_color_str", K::text}};
  static const Schema medal = {{1, "name", K::text},
                               {2, "level", K::varint},
                               {3, "color_start", K::varint},
                               {4, "color_end", K::varint},
                               {5, "color_border", K::varint},
                               {6, "color", K::varint},
                               {7, "id", K::varint},
                               {8, "have_medal_type", K::varint},
                               {9, "is_light", K::varint},
                               {10, "ruid", K::varint},
                               {11, "guard_level", K::varint},
                               {12, "score", K::varint},
                               {13, "guard_icon", K::text},
                               {14, "honor_icon", K::text},
                               {15, "v2_medal_color_start", K::text},
                               {16, "v2_medal_color_end", K::text},
                               {17, "v2_medal_color_border", K::text},
                               {18, "v2_medal_color_text", K::text},
                               {19, "v2_medal_color_level", K::text},
                               {20, "user_receive_count", K::varint}};
  static const Schema wealth = {{1, "level", K::varint}, {2, "dm_icon_key", K::text}};
  static const Schema title = {{1, "old_title_css_id", K::text}, {2, "title_css_id", K::text}};
  static const Schema guard = {{1, "level", K::varint}, {2, "expired_str", K::text}};
  static const Schema head_frame = {{1, "id", K::varint}, {2, "frame_img", K::text}};
  static const Schema guard_leader = {{1, "is_guard_leader", K::flag}};
  static const Schema user_info = {{1, "uid", K::varint},
                                   {2, "base", K::message, &base},
                                   {3, "medal", K::message, &medal},
                                   {4, "wealth", K::message, &wealth},
                                   {5, "title", K::message, &title},
                                   {6, "guard", K::message, &guard},
                                   {7, "user_head_frame", K::message, &head_frame},
                                   {8, "parse_guard_leader", K::message, &guard_leader}};
  return user_info;
}

// Built like the user record, which it embeds by address as field 22. Keys belong to their own
// message: `tail_icon` is a number here but text inside `user_anchor_relation`.
const Schema& interact_word_schema() {
  static const Schema fans_medal = {{1, "target_id", K::varint},
                                    {2, "medal_level", K::varint},
                                    {3, "medal_name", K::text},
                                    {4, "medal_color", K::varint},
                                    {5, "medal_color_start", K::varint},
                                    {6, "medal_color_end", K::varint},
                                    {7, "medal_color_border", K::varint},
                                    {8, "is_lighted", K::varint},
                                    {9, "guard_level", K::varint},
                                    {10, "special", K::text},
                                    {11, "icon_id", K::varint},
                                    {12, "anchor_roomid", K::varint},
                                    {13, "score", K::varint}};
  static const Schema contribution = {{1, "grade", K::varint}};
  static const Schema contribution_v2 = {{1, "grade", K::varint}, {2, "rank_type", K::text}, {3, "text", K::text}};
  static const Schema group_medal = {{1, "medal_id", K::varint}, {2, "name", K::text}, {3, "is_lighted", K::varint}};
  static const Schema anchor_relation = {
      {1, "tail_icon", K::text}, {2, "tail_guide_text", K::text}, {3, "tail_type", K::varint}};
  static const Schema word = {{1, "uid", K::varint},
                              {2, "uname", K::text},
                              {3, "uname_color", K::text},
                              {4, "identities", K::varint_list},
                              {5, "msg_type", K::varint},
                              {6, "room_id", K::varint},
                              {7, "timestamp", K::varint},
                              {8, "score", K::varint},
                              {9, "fans_medal_info", K::message, &fans_medal},
                              {10, "is_spread", K::varint},
                              {11, "spread_info", K::text},
                              {12, "contribution_info", K::message, &contribution},
                              {13, "spread_desc", K::text},
                              {14, "tail_icon", K::varint},
                              {15, "trigger_time", K::varint},
                              {16, "privilege_type", K::varint},
                              {17, "core_user_type", K::varint},
                              {18, "tail_text", K::text},
                              {19, "contribution_info_v2", K::message, &contribution_v2},
                              {20, "group_medal_brief", K::message, &group_medal},
                              {21, "is_mystery", K::flag},
                              {22, "user_info", K::message, &user_info_schema()},
                              {23, "user_anchor_relation", K::message, &anchor_relation}};
  return word;
}

// Both lists share one entry schema. A list without entries does not occur on the wire, so its key
// is then absent instead of holding an empty array.
const Schema& online_rank_schema() {
  static const Schema item = {{1, "uid", K::varint},        {2, "face", K::text},  {3, "score", K::text},
                              {4, "uname", K::text},        {5, "rank", K::varint}, {6, "guard_level", K::varint},
                              {7, "is_mystery", K::flag},   {8, "user_info", K::message, &user_info_schema()}};
  static const Schema rank = {
      {1, "rank_type", K::varint}, {2, "list", K::message_list, &item}, {3, "online_list", K::message_list, &item}};
  return rank;
}

}  // namespace

LivePacketHeader read_live_header(std::string_view bytes) {
  if (bytes.size() < LIVE_HEADER_SIZE) throw ResponseException("直播数据包不足一个包头");
  // The fields sit at offsets 0, 4, 6, 8 and 12, with widths 4, 2, 2, 4 and 4. The narrowing casts
  // lose nothing, as two bytes always fit in 16 bits.
  return {be(bytes, 4), static_cast<std::uint16_t>(be(bytes.substr(4), 2)),
          static_cast<std::uint16_t>(be(bytes.substr(6), 2)), be(bytes.substr(8), 4), be(bytes.substr(12), 4)};
}

// Both arguments are checked before anything is built. The length field covers the header too: the
// 15-byte heartbeat body gives 31. The order of the `put_be` calls is the wire layout and must
// match the offsets in `read_live_header`.
std::string pack(std::string_view body, int protocol_version, int datapack_type) {
  raise_for_statement(protocol_version >= 0 && protocol_version <= 2, "数据包协议版本错误，范围 0~2");
  raise_for_statement(datapack_type == C::DATAPACK_TYPE_HEARTBEAT || datapack_type == C::DATAPACK_TYPE_VERIFY,
                      "数据包类型错误，可用类型：2, 7");
  std::string out;
  out.reserve(LIVE_HEADER_SIZE + body.size());
  put_be(out, static_cast<std::uint32_t>(LIVE_HEADER_SIZE + body.size()), 4);
  put_be(out, LIVE_HEADER_SIZE, 2);
  put_be(out, static_cast<std::uint32_t>(protocol_version), 2);
  put_be(out, static_cast<std::uint32_t>(datapack_type), 4);
  put_be(out, 1, 4);
  out += body;
  return out;
}

std::string live_verify_body(std::int64_t uid, std::int64_t room_real_id, std::string_view buvid,
                             std::string_view key) {
  const Json body = {{"uid", uid},        {"roomid", room_real_id}, {"protover", 3},        {"platform", "web"},
                     {"type", 2},         {"buvid", buvid},         {"key", key}};
  // An indent of -1 gives compact text. With `replace`, invalid UTF-8 in `buvid` or `key` becomes
  // the replacement character; the default handler would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A bad length ends the walk and still returns the earlier packets, whereas an unreadable body
// throws and the packets gathered so far are lost with the local vector.
std::vector<LivePacket> unpack(std::string_view message) {
  std::vector<LivePacket> packets;
  if (message.size() < LIVE_HEADER_SIZE) {
    warn("直播数据包不足 16 字节，已忽略");
    return packets;
  }
  const LivePacketHeader first = read_live_header(message);
  // Declared outside the branch because `work` becomes a view into it and the walk below reads
  // through that view.
  std::string inflated;
  std::string_view work = message;
  if (first.protocol_version == C::PROTOCOL_VERSION_BROTLI_JSON) {
    bool cut = false;
    // Everything after the first header goes to the decoder. The result is itself a run of packets
    // with headers, so the same loop serves batches and plain messages.
    inflated = inflate(message.substr(LIVE_HEADER_SIZE), cut);
    if (cut) warn("直播数据包解压后超过 16 MiB，超出的部分已丢弃");
    work = inflated;
  } else if (first.protocol_version == C::PROTOCOL_VERSION_HEARTBEAT &&
             first.datapack_type == C::DATAPACK_TYPE_HEARTBEAT_RESPONSE) {
    // A heartbeat reply that opens the message is returned alone: its count is read straight after
    // the header and the walk is skipped.
    packets.push_back({C::PROTOCOL_VERSION_HEARTBEAT, C::DATAPACK_TYPE_HEARTBEAT_RESPONSE,
                       view_body(message.substr(LIVE_HEADER_SIZE))});
    return packets;
  }

  // `offset` stands at the start of a header in every round: packets of 20 and 30 bytes in 50
  // bytes of work give offsets 0, 20 and then 50, which ends the loop.
  for (std::size_t offset = 0; offset < work.size();) {
    const std::string_view rest = work.substr(offset);
    if (rest.size() < LIVE_HEADER_SIZE) {
      warn("直播数据包末尾不足一个包头，已忽略");
      break;
    }
    const LivePacketHeader header = read_live_header(rest);
    // A length of 0 would never move on; one past the end has no body to read.
    if (header.packet_length < LIVE_HEADER_SIZE || header.packet_length > rest.size()) {
      warn("直播数据包长度 " + std::to_string(header.packet_length) + " 无效，其余数据已丢弃");
      break;
    }
    // A packet of exactly 16 bytes passes the check and has an empty body, which throws below if
    // its version and operation call for JSON or a count.
    const std::string_view body = rest.substr(LIVE_HEADER_SIZE, header.packet_length - LIVE_HEADER_SIZE);
    // `data` starts as null and stays so for combinations not handled below, among them a version
    // 3 packet met during the walk, since inflation happens only for the first header of the
    // message.
    LivePacket packet{header.protocol_version, static_cast<int>(header.datapack_type), nullptr};
    if (header.protocol_version == C::PROTOCOL_VERSION_RAW_JSON || header.protocol_version == 2) {
      packet.data = json_body(body);
    } else if (header.protocol_version == C::PROTOCOL_VERSION_HEARTBEAT) {
      if (header.datapack_type == C::DATAPACK_TYPE_HEARTBEAT_RESPONSE) packet.data = view_body(body);
      if (header.datapack_type == C::DATAPACK_TYPE_VERIFY_SUCCESS_RESPONSE) packet.data = json_body(body);
    }
    packets.push_back(std::move(packet));
    offset += header.packet_length;
  }
  return packets;
}

// The three parsers differ only in the schema they pass. Each copies the bytes, because the reader
// in `decode` takes over a string of its own. Empty input gives an empty object.
Json parse_user_info(std::string_view bytes) { return decode(std::string(bytes), user_info_schema()); }
Json parse_interact_word_v2(std::string_view bytes) { return decode(std::string(bytes), interact_word_schema()); }
Json parse_online_rank_v3(std::string_view bytes) { return decode(std::string(bytes), online_rank_schema()); }

}  // namespace mirawen::vidkit::live
