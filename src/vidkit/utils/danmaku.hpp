#pragma once
// Bullet comments: the record `Danmaku`, the special comment, their XML element, and the readers of
// the site's protobuf replies (comment segments, the page's comment view, special-comment files).
// The readers raise BytesReaderError or ResponseException("解析响应数据错误") on a broken reply.

#include "utils/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::vidkit {

// Display modes; plain enumerators so a member can be given where a number is stored.
struct DmMode {
  enum : int { FLY = 1, BOTTOM = 4, TOP = 5, REVERSE = 6, ADVANCE = 7, CODE = 8, SPECIAL = 9 };
};

struct DmFontSize {
  enum : int { EXTREME_SMALL = 12, SUPER_SMALL = 16, SMALL = 18, NORMAL = 25, BIG = 36, SUPER_BIG = 45, EXTREME_BIG = 64 };
};

// Now in whole Unix seconds: the send time of a record built without one.
std::int64_t danmaku_now();

struct Danmaku {
  std::string text{};
  double dm_time = 0.0;  // seconds into the video
  std::int64_t send_time = danmaku_now();
  std::string crc32_id{};        // the sender's uid through CRC32, hex
  std::string color = "ffffff";  // hex RGB; "special" for the member-only colours
  std::int64_t weight = -1;
  std::int64_t id_ = -1;
  std::string id_str{};
  std::string action{};
  int mode = DmMode::FLY;
  int font_size = DmFontSize::NORMAL;
  bool is_sub = false;
  int pool = 0;  // 0 ordinary, 1 subtitle, 2 special
  std::int64_t attr = -1;
  std::int64_t uid = -1;

  // "send_time, dm_time, text".
  std::string to_string() const;
  // Characters of the text.
  std::size_t length() const;
  // <d p="time,mode,size,colour,send time,pool,crc32,id,11">escaped text</d>; a colour that is not
  // hex raises ArgsException.
  std::string to_xml() const;
  // The sender uid behind a CRC32 hex text (-1 when none is found).
  static std::int64_t crack_uid(std::string_view crc32_id);
};

struct SpecialDanmaku {
  std::string content{};
  std::int64_t id_ = -1;
  std::string id_str{};
  int mode = DmMode::SPECIAL;
  int pool = 2;

  const std::string& to_string() const { return content; }
};

// The shortest decimal text of a time that keeps ".0" on a whole value ("5.0", "1.5").
std::string format_dm_time(double seconds);

// The two-byte segment answer that means the video's bullet comments are closed.
bool is_danmaku_closed(std::string_view body);
// One comment element of a segment; an unknown field ends it, the fields read so far stand.
Danmaku read_danmaku_element(std::string_view element);
// A segment reply, comments in reply order. Top-level fields besides 1, 4, 5 and 13 are a broken reply.
std::vector<Danmaku> read_danmaku_segment(std::string_view body);
// The page's comment view as a map (keys present only for the fields that occurred).
Json read_danmaku_view(std::string_view body);
// A special-comment file.
std::vector<SpecialDanmaku> read_special_danmaku_file(std::string_view body);

}  // namespace mirawen::vidkit
