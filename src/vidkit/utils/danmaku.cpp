#include "vidkit/utils/danmaku.hpp"

#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/BytesReader.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <functional>
#include <map>
#include <chrono>
#include <cstdio>

namespace mirawen::vidkit {
namespace {

enum Wire : std::uint64_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

[[noreturn]] void broken() { throw ResponseException("解析响应数据错误"); }

// Skips one value of `wire` type; a type protobuf replies of the site never use is a broken reply.
void skip(BytesReader& r, std::uint64_t wire) {
  switch (wire) {
    case kVarint: r.varint(); return;
    case kFixed64: r.ufixed64(true); return;
    case kLength: r.bytes_string(); return;
    case kFixed32: r.ufixed32(true); return;
    default: broken();
  }
}

std::int64_t as_int(std::uint64_t v) { return static_cast<std::int64_t>(v); }

std::string color_text(std::uint64_t value) {
  if (value == 60001) return "special";
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

Json read_fields(std::string_view body, const std::function<bool(BytesReader&, std::uint64_t, std::uint64_t, Json&)>& field,
                 Json out) {
  BytesReader r{std::string(body)};
  while (!r.has_end()) {
    const std::uint64_t key = r.varint();
    if (!field(r, key >> 3, key & 7, out)) skip(r, key & 7);
  }
  return out;
}

Json read_dm_setting(std::string_view body) {
  static const std::map<std::uint64_t, std::pair<char, const char*>> kFields = {
      {1, {'b', "dm_switch"}},     {2, {'b', "ai_switch"}},      {3, {'v', "ai_level"}},
      {4, {'b', "enable_top"}},    {5, {'b', "enable_scroll"}},  {6, {'b', "enable_bottom"}},
      {7, {'b', "enable_color"}},  {8, {'b', "enable_special"}}, {9, {'b', "prevent_shade"}},
      {10, {'b', "dmask"}},        {11, {'f', "opacity"}},       {12, {'v', "dm_area"}},
      {13, {'f', "speed_plus"}},   {14, {'f', "font_size"}},     {15, {'b', "screen_sync"}},
      {16, {'b', "speed_sync"}},   {17, {'s', "font_family"}},   {18, {'b', "bold"}},
      {19, {'v', "font_border"}},  {20, {'s', "draw_type"}},     {22, {'b', nullptr}},
      {24, {'b', nullptr}},        {26, {'b', nullptr}},         {25, {'v', nullptr}},
      {23, {'l', nullptr}},
  };
  return read_fields(
      body,
      [](BytesReader& r, std::uint64_t number, std::uint64_t, Json& out) {
        auto it = kFields.find(number);
        if (it == kFields.end()) return false;
        Json value;
        switch (it->second.first) {
          case 'b': value = r.bool_(); break;
          case 'v': value = r.varint(); break;
          case 'f': value = r.float_(true); break;
          case 's': value = r.string(); break;
          default: r.bytes_string(); break;
        }
        if (it->second.second) out[it->second.second] = std::move(value);
        return true;
      },
      Json::object());
}

Json read_command_dm(std::string_view body) {
  return read_fields(
      body,
      [](BytesReader& r, std::uint64_t number, std::uint64_t, Json& out) {
        static const char* kVarints[] = {nullptr, "id", "oid", "mid"};
        switch (number) {
          case 1: case 2: case 3: out[kVarints[number]] = r.varint(); return true;
          case 4: out["commend"] = r.string(); return true;
          case 5: out["content"] = r.string(); return true;
          case 6: out["progress"] = r.varint(); return true;
          case 7: out["ctime"] = r.string(); return true;
          case 8: out["mtime"] = r.string(); return true;
          case 9: {
            Json extra = Json::parse(r.string(), nullptr, false);
            if (extra.is_discarded()) broken();
            out["extra"] = std::move(extra);
            return true;
          }
          case 10: out["id_str"] = r.string(); return true;
          default: return false;
        }
      },
      Json::object());
}

Json read_image_dms(std::string_view body) {
  Json list = Json::array();
  BytesReader r{std::string(body)};
  while (!r.has_end()) {
    if (r.varint() >> 3 != 1) broken();
    BytesReader entry{r.bytes_string()};
    Json item = {{"texts", Json::array()}};
    while (!entry.has_end()) {
      switch (entry.varint() >> 3) {
        case 1: item["texts"].push_back(entry.string()); break;
        case 2: item["image"] = entry.string(); break;
        case 3: {
          BytesReader inner{entry.bytes_string()};
          while (!inner.has_end()) {
            if (inner.varint() >> 3 != 2) broken();
            item["id"] = inner.varint();
          }
          break;
        }
        default: broken();
      }
    }
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

std::int64_t danmaku_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string format_dm_time(double seconds) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
  std::string text(buf, end);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string Danmaku::to_string() const {
  return std::to_string(send_time) + ", " + format_dm_time(dm_time) + ", " + text;
}

std::size_t Danmaku::length() const { return utils::cp_len(text); }

std::string Danmaku::to_xml() const {
  std::uint64_t rgb = 0;
  auto [end, ec] = std::from_chars(color.data(), color.data() + color.size(), rgb, 16);
  if (color.empty() || ec != std::errc() || end != color.data() + color.size()) {
    throw ArgsException("弹幕颜色不是十六进制：" + color);
  }
  std::string escaped;
  for (char c : text) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else escaped += c;
  }
  return "<d p=\"" + format_dm_time(dm_time) + "," + std::to_string(mode) + "," + std::to_string(font_size) + "," +
         std::to_string(rgb) + "," + std::to_string(send_time) + "," + std::to_string(pool) + "," + crc32_id + "," +
         std::to_string(id_) + ",11\">" + escaped + "</d>";
}

std::int64_t Danmaku::crack_uid(std::string_view crc32_id) { return std::stoll(vidkit::crack_uid(crc32_id)); }

bool is_danmaku_closed(std::string_view body) { return body == std::string_view("\x10\x01", 2); }

Danmaku read_danmaku_element(std::string_view element) {
  Danmaku dm;
  BytesReader r{std::string(element)};
  while (!r.has_end()) {
    switch (r.varint() >> 3) {
      case 1: dm.id_ = as_int(r.varint()); break;
      case 2: dm.dm_time = static_cast<double>(r.varint()) / 1000; break;
      case 3: dm.mode = static_cast<int>(r.varint()); break;
      case 4: dm.font_size = static_cast<int>(r.varint()); break;
      case 5: dm.color = color_text(r.varint()); break;
      case 6: dm.crc32_id = r.string(); break;
      case 7: dm.text = r.string(); break;
      case 8: dm.send_time = as_int(r.varint()); break;
      case 9: dm.weight = as_int(r.varint()); break;
      case 10: dm.action = r.string(); break;
      case 11: dm.pool = static_cast<int>(r.varint()); break;
      case 12: dm.id_str = r.string(); break;
      case 13: dm.attr = as_int(r.varint()); break;
      case 14: dm.uid = as_int(r.varint()); break;
      case 15: case 25: case 26: r.varint(); break;
      case 20: case 21: case 22: r.bytes_string(); break;
      default: return dm;
    }
  }
  return dm;
}

std::vector<Danmaku> read_danmaku_segment(std::string_view body) {
  std::vector<Danmaku> out;
  BytesReader r{std::string(body)};
  while (!r.has_end()) {
    const std::uint64_t key = r.varint();
    switch (key >> 3) {
      case 1: out.push_back(read_danmaku_element(r.bytes_string())); break;
      case 4: r.bytes_string(); break;
      case 5:
        r.varint();
        r.varint();
        r.varint();
        r.bytes_string();
        break;
      case 13: skip(r, key & 7); break;
      default: broken();
    }
  }
  return out;
}

Json read_danmaku_view(std::string_view body) {
  return read_fields(
      body,
      [](BytesReader& r, std::uint64_t number, std::uint64_t, Json& out) {
        switch (number) {
          case 1: out["state"] = r.varint(); return true;
          case 2: out["text"] = r.string(); return true;
          case 3: out["text_side"] = r.string(); return true;
          case 4: {
            BytesReader seg{r.bytes_string()};
            Json map = Json::object();
            while (!seg.has_end()) {
              const std::uint64_t key = seg.varint();
              if (key >> 3 == 1) map["page_size"] = seg.varint();
              else if (key >> 3 == 2) map["total"] = seg.varint();
              else skip(seg, key & 7);
            }
            out["dm_seg"] = std::move(map);
            return true;
          }
          case 5: {
            out["flag"] = read_fields(
                r.bytes_string(),
                [](BytesReader& f, std::uint64_t n, std::uint64_t, Json& flag) {
                  if (n == 1) flag["rec_flag"] = f.varint();
                  else if (n == 2) flag["rec_text"] = f.string();
                  else if (n == 3) flag["rec_switch"] = f.varint();
                  else return false;
                  return true;
                },
                Json::object());
            return true;
          }
          case 6: out["special_dms"].push_back(r.string()); return true;
          case 7: out["check_box"] = r.bool_(); return true;
          case 8: out["count"] = r.varint(); return true;
          case 9: out["command_dms"].push_back(read_command_dm(r.bytes_string())); return true;
          case 10: out["dm_setting"] = read_dm_setting(r.bytes_string()); return true;
          case 12: out["image_dms"] = read_image_dms(r.bytes_string()); return true;
          default: return false;
        }
      },
      Json::object());
}

std::vector<SpecialDanmaku> read_special_danmaku_file(std::string_view body) {
  std::vector<SpecialDanmaku> out;
  BytesReader r{std::string(body)};
  while (!r.has_end()) {
    const std::uint64_t key = r.varint();
    if (key >> 3 != 1) {
      skip(r, key & 7);
      continue;
    }
    SpecialDanmaku dm;
    BytesReader e{r.bytes_string()};
    while (!e.has_end()) {
      const std::uint64_t k = e.varint();
      switch (k >> 3) {
        case 1: dm.id_ = as_int(e.varint()); break;
        case 3: dm.mode = static_cast<int>(e.varint()); break;
        case 7: dm.content = e.string(); break;
        case 11: dm.pool = static_cast<int>(e.varint()); break;
        case 12: dm.id_str = e.string(); break;
        default: skip(e, k & 7); break;
      }
    }
    out.push_back(std::move(dm));
  }
  return out;
}

}  // namespace mirawen::vidkit
