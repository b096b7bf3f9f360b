/*
 * Checks the live message codec in both directions: packing outgoing packets, unpacking incoming
 * bytes into packets, and decoding the protobuf payloads of notices into JSON. Inputs are
 * assembled byte by byte with the packet and protobuf builders, then compared with exact strings,
 * packet lists or JSON. Broken input has two expected outcomes: a bad packet length ends the walk,
 * keeps earlier packets and prints a warning, while an unreadable body raises. The Brotli size
 * limit behaves like the first case. A seeded mutation loop at the end feeds damaged messages and
 * payloads to the same functions and accepts only the decoders' own exception types.
 */
#include "vidkit/live_danmaku.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/varint.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/live_packet_builder.hpp"
#include "support/protobuf_writer.hpp"

#include <random>
#include <vector>

namespace mirawen::vidkit::live::live_danmaku_test {
namespace {

using test::live_brotli_batch;
using test::live_header;
using test::live_packet;
using test::Pb;

// Builds a version 0, operation 5 packet, the plain JSON form that unpack reads without
// decompressing. The tests also join several of these as the content of a batch.
std::string notice(const std::string& cmd) { return live_packet(0, 5, Json{{"cmd", cmd}, {"info", {1, "弹幕"}}}.dump()); }

// "version/operation data" per packet.
std::vector<std::string> describe(const std::vector<LivePacket>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    // A packet whose body was not decoded prints "-", so an expected row can tell missing data
    // from an empty JSON object.
    out.push_back(std::to_string(p.protocol_version) + "/" + std::to_string(p.datapack_type) + " " +
                  (p.data ? p.data->dump() : "-"));
  }
  return out;
}

TEST(LivePacking, HeartbeatAndAuthenticationBytes) {
  using namespace std::string_literals;
  // The first four bytes are the total length: 0x1f is 31, the 16 header bytes plus 15 of text.
  // Then come header length 16, version 1, operation 2 and sequence 1, big-endian. The s suffix
  // covers both joined literals and keeps the NUL bytes, which a plain C string would end at.
  EXPECT_EQ(pack(LIVE_HEARTBEAT_BODY, 1, 2), "\x00\x00\x00\x1f\x00\x10\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01"s
                                                  "[object Object]");

  // The body is compared as text, so member order and the absence of spaces count too. Its
  // protover of 3 is separate from the version 1 that pack writes into the header below.
  const std::string body = live_verify_body(7, 2200022, "B3-XYZ", "tok+/=");
  EXPECT_EQ(body, R"({"uid":7,"roomid":2200022,"protover":3,"platform":"web","type":2,"buvid":"B3-XYZ","key":"tok+/="})");
  const std::string packed = pack(body, 1, 7);
  // The length field counts the header as well as the body, hence 16 + body.size().
  EXPECT_EQ(packed.substr(0, 16), live_header(static_cast<std::uint32_t>(16 + body.size()), 1, 7));
  EXPECT_EQ(packed.substr(16), body);
  const LivePacketHeader header = read_live_header(packed);
  EXPECT_EQ(header.packet_length, 16 + body.size());
  EXPECT_EQ(header.header_length, 16);
  EXPECT_EQ(header.datapack_type, 7u);
  EXPECT_EQ(header.sequence, 1u);

  // The version sits in bytes 6 and 7, after the 4-byte length and the 2-byte header length. The
  // explicit size of 2 is needed because the constructor would otherwise stop at the first NUL.
  EXPECT_EQ(pack("{}", 0, 7).substr(6, 2), std::string("\x00\x00", 2));  // versions 0 to 2 are accepted
  struct Refused {
    int version, operation;
    const char* message;
  };
  // Each row breaks one rule and keeps the other value acceptable, so the message shows which
  // check refused it. For instance, version 3 comes with the valid operation 2.
  for (const auto& [version, operation, message] : {Refused{3, 2, "数据包协议版本错误，范围 0~2"},
                                                    Refused{-1, 7, "数据包协议版本错误，范围 0~2"},
                                                    Refused{1, 5, "数据包类型错误，可用类型：2, 7"},
                                                    Refused{1, 3, "数据包类型错误，可用类型：2, 7"}}) {
    try {
      pack("x", version, operation);
      ADD_FAILURE() << version << "/" << operation << " was packed";
    } catch (const StatementException& e) {
      EXPECT_EQ(e.msg(), message);
    }
  }
}

TEST(LiveUnpacking, MessagesBecomeTheirPackets) {
  struct Row {
    const char* name;
    std::string message;
    std::vector<std::string> packets;
  };
  // Read big-endian this is 1 * 65536 + 2 * 256 + 3 = 66051; the opposite byte order would give
  // another number. The size argument keeps the leading NUL.
  const std::string count = std::string("\x00\x01\x02\x03", 4);
  const Row rows[] = {
      {"a heartbeat reply: its count, big-endian", live_packet(1, 3, count), {R"(1/3 {"view":66051})"}},
      {"two notices in one Brotli batch", live_brotli_batch(notice("DANMU_MSG") + notice("INTERACT_WORD_V2")),
       {R"(0/5 {"cmd":"DANMU_MSG","info":[1,"弹幕"]})", R"(0/5 {"cmd":"INTERACT_WORD_V2","info":[1,"弹幕"]})"}},
      {"a batch holding a count, an authentication reply, version 2 and an unknown operation",
       live_brotli_batch(live_packet(1, 3, count) + live_packet(1, 8, R"({"code":0})") +
                         live_packet(2, 5, R"({"cmd":"X"})") + live_packet(1, 2, "???")),
       {R"(1/3 {"view":66051})", R"(1/8 {"code":0})", R"(2/5 {"cmd":"X"})", "1/2 -"}},
      {"plain packets one after another", notice("A") + live_packet(1, 8, R"({"code":-101})"),
       {R"(0/5 {"cmd":"A","info":[1,"弹幕"]})", R"(1/8 {"code":-101})"}},
      {"a Brotli batch inside a batch is not opened", live_brotli_batch(live_brotli_batch(notice("A"))), {"3/5 -"}},
  };
  // The comparison covers order and number as well as content. An opened batch is replaced by its
  // inner packets and adds no entry of its own, whereas the nested batch stays a single 3/5 packet
  // without data.
  for (const auto& row : rows) EXPECT_EQ(describe(unpack(row.message)), row.packets) << row.name;
}

TEST(LiveUnpacking, BrokenLengthsEndTheWalkWithAWarning) {
  struct Row {
    const char* name;
    std::string message;
    std::size_t kept;
  };
  const std::string good = notice("A");
  // The header claims a length of 0 though two body bytes follow. A walk that advanced by this
  // length would stay on the same packet forever.
  std::string zero_length = live_header(0, 0, 5) + "{}";
  // The kept column counts the packets read before the bad length. The walk does not search for a
  // later valid header: in the batch row a good packet follows the zero length and the result is
  // still 1.
  const Row rows[] = {
      {"shorter than one header", good.substr(0, 15), 0},
      {"a length of 0 after a good packet", good + zero_length, 1},
      {"a length of 15", good + live_header(15, 0, 5), 1},
      {"a length past the message", good + live_header(4096, 0, 5) + "{}", 1},
      {"a tail shorter than a header", good + std::string(3, '\0'), 1},
      {"a length of 0 inside a batch", live_brotli_batch(good + zero_length + good), 1},
      {"a length past the batch", live_brotli_batch(good + live_header(1 << 30, 0, 5)), 1},
  };
  for (const auto& row : rows) {
    // The warning goes to stdout, so capturing has to start before unpack and end before the text
    // can be searched.
    testing::internal::CaptureStdout();
    const auto packets = unpack(row.message);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(packets.size(), row.kept) << row.name;
    EXPECT_NE(printed.find("WARN"), std::string::npos) << row.name;
  }
}

TEST(LiveUnpacking, UnreadableBodiesRaise) {
  // Here the trouble lies in the body, not in the packet length, and unpack raises instead of
  // returning the packets it could read.
  const std::pair<const char*, std::string> rows[] = {
      {"a heartbeat reply with a 3-byte count", live_packet(1, 3, std::string("\x00\x01\x02", 3))},
      {"a 3-byte count inside a batch", live_brotli_batch(live_packet(1, 3, std::string("\x00\x01\x02", 3)))},
      {"bytes that are not Brotli", live_packet(3, 5, "definitely not brotli")},
      {"a Brotli stream cut short", [] {
         // The cut is made on the finished message, so the compressed stream loses its last four
         // bytes. This must raise, not pass as a shorter batch.
         std::string batch = live_brotli_batch(notice("A") + notice("B"), 11);
         return batch.substr(0, batch.size() - 4);
       }()},
      {"a notice that is not JSON", live_packet(0, 5, "{\"cmd\":")},
      {"a notice with invalid UTF-8", live_packet(0, 5, "{\"cmd\":\"\xff\"}")},
      {"an authentication reply that is not JSON", live_packet(1, 8, "code=0")},
  };
  for (const auto& [name, message] : rows) {
    EXPECT_THROW(unpack(message), ResponseException) << name;
  }
}

TEST(LiveUnpacking, BrotliOutputStopsAt16MiB) {
  // Seventeen 1 MiB packets of an operation without body decoding: 17 MiB from a few kilobytes.
  const std::string filler = live_packet(1, 2, std::string((1u << 20) - 16, '\0'));
  // The small notice shifts the 1 MiB fillers off the 16 MiB boundary. Filler 15 ends at 15 MiB
  // plus the notice, and filler 16 would end at 16 MiB plus the notice, so the limit cuts through
  // it. Without the notice, sixteen fillers would fit exactly and no packet would be cut.
  std::string raw = notice("FIRST");
  raw.reserve(raw.size() + 17 * filler.size());
  for (int i = 0; i < 17; ++i) raw += filler;
  const std::string bomb = live_brotli_batch(raw, 1);
  // Proves that the input really is small compared with its output; otherwise the test would say
  // little about limiting expansion.
  ASSERT_LT(bomb.size(), 64u * 1024);

  testing::internal::CaptureStdout();
  const auto packets = unpack(bomb);
  const std::string printed = testing::internal::GetCapturedStdout();
  // The notice and the 15 fillers that end within the first 16 MiB; the cut one is dropped.
  ASSERT_EQ(packets.size(), 16u);
  // Indexing is sound only because the size assertion above stops the test on a mismatch.
  EXPECT_EQ((*packets[0].data)["cmd"], "FIRST");
  EXPECT_EQ(packets[15].datapack_type, 2);
  EXPECT_NE(printed.find("16 MiB"), std::string::npos) << printed;
}

// ---- protobuf payloads ----------------------------------------------------------------------

Pb skipped_fields() {
  Pb pb;
  // High field numbers that the expected JSON never mentions, in three wire types: varint,
  // length-delimited and 32-bit. A decoder has to step over each by its own size to stay aligned
  // with what follows.
  pb.varint(99, 5).bytes(98, "skip me").float32(97, 1.5f);
  return pb;
}

std::string fixed64_field(int number) {
  // A protobuf key is the field number shifted left by 3 plus the wire type, here 1 for eight
  // fixed bytes. Field 96 gives 769, written as the varint 81 06. Together with skipped_fields
  // this covers the four wire types that can be skipped.
  return test::pb_varint((static_cast<std::uint64_t>(number) << 3) | 1) + std::string(8, '\x07');
}

TEST(LiveProtobuf, InteractWordDecodesEveryNestedMessage) {
  const Pb official = Pb().varint(1, 2).bytes(2, "知名UP主").bytes(3, "认证说明").varint(4, 1);
  // The messages are built from the inside out: official goes into base, base into user, user into
  // word. The empty message in field 5 must still appear, as an empty risk_ctrl_info object.
  const Pb base = Pb()
                      .bytes(1, "观众")
                      .bytes(2, "face.png")
                      .varint(3, 5)
                      .flag(4, true)
                      .message(5, Pb())
                      .message(7, official)
                      .bytes(8, "#FF0000");
  const Pb user = Pb()
                      .varint(1, 1001)
                      .message(2, base)
                      .message(3, Pb().bytes(1, "粉丝团").varint(2, 21).bytes(15, "#111111"))
                      .message(6, Pb().varint(1, 3).bytes(2, "2030-01-01"))
                      .message(8, Pb().flag(1, true));
  // Field 4 is repeated, so its values gather into identities [1, 3], while field 5 is single and
  // its later 2 replaces the 1. Field 21 is written although false, and so is_mystery shows up in
  // the result.
  const Pb word = Pb()
                      .varint(1, 1001)
                      .bytes(2, "观众\xff")  // the stray byte is dropped
                      .varint(4, 1)
                      .varint(4, 3)
                      .varint(5, 1)
                      .varint(6, 22)
                      .message(9, Pb().varint(1, 777).varint(2, 21).bytes(3, "粉丝团").varint(8, 1))
                      .varint(5, 2)  // a field that comes again overwrites
                      .flag(21, false)
                      .message(22, user)
                      .message(23, Pb().bytes(1, "icon").varint(3, 4));
  const std::string bytes = word.str() + skipped_fields().str() + fixed64_field(96);

  const Json expected = Json::parse(R"({
    "uid": 1001, "uname": "观众", "identities": [1, 3], "msg_type": 2, "room_id": 22,
    "fans_medal_info": {"target_id": 777, "medal_level": 21, "medal_name": "粉丝团", "is_lighted": 1},
    "is_mystery": false,
    "user_info": {
      "uid": 1001,
      "base": {"name": "观众", "face": "face.png", "name_color": 5, "is_mystery": true, "risk_ctrl_info": {},
               "official_info": {"role": 2, "title": "知名UP主", "desc": "认证说明", "type": 1},
               "name_color_str": "#FF0000"},
      "medal": {"name": "粉丝团", "level": 21, "v2_medal_color_start": "#111111"},
      "guard": {"level": 3, "expired_str": "2030-01-01"},
      "parse_guard_leader": {"is_guard_leader": true}
    },
    "user_anchor_relation": {"tail_icon": "icon", "tail_type": 4}
  })");
  // Members follow the order of the fields in the bytes.
  EXPECT_EQ(parse_interact_word_v2(bytes), expected);

  // Identities packed into one run read the same.
  const Pb packed = Pb().bytes(4, test::pb_varint(1) + test::pb_varint(300));
  // 300 takes two bytes as a varint (AC 02), so the run holds three bytes but two values. It must
  // be split at varint ends, not per byte.
  EXPECT_EQ(parse_interact_word_v2(packed.str()), Json::parse(R"({"identities":[1,300]})"));
}

TEST(LiveProtobuf, OnlineRankListsAndTheUserRecord) {
  const auto item = [](std::uint64_t uid, const char* score, int rank) {
    return Pb()
        .varint(1, uid)
        .bytes(2, "f.png")
        .bytes(3, score)
        .bytes(4, "用户" + std::to_string(uid))
        .varint(5, rank)
        .flag(7, rank == 1)
        .message(8, Pb().varint(1, uid).message(4, Pb().varint(1, 30).bytes(2, "icon")));
  };
  // An entry of field 3 lies between two of field 2. The decoder has to sort them by field into
  // two lists and keep their order within each: 11 then 22 in list, 33 alone in online_list.
  const Pb rank = Pb().varint(1, 2).message(2, item(11, "1500", 1)).message(3, item(33, "9", 3)).message(2, item(22, "700", 2));
  const Json decoded = parse_online_rank_v3(rank.str() + skipped_fields().str());
  EXPECT_EQ(decoded.at("rank_type"), 2);
  ASSERT_EQ(decoded.at("list").size(), 2u);
  ASSERT_EQ(decoded.at("online_list").size(), 1u);
  EXPECT_EQ(decoded["list"][1], Json::parse(R"({"uid":22,"face":"f.png","score":"700","uname":"用户22","rank":2,
      "is_mystery":false,"user_info":{"uid":22,"wealth":{"level":30,"dm_icon_key":"icon"}}})"));
  EXPECT_EQ(decoded["online_list"][0].at("uid"), 33);
  EXPECT_EQ(decoded["list"][0].at("is_mystery"), true);

  EXPECT_EQ(parse_user_info(Pb().varint(1, 5).message(7, Pb().varint(1, 9).bytes(2, "frame.png")).str()),
            Json::parse(R"({"uid":5,"user_head_frame":{"id":9,"frame_img":"frame.png"}})"));
  // Empty bytes are a valid message with no fields set, so the result is an empty object rather
  // than null or an error.
  EXPECT_EQ(parse_user_info(""), Json::object());
  EXPECT_EQ(parse_online_rank_v3(""), Json::object());
}

TEST(LiveProtobuf, BrokenBytesRaiseOrStopAtTheirEnd) {
  // Either decoder exception counts as a refusal. Another type would escape the lambda and fail
  // the test.
  const auto raises = [](const std::string& bytes) {
    try {
      parse_interact_word_v2(bytes);
    } catch (const ApiException&) {
      return true;
    } catch (const BytesReaderError&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(raises(test::pb_varint((99 << 3) | 3))) << "a group";
  EXPECT_TRUE(raises(test::pb_varint((99 << 3) | 7))) << "a reserved wire type";
  // The key names field 1 as a varint. A 64-bit value needs at most 10 bytes, and 0xff always has
  // the continuation bit set, so the eleventh byte is already past the limit.
  EXPECT_TRUE(raises(test::pb_varint(1 << 3) + std::string(11, '\xff'))) << "a varint of 11 bytes";
  EXPECT_TRUE(raises(test::pb_varint(21 << 3))) << "a flag without its byte";
  EXPECT_TRUE(raises(test::pb_varint((96 << 3) | 1) + "abc")) << "a fixed64 cut short";

  // A length past the end gives what is there.
  const std::string cut = Pb().varint(1, 7).bytes(2, "观众名字").str();
  // The name is 12 bytes of UTF-8. Cutting 4 leaves 8: two whole characters of 3 bytes and 2 bytes
  // of the third, which are dropped. The declared length still says 12, yet this does not raise.
  EXPECT_EQ(parse_interact_word_v2(cut.substr(0, cut.size() - 4)), Json::parse(R"({"uid":7,"uname":"观众"})"));
}

// ---- malformed input at large -----------------------------------------------------------------

TEST(LiveFuzz, MalformedInputOnlyRaisesTheDecodersErrors) {
  const std::string count = std::string("\x00\x00\x00\x2a", 4);
  // Valid seeds for the mutations, with plain, joined and compressed messages, so that damage can
  // reach the code behind the first header checks.
  const std::vector<std::string> messages = {
      live_packet(1, 3, count),
      notice("DANMU_MSG") + live_packet(1, 8, R"({"code":0})"),
      live_brotli_batch(notice("DANMU_MSG") + live_packet(1, 3, count) + notice("ONLINE_RANK_V3")),
      live_brotli_batch(notice("A"), 11),
  };
  const Pb user = Pb().varint(1, 5).message(2, Pb().bytes(1, "n").message(7, Pb().varint(1, 1)));
  const std::vector<std::string> payloads = {
      Pb().varint(1, 7).bytes(2, "观众").varint(4, 1).message(9, Pb().varint(1, 2)).message(22, user).str(),
      Pb().varint(1, 2).message(2, Pb().varint(1, 3).bytes(3, "10").message(8, user)).str(),
  };

  // The fixed seed repeats the same generator sequence, so a failing input number can be
  // reproduced with the same standard library; the distribution's mapping may differ in another.
  std::mt19937 rng(33);
  // Gives a value from 0 to n - 1. Zero is handled apart because n - 1 would wrap around to the
  // largest size_t.
  const auto below = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Takes its argument by value, so the seeds stay intact for later rounds.
  const auto mutate = [&](std::string bytes) {
    switch (below(5)) {
      case 0: bytes.resize(below(bytes.size() + 1)); break;
      case 1:
        // Changes one to four bytes. The XOR mask runs from 1 to 255, never 0, so a single step
        // cannot leave its byte as it was.
        for (std::size_t n = 1 + below(4); n > 0 && !bytes.empty(); --n) bytes[below(bytes.size())] ^= static_cast<char>(1 + below(255));
        break;
      case 2: {  // a packet length of 0, 15, one past the end or anything
        const std::uint32_t lengths[] = {0, 15, static_cast<std::uint32_t>(bytes.size() + 1), static_cast<std::uint32_t>(rng())};
        const std::string header = live_header(lengths[below(4)], static_cast<std::uint16_t>(below(4)), static_cast<std::uint32_t>(below(9)));
        // Only the first four bytes, the packet length, are replaced; the version and operation of
        // the message stay. The min keeps substr from throwing when fewer than four bytes exist.
        bytes = header.substr(0, 4) + bytes.substr(std::min<std::size_t>(4, bytes.size()));
        break;
      }
      case 3:
        bytes.assign(below(64), '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        break;
      default: bytes += std::string(1 + below(20), static_cast<char>(rng())); break;
    }
    return bytes;
  };

  // Damaged lengths print warnings, and thousands of rounds would flood the test log. The captured
  // text is dropped after the loop.
  testing::internal::CaptureStdout();
  int unexpected = 0;
  for (int i = 0; i < 4000; ++i) {
    // Even rounds damage packets and odd rounds damage payloads, 2000 of each.
    const bool packet = i % 2 == 0;
    const std::string input = mutate(packet ? messages[below(messages.size())] : payloads[below(payloads.size())]);
    try {
      if (packet) {
        unpack(input);
      } else {
        parse_interact_word_v2(input);
        parse_online_rank_v3(input);
        parse_user_info(input);
      }
    } catch (const ApiException&) {
    } catch (const BytesReaderError&) {
    } catch (const std::exception& e) {
      // Handlers are tried in order, so the decoders' own errors have been caught above and do not
      // count. What arrives here, such as a standard library or JSON exception, has leaked
      // through.
      ++unexpected;
      ADD_FAILURE() << "input " << i << ": " << e.what();
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(unexpected, 0);
}

}  // namespace
}  // namespace mirawen::vidkit::live::live_danmaku_test
