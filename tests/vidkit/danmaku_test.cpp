/*
 * Feeds hand-built protobuf bytes to the readers at three levels: single varints, the BytesReader
 * cursor, and the functions that turn whole messages into comments or JSON. Pb assembles the
 * fields, and raw bytes are added where a test needs broken input. Numbers and strings cut off by
 * the end of the data are tolerated, whereas overlong numbers, fixed-width reads past the end and
 * unexpected fields in some messages raise errors. The last test runs random and damaged bytes
 * through the three message readers to check that nothing but those errors comes out.
 */
#include "vidkit/utils/danmaku.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/BytesReader.hpp"
#include "vidkit/utils/varint.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/protobuf_writer.hpp"

#include <random>

namespace mirawen::vidkit {
namespace {

using test::Pb;

TEST(VarintTest, ReadsValuesAndTruncationsAndRefusesOverlongNumbers) {
  // The low seven bits come first: 0x96 0x01 is 22 + 1 * 128 = 150. When the data ends before a
  // final byte the value is 0 and used is one more than the bytes present, so an empty input
  // reports 1.
  struct Row {
    std::string bytes;
    std::uint64_t value;
    std::size_t used;
  } rows[] = {
      {std::string("\x96\x01", 2), 150, 2},
      {"\x01", 1, 1},
      {std::string("\x80", 1), 0, 2},  // the bytes end inside the number
      {"", 0, 1},
      {std::string("\x01\x02", 2), 1, 1},
      {std::string(9, '\xff') + "\x01", UINT64_MAX, 10},  // ten bytes: every bit of 64
  };
  for (const auto& row : rows) {
    auto [value, used] = read_varint(row.bytes);
    EXPECT_EQ(value, row.value) << testing::PrintToString(row.bytes);
    EXPECT_EQ(used, row.used) << testing::PrintToString(row.bytes);
  }
  // Ten bytes that ask for more, followed by an eleventh, exceed what 64 bits can take, so this is
  // an error and not a truncation.
  EXPECT_THROW(read_varint(std::string(10, '\xff') + "\x01"), BytesReaderError);
  // Ten continuation bytes with nothing after them is a truncation, not an overlong number.
  EXPECT_EQ(read_varint(std::string(10, '\x80')).second, 11u);
}

TEST(BytesReaderTest, LengthPrefixedReadsTakeWhatRemainsAndNeverWrapTheCursor) {
  // The length says 5 but two bytes remain, and those are returned. The literal is split because
  // \x05ab would be read as one long hex escape.
  BytesReader r(std::string("\x05" "ab", 3));
  EXPECT_EQ(r.string(), "ab");
  EXPECT_TRUE(r.has_end());

  // A declared length near 2^64 would wrap a plain position sum back to the start.
  BytesReader huge(test::pb_varint(UINT64_MAX - 1) + "xyz");
  EXPECT_EQ(huge.bytes_string(), "xyz");
  EXPECT_TRUE(huge.has_end());
  // At the end a varint reads as 0 and the cursor stays where it is.
  EXPECT_EQ(huge.varint(), 0u);
  EXPECT_TRUE(huge.has_end());

  // 0xff can't occur in UTF-8, and 0xe4 opens a three-byte character that the data cuts short.
  BytesReader bad(std::string("\x04" "a\xff" "b\xe4", 5));
  EXPECT_EQ(bad.string(), "ab");  // undecodable bytes are dropped
}

TEST(BytesReaderTest, FixedWidthValuesBoundsAndPosition) {
  BytesReader r(std::string("\x01\x02\xff\xfe\x00\x00\x80\x3f\x07", 9));
  // Without the flag the first byte is the high one; passing true reads little-endian.
  EXPECT_EQ(r.ufixed16(), 0x0102);
  EXPECT_EQ(r.fixed16(true), -257);  // 0xfeff little-endian
  // The bytes 00 00 80 3f are 0x3f800000 in little-endian order, the float 1.0.
  EXPECT_FLOAT_EQ(r.float_(true), 1.0f);
  EXPECT_THROW(r.fixed16(), BytesReaderError);  // one byte left
  // The failed two-byte read must leave the cursor on the last byte, so the next call can still
  // use it.
  EXPECT_EQ(r.get_pos(), 8u);
  EXPECT_FALSE(r.bool_());  // 7 is not 1
  EXPECT_THROW(r.byte(), BytesReaderError);
  EXPECT_THROW(r.set_pos(-1), BytesReaderError);
  // Nine bytes give positions 0 to 8; the end itself is not accepted as a target.
  EXPECT_THROW(r.set_pos(9), BytesReaderError);
  r.set_pos(0);
  EXPECT_EQ(r.byte(), 1);
}

TEST(DanmakuTest, RecordTextFormAndXml) {
  const Danmaku enum_members{.text = "x", .mode = DmMode::TOP, .font_size = DmFontSize::BIG};
  EXPECT_EQ(enum_members.mode, 5);
  EXPECT_EQ(enum_members.font_size, 36);

  // The default send time is the moment of creation, so it is bracketed by two clock readings
  // instead of being compared with a fixed value.
  const auto before = danmaku_now();
  const Danmaku fresh{.text = "你好"};
  EXPECT_GE(fresh.send_time, before);
  EXPECT_LE(fresh.send_time, danmaku_now());
  // Two characters, although they take six bytes in UTF-8.
  EXPECT_EQ(fresh.length(), 2u);

  Danmaku d{.text = "a<b", .dm_time = 5, .send_time = 1700000000};
  // Whole seconds keep a decimal, so 5 prints as 5.0, and the default colour is written as the
  // decimal 16777215.
  EXPECT_EQ(d.to_xml(), R"(<d p="5.0,1,25,16777215,1700000000,0,,-1,11">a&lt;b</d>)");
  EXPECT_EQ(d.to_string(), "1700000000, 5.0, a<b");
  d.text = "Tom & Jerry >";
  d.dm_time = 1.5;
  // Colours are hex text without a prefix: ff00 is 65280 in the XML. "special" is not a number, so
  // to_xml refuses it.
  d.color = "ff00";
  EXPECT_EQ(d.to_xml(), R"(<d p="1.5,1,25,65280,1700000000,0,,-1,11">Tom &amp; Jerry &gt;</d>)");
  d.color = "special";
  EXPECT_THROW(d.to_xml(), ArgsException);
}

// Every element field once, in the site's order.
std::string full_element() {
  // Field 2 is in milliseconds, so 1500 is read back as 1.5 seconds, and colour 65280 as "ff00".
  // The element also serves as a seed for the random test at the end.
  return Pb()
      .varint(1, 99)
      .varint(2, 1500)
      .varint(3, 5)
      .varint(4, 18)
      .varint(5, 65280)
      .bytes(6, "abc123")
      .bytes(7, "好看")
      .varint(8, 1700000001)
      .varint(9, 3)
      .bytes(10, "act")
      .varint(11, 1)
      .bytes(12, "99s")
      .varint(13, 4)
      .varint(14, 42)
      .varint(15, 1)
      .bytes(20, "x")
      .bytes(21, "y")
      .bytes(22, "z")
      .varint(25, 1)
      .varint(26, 1)
      .str();
}

TEST(DanmakuSegmentTest, ReadsEveryElementFieldAndTheTopLevelTable) {
  // Other top-level fields stand before, between and after the start of the comments; the reader
  // has to step over them and still find both elements.
  const std::string body = Pb()
                               .bytes(4, "settings")  // before the comments
                               .bytes(1, full_element())
                               .varint(5, 1)
                               .str() +
                           test::pb_varint(2) + test::pb_varint(3) + test::pb_varint(4) + "\x01z" +
                           Pb().varint(13, 7).bytes(1, Pb().varint(5, 60001).bytes(7, "二").str()).str();
  const auto list = read_danmaku_segment(body);
  ASSERT_EQ(list.size(), 2u);
  const Danmaku& d = list[0];
  EXPECT_EQ(d.id_, 99);
  EXPECT_DOUBLE_EQ(d.dm_time, 1.5);
  EXPECT_EQ(d.mode, 5);
  EXPECT_EQ(d.font_size, 18);
  EXPECT_EQ(d.color, "ff00");
  EXPECT_EQ(d.crc32_id, "abc123");
  EXPECT_EQ(d.text, "好看");
  EXPECT_EQ(d.send_time, 1700000001);
  EXPECT_EQ(d.weight, 3);
  EXPECT_EQ(d.action, "act");
  EXPECT_EQ(d.pool, 1);
  EXPECT_EQ(d.id_str, "99s");
  EXPECT_EQ(d.attr, 4);
  EXPECT_EQ(d.uid, 42);
  // The value 60001 stands for a special colour and becomes a word instead of hex.
  EXPECT_EQ(list[1].color, "special");
  EXPECT_EQ(list[1].text, "二");
  // The second element carries no id, so the default of -1 remains.
  EXPECT_EQ(list[1].id_, -1);

  // An unknown element field ends that element; what was read stands.
  const auto cut = read_danmaku_element(Pb().bytes(7, "a").varint(30, 1).bytes(12, "lost").str());
  EXPECT_EQ(cut.text, "a");
  EXPECT_EQ(cut.id_str, "");

  // The hex text has no leading zeros: 255 gives "ff" and 0 gives "0".
  struct Colour {
    std::uint64_t value;
    const char* text;
  } colours[] = {{16777215, "ffffff"}, {255, "ff"}, {0, "0"}, {60001, "special"}};
  for (const auto& c : colours) {
    EXPECT_EQ(read_danmaku_element(Pb().varint(5, c.value).str()).color, c.text);
  }

  EXPECT_TRUE(read_danmaku_segment("").empty());
  // 0x10 is the tag of field 2 with a varint, and its value 1 means closed. The segment reader
  // raises an error for the same bytes, so callers need this check to tell a closed list from a
  // bad answer.
  EXPECT_TRUE(is_danmaku_closed(std::string("\x10\x01", 2)));
  EXPECT_FALSE(is_danmaku_closed(""));
  EXPECT_THROW(read_danmaku_segment(std::string("\x10\x01", 2)), ResponseException);
  EXPECT_THROW(read_danmaku_segment(Pb().varint(3, 1).str()), ResponseException);
}

TEST(DanmakuViewTest, ReadsEveryField) {
  // Fields 22 to 26 are set here but missing from the expected JSON: the reader must consume them
  // without reporting them.
  const Pb setting = Pb()
                         .flag(1, true).flag(2, false).varint(3, 3).flag(4, true).flag(5, true).flag(6, false)
                         .flag(7, true).flag(8, true).flag(9, false).flag(10, true).float32(11, 0.5f)
                         .varint(12, 50).float32(13, 1.25f).float32(14, 0.75f).flag(15, true).flag(16, false)
                         .bytes(17, "sans").flag(18, true).varint(19, 2).bytes(20, "canvas").flag(22, true)
                         .bytes(23, "drop").flag(24, false).varint(25, 300).flag(26, true);
  // Field 9 is JSON in a string and is expected back as a parsed object, not as text.
  const Pb command = Pb()
                         .varint(1, 1).varint(2, 2).varint(3, 3).bytes(4, "#UP#").bytes(5, "关注")
                         .varint(6, 5000).bytes(7, "c").bytes(8, "m").bytes(9, R"({"k":1})").bytes(10, "1");
  // Field 1 repeats and collects into a list, while the id sits one level deeper, in field 2 of
  // the nested message.
  const Pb images = Pb().message(1, Pb().bytes(1, "哈").bytes(1, "嘿").bytes(2, "//i0/x.png").message(3, Pb().varint(2, 77)));
  const std::string body = Pb()
                               .varint(1, 1)
                               .bytes(2, "t")
                               .bytes(3, "side")
                               .message(4, Pb().varint(1, 360).varint(2, 3))
                               .message(5, Pb().varint(1, 1).bytes(2, "rec").varint(3, 0))
                               .bytes(6, "https://a/1.bin")
                               .bytes(6, "https://a/2.bin")
                               .flag(7, true)
                               .varint(8, 12)
                               .message(9, command)
                               .message(10, setting)
                               .varint(11, 9)  // unknown: skipped by its wire type
                               .message(12, images)
                               .str();
  const Json view = read_danmaku_view(body);
  const Json want = Json::parse(R"({
    "state": 1, "text": "t", "text_side": "side", "dm_seg": {"page_size": 360, "total": 3},
    "flag": {"rec_flag": 1, "rec_text": "rec", "rec_switch": 0},
    "special_dms": ["https://a/1.bin", "https://a/2.bin"], "check_box": true, "count": 12,
    "command_dms": [{"id": 1, "oid": 2, "mid": 3, "commend": "#UP#", "content": "关注", "progress": 5000,
                     "ctime": "c", "mtime": "m", "extra": {"k": 1}, "id_str": "1"}],
    "dm_setting": {"dm_switch": true, "ai_switch": false, "ai_level": 3, "enable_top": true,
                   "enable_scroll": true, "enable_bottom": false, "enable_color": true, "enable_special": true,
                   "prevent_shade": false, "dmask": true, "opacity": 0.5, "dm_area": 50, "speed_plus": 1.25,
                   "font_size": 0.75, "screen_sync": true, "speed_sync": false, "font_family": "sans",
                   "bold": true, "font_border": 2, "draw_type": "canvas"},
    "image_dms": [{"texts": ["哈", "嘿"], "image": "//i0/x.png", "id": 77}]
  })");
  // The floats 0.5, 1.25 and 0.75 are exact in binary, so comparing whole documents works without
  // a tolerance.
  EXPECT_EQ(view, want) << view.dump();

  // Absent fields are left out instead of being filled with defaults, so an empty body gives an
  // empty object.
  EXPECT_EQ(read_danmaku_view(""), Json::object());
  // Inside the image message an unexpected field is an error, unlike the unknown top-level field
  // 11 above, which is skipped.
  EXPECT_THROW(read_danmaku_view(Pb().message(12, Pb().varint(2, 1)).str()), ResponseException);
  EXPECT_THROW(read_danmaku_view(Pb().message(9, Pb().bytes(9, "{not json")).str()), ResponseException);
}

TEST(SpecialDanmakuFileTest, ReadsCommentsAndSkipsOtherFields) {
  const Pb comment = Pb()
                         .varint(1, 5)
                         .varint(3, 7)
                         .varint(4, 1)
                         .varint(5, 2)
                         .bytes(6, "hash")
                         .bytes(7, "[0,0,\"1\"]")
                         .varint(8, 3)
                         .varint(11, 2)
                         .bytes(12, "5s");
  // Field 2 at the top level is skipped. The empty message still yields an entry, which shows the
  // defaults: special mode and empty content.
  const auto list = read_special_danmaku_file(Pb().varint(2, 9).message(1, comment).message(1, Pb()).str());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id_, 5);
  EXPECT_EQ(list[0].mode, 7);
  EXPECT_EQ(list[0].content, "[0,0,\"1\"]");
  EXPECT_EQ(list[0].pool, 2);
  EXPECT_EQ(list[0].id_str, "5s");
  EXPECT_EQ(list[1].mode, DmMode::SPECIAL);
  EXPECT_EQ(list[1].content, "");
}

// Random and mutated bytes through the three readers: they either read or fail with a reader
// error, never anything else (and, under the sanitizers, never read out of bounds).
TEST(DanmakuReadersFuzzTest, RandomAndMutatedBytesFailCleanly) {
  // One valid message for each reader, so that mutated input gets past the first tags more often
  // than pure noise would.
  const std::string seeds[] = {
      Pb().bytes(1, full_element()).bytes(4, "s").str(),
      Pb().bytes(6, "u").message(4, Pb().varint(1, 1)).message(12, Pb().message(1, Pb().bytes(1, "t"))).str(),
      Pb().message(1, Pb().varint(1, 5).bytes(7, "c")).str(),
  };
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937_64 rng(20261214);
  // Each input goes through all three readers, whichever one it was built for. An exception of
  // another type escapes the lambda and fails the test.
  auto check = [](const std::string& bytes) {
    for (int reader = 0; reader < 3; ++reader) {
      try {
        if (reader == 0) read_danmaku_segment(bytes);
        if (reader == 1) read_danmaku_view(bytes);
        if (reader == 2) read_special_danmaku_file(bytes);
      } catch (const BytesReaderError&) {
      } catch (const ResponseException&) {
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(rng() % 64, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    check(bytes);
    std::string mutated = seeds[round % 3];
    // One to four changes per round, each working on the result of the one before.
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
      const auto at = rng() % mutated.size();
      switch (rng() % 3) {
        case 0: mutated[at] = static_cast<char>(rng()); break;
        // The position is inside the string, and erase stops at its end when fewer bytes are left
        // than asked for.
        case 1: mutated.erase(at, 1 + rng() % 3); break;
        // The inserted byte has its high bit set, so inside a varint it asks for a further byte
        // and shifts what follows.
        default: mutated.insert(at, 1, static_cast<char>(0x80 | rng())); break;
      }
      // Erasing can empty the string, and the next pass would then take a remainder by zero when
      // it picks a position.
      if (mutated.empty()) mutated = "\x0a";
    }
    check(mutated);
  }
}

}  // namespace
}  // namespace mirawen::vidkit
