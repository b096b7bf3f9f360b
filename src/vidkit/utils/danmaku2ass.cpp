/*
 * Turns bullet-comment files of several sites into one ASS subtitle text. A format name, given or
 * detected from the first characters, selects a reader that appends entries to a shared list,
 * which is then sorted by time and converted. Positioned entries keep their raw JSON until output,
 * while plain ones are measured and given pixel rows according to who held those rows before; that
 * search relies on the time order. A broken comment is skipped with a warning, but an unknown
 * format or a file that cannot be opened ends the run.
 */
#include "vidkit/utils/danmaku2ass.hpp"

#include "utils/display.hpp"
#include "utils/json.hpp"
#include "utils/random.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace mirawen::vidkit {
namespace {

constexpr const char* kHomePage = "https://mirawen.invalid/danmaku2ass";
constexpr double kPi = 3.14159265358979323846;

// ---- small conversions ------------------------------------------------------------------------

// Python's int() of a text: blanks around, an optional sign, decimal digits.
std::int64_t parse_int(std::string_view text) {
  text = utils::strip(text);
  // from_chars takes a minus sign but no plus, so the plus is dropped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check rejects a partly numeric text: "12a" stops after "12" and throws. Callers rely
  // on this exception to skip a comment, or to try the text as a real number instead.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("not an integer: " + std::string(text));
  }
  return v;
}

// Same rules as parse_int, but for reals, so "1.5" and "1e3" both pass. from_chars ignores the
// locale, so the decimal mark is a point on every host.
double parse_float(std::string_view text) {
  text = utils::strip(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("not a number: " + std::string(text));
  }
  return v;
}

// A JSON value as Python's int() would take it: integers, reals cut to their whole part, texts.
std::int64_t json_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (v.is_number_float()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return parse_int(v.get_ref<const std::string&>());
  throw std::invalid_argument("not an integer: " + v.dump());
}

// Numbers come through as they are and texts go through parse_float. Null, arrays and objects
// throw, which the callers turn into a skipped comment.
double json_float(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return parse_float(v.get_ref<const std::string&>());
  throw std::invalid_argument("not a number: " + v.dump());
}

// Python's str() of a JSON value.
std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Numbers, arrays and objects come out as compact JSON text.
  return v.dump();
}

// Whole number with halves to even, as "%.0f" writes it.
std::string f0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// At least two upper-case digits, zero-padded: 5 gives "05" and 255 gives "FF". Callers pass 0 to
// 255, the range of one ASS colour or alpha byte.
std::string hex2(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

// Python's round() to a whole number: halves to even.
double round_even(double v) { return std::nearbyint(v); }

// ASS alpha runs the other way from opacity: 0 is opaque and 255 invisible. Opacity 0.8 gives 255
// - 204 = 51, written as "33".
int alpha_of(double opacity) { return 255 - static_cast<int>(round_even(opacity * 255)); }

// An empty text still counts as one line, so a plain comment has a height of at least its font
// size.
std::size_t line_count(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// Characters of the longest line.
std::size_t longest_line(std::string_view s) {
  std::size_t best = 0;
  for (const auto& line : utils::split(s, "\n")) best = std::max(best, utils::cp_len(line));
  return best;
}

// Builds an entry with an estimated box: every character is taken as a square of `size`, and lines
// are stacked without a gap. "ab\ncde" at size 25 becomes 50 high and 75 wide. The row search and
// the scrolling distance both rest on this estimate, so line breaks must already be real "\n"
// here.
CommentEntry plain(double time, std::int64_t send_time, std::int64_t index, std::string text, CommentKind kind,
                   std::int64_t colour, double size) {
  CommentEntry c{time, send_time, index, std::move(text), kind, colour, size, 0, 0};
  // Measured on c.text, because `text` has been moved from by now.
  c.height = static_cast<double>(line_count(c.text)) * size;
  c.width = static_cast<double>(longest_line(c.text)) * size;
  return c;
}

void invalid_comment(const std::string& what) { utils::log("Invalid comment: " + what, "WARN"); }

// ---- XML ----------------------------------------------------------------------------------------

struct XmlDoc {
  xmlDocPtr doc;
  // Recovery mode keeps whatever part of a damaged file could be parsed, and network access is
  // off. The constructor throws only when no tree comes back at all.
  explicit XmlDoc(std::string_view text)
      : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                          XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                              XML_PARSE_HUGE)) {
    if (!doc) throw std::runtime_error("XML 解析失败");
  }
  ~XmlDoc() { xmlFreeDoc(doc); }
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;
};

// The type is tested first because other node types carry names too; libxml2 calls its text nodes
// "text". The comparison is case-sensitive.
bool named(xmlNodePtr n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Every element named `name` below `node`, in document order.
void collect(xmlNodePtr node, const char* name, std::vector<xmlNodePtr>& out) {
  // Covers `node`, the siblings after it and everything below them. Callers start it at the root
  // or at a first child; a null start finds nothing.
  for (xmlNodePtr n = node; n; n = n->next) {
    // Recording the node before its children is what gives document order.
    if (named(n, name)) out.push_back(n);
    if (n->children) collect(n->children, name, out);
  }
}

// The pointers belong to `doc`. A document without a root gives an empty list.
std::vector<xmlNodePtr> elements(const XmlDoc& doc, const char* name) {
  std::vector<xmlNodePtr> out;
  collect(xmlDocGetRootElement(doc.doc), name, out);
  return out;
}

// Searches all depths below `node`, not just direct children, and never returns null. A missing
// element throws, so the caller's whole comment is skipped.
xmlNodePtr first_element(xmlNodePtr node, const char* name) {
  std::vector<xmlNodePtr> found;
  if (node->children) collect(node->children, name, found);
  if (found.empty()) throw std::invalid_argument(std::string("missing element ") + name);
  return found.front();
}

// Distinguishes an absent attribute (nullopt) from an empty one (""). xmlGetProp hands out its own
// copy, which has to be released with xmlFree after the text is taken over.
std::optional<std::string> attribute(xmlNodePtr n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string required(xmlNodePtr n, const char* name) {
  auto v = attribute(n, name);
  if (!v) throw std::invalid_argument(std::string("missing attribute ") + name);
  return *v;
}

// Joins the text of the node and all its descendants, with entities resolved. This is a fresh copy
// as well and needs xmlFree.
std::string content(xmlNodePtr n) {
  xmlChar* v = xmlNodeGetContent(n);
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// The node as XML text, for the warning about a broken comment. The text is copied out before the
// buffer that holds it is freed.
std::string dump_node(xmlNodePtr n) {
  xmlBufferPtr buf = xmlBufferCreate();
  xmlNodeDump(buf, n->doc, n, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return out;
}

// Reads each element with `read`, skipping a broken one with the warning.
template <typename Read>
void each_element(const XmlDoc& doc, const char* name, std::vector<CommentEntry>& out, Read read) {
  const auto found = elements(doc, name);
  // The position counts skipped elements too, so it stays the element's place among those of that
  // name in the file. Two readers store it as the entry's index, which later breaks ties in the
  // sort.
  for (std::size_t i = 0; i < found.size(); ++i) {
    try {
      read(found[i], static_cast<std::int64_t>(i), out);
    } catch (const std::exception&) {
      // A failure costs only this element. The readers push their entry as the last step, so
      // nothing half-read is left in `out`.
      invalid_comment(dump_node(found[i]));
    }
  }
}

// Three outcomes: a kind to show, nullopt for a comment dropped without a word, and an exception
// for an unknown mode, which each_element turns into a warning.
std::optional<CommentKind> site_kind(std::int64_t mode) {
  switch (mode) {
    case 1:
      return CommentKind::SCROLL;
    case 4:
      return CommentKind::BOTTOM;
    case 5:
      return CommentKind::TOP;
    case 6:
      return CommentKind::REVERSE;
    case 7:
      return CommentKind::BILIPOS;
    case 8:
      return std::nullopt;  // code comments are not shown
  }
  throw std::invalid_argument("unknown mode " + std::to_string(mode));
}

// The site's format; `v2` is the newer order of values.
void read_bilibili(std::string_view text, double font_size, bool v2, std::vector<CommentEntry>& out) {
  const XmlDoc doc(text);
  each_element(doc, "d", out, [&](xmlNodePtr d, std::int64_t i, std::vector<CommentEntry>& list) {
    // An element without content is dropped silently, before its attributes are checked.
    if (!d->children) return;
    const auto p = utils::split(required(d, "p"), ",");
    // The limit is one past the highest index read below: 4 in the older order and 6 in the newer.
    if (p.size() < (v2 ? 7u : 5u)) throw std::invalid_argument("too few values");
    const auto kind = site_kind(parse_int(p[v2 ? 3 : 1]));
    if (!kind) return;
    // The newer order gives milliseconds, the older one seconds: "1500" and "1.5" both give 1.5.
    const double time = v2 ? parse_float(p[2]) / 1000 : parse_float(p[0]);
    const std::int64_t send_time = parse_int(p[v2 ? 6 : 4]);
    const std::int64_t size_value = parse_int(p[v2 ? 4 : 2]);
    const std::int64_t colour = parse_int(p[v2 ? 5 : 3]);
    std::string body = content(d);
    if (*kind == CommentKind::BILIPOS) {
      // The body of a positioned comment is JSON that write_bilibili_positioned parses later, so
      // it is stored untouched. Its size stays in the site's units, as zoom is applied on output,
      // and its box is 0 by 0 because it takes no rows.
      list.push_back({time, send_time, i, std::move(body), *kind, colour, static_cast<double>(size_value), 0, 0});
    } else {
      // "/n" is two ordinary characters in the site's text and must become a line break before
      // `plain` counts lines. The size is relative to 25: 36 with a font size of 50 gives 72.
      list.push_back(plain(time, send_time, i, utils::replace_all(body, "/n", "\n"), *kind, colour,
                           static_cast<double>(size_value) * font_size / 25.0));
    }
  });
}

// Colour words of the "mail" attribute as 0xRRGGBB; several words share one value. The table is
// built on the first call and kept for later ones.
const std::map<std::string, std::int64_t, std::less<>>& niconico_colours() {
  static const std::map<std::string, std::int64_t, std::less<>> colours = {
      {"red", 0xff0000},          {"pink", 0xff8080},          {"orange", 0xffcc00},      {"yellow", 0xffff00},
      {"green", 0x00ff00},        {"cyan", 0x00ffff},          {"blue", 0x0000ff},        {"purple", 0xc000ff},
      {"black", 0x000000},        {"niconicowhite", 0xcccc99}, {"white2", 0xcccc99},      {"truered", 0xcc0033},
      {"red2", 0xcc0033},         {"passionorange", 0xff6600}, {"orange2", 0xff6600},     {"madyellow", 0x999900},
      {"yellow2", 0x999900},      {"elementalgreen", 0x00cc66}, {"green2", 0x00cc66},     {"marineblue", 0x33ffcc},
      {"blue2", 0x33ffcc},        {"nobleviolet", 0x6633cc},   {"purple2", 0x6633cc}};
  return colours;
}

void read_niconico(std::string_view text, double font_size, std::vector<CommentEntry>& out) {
  const XmlDoc doc(text);
  each_element(doc, "chat", out, [&](xmlNodePtr chat, std::int64_t, std::vector<CommentEntry>& list) {
    if (!chat->children) return;
    std::string body = content(chat);
    // Texts that begin with a slash are dropped without a warning.
    if (body.starts_with("/")) return;
    // This format numbers its own comments, so "no" is the index instead of the element's
    // position.
    const std::int64_t index = parse_int(required(chat, "no"));
    // "vpos" counts hundredths of a second and may be negative, which is raised to 0: "250" gives
    // 2.5 and "-30" gives 0.
    const double time = static_cast<double>(std::max<std::int64_t>(parse_int(required(chat, "vpos")), 0)) * 0.01;
    const std::int64_t send_time = parse_int(required(chat, "date"));
    CommentKind kind = CommentKind::SCROLL;
    std::int64_t colour = 0xffffff;
    double size = font_size;
    // Words apply from left to right, so of two colours or two positions the later one wins.
    // Unknown words are ignored, and a missing attribute leaves a white scrolling comment of
    // normal size.
    for (const auto& token : utils::split_ws(attribute(chat, "mail").value_or(""))) {
      if (token == "ue") {
        kind = CommentKind::TOP;
      } else if (token == "shita") {
        kind = CommentKind::BOTTOM;
      } else if (token == "big") {
        // Two steps of 1.2, as 0.64 below is two steps of 0.8: a font size of 25 becomes 36 or 16.
        size = font_size * 1.44;
      } else if (token == "small") {
        size = font_size * 0.64;
      } else if (auto it = niconico_colours().find(token); it != niconico_colours().end()) {
        colour = it->second;
      }
    }
    list.push_back(plain(time, send_time, index, std::move(body), kind, colour, size));
  });
}

// Unix seconds of "%Y-%m-%d %H:%M:%S" read as UTC, less the 8 hours of UTC+8.
std::int64_t miomio_time(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) throw std::invalid_argument("bad time " + text);
  // timegm ignores the time zone of the host, where mktime would shift the result from machine to
  // machine. "1970-01-01 08:00:00" gives 28800 - 28800 = 0.
  return static_cast<std::int64_t>(timegm(&tm)) - 28800;
}

void read_miomio(std::string_view text, double font_size, std::vector<CommentEntry>& out) {
  const XmlDoc doc(text);
  each_element(doc, "data", out, [&](xmlNodePtr data, std::int64_t i, std::vector<CommentEntry>& list) {
    // Each record needs "message", "playTime" and "times" somewhere below it; a missing one throws
    // and the record is skipped.
    xmlNodePtr message = first_element(data, "message");
    const std::int64_t mode = parse_int(required(message, "mode"));
    CommentKind kind;
    if (mode == 1) {
      kind = CommentKind::SCROLL;
    } else if (mode == 4) {
      kind = CommentKind::BOTTOM;
    } else if (mode == 5) {
      kind = CommentKind::TOP;
    } else {
      throw std::invalid_argument("unknown mode");
    }
    const double time = parse_float(content(first_element(data, "playTime")));
    const std::int64_t send_time = miomio_time(content(first_element(data, "times")));
    // The text is used as it stands, without the "/n" replacement of the Bilibili reader. Size is
    // relative to 25 here as well.
    list.push_back(plain(time, send_time, i, content(message), kind, parse_int(required(message, "color")),
                         static_cast<double>(parse_int(required(message, "fontsize"))) * font_size / 25.0));
  });
}

// ---- JSON formats -------------------------------------------------------------------------------

void read_acfun(std::string_view text, double font_size, std::vector<CommentEntry>& out) {
  const Json root = Json::parse(text);
  // The comments are the third element of the outer array. This access lies outside the try block,
  // so a file of another shape fails as a whole, while a bad item below costs only itself.
  const Json& list = root.at(2);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    try {
      // "c" packs time, colour, mode, size, a value not read here, and send time, in that order.
      const auto c = utils::split(item.at("c").get<std::string>(), ",");
      if (c.size() < 6) throw std::invalid_argument("too few values");
      const std::int64_t mode = parse_int(c[2]);
      const double time = parse_float(c[0]);
      const std::int64_t colour = parse_int(c[1]);
      const double size = static_cast<double>(parse_int(c[3])) * font_size / 25.0;
      const std::int64_t send_time = parse_int(c[5]);
      const std::string m = item.at("m").get<std::string>();
      const auto index = static_cast<std::int64_t>(i);
      if (mode == 7) {
        // Checked now because write_acfun_positioned looks values up by key. Malformed JSON throws
        // from the parse and ends in the same warning.
        if (!Json::parse(m).is_object()) throw std::invalid_argument("not an object");
        // The raw JSON is kept as the text. Unlike the Bilibili positioned entry, the size is
        // already scaled to the chosen font size, and zoom is applied on top at output.
        out.push_back({time, send_time, index, m, CommentKind::ACFUNPOS, colour, size, 0, 0});
        continue;
      }
      CommentKind kind;
      if (mode == 1 || mode == 2) {
        kind = CommentKind::SCROLL;
      } else if (mode == 4) {
        kind = CommentKind::BOTTOM;
      } else if (mode == 5) {
        kind = CommentKind::TOP;
      } else {
        throw std::invalid_argument("unknown mode");
      }
      // Handles the two characters backslash and "r" as well as a real carriage return; both
      // become the "\n" that `plain` counts.
      const std::string body = utils::replace_all(utils::replace_all(m, "\\r", "\n"), "\r", "\n");
      out.push_back(plain(time, send_time, index, body, kind, colour, size));
    } catch (const std::exception&) {
      invalid_comment(item.dump());
    }
  }
}

// Size codes 0, 1 and 2 use the same factors as the Niconico sizes, so a font size of 25 gives 16,
// 25 or 36. Other codes throw and the comment is skipped.
double tudou_size(std::int64_t code, double font_size) {
  if (code == 0) return font_size * 0.64;
  if (code == 1) return font_size;
  if (code == 2) return font_size * 1.44;
  throw std::invalid_argument("unknown size");
}

// Position 0 is accepted as scrolling only when `zero_scrolls` is set, which read_tudou2 does; for
// read_tudou it is an unknown position.
CommentKind tudou_kind(std::int64_t pos, bool zero_scrolls) {
  if (pos == 3 || (zero_scrolls && pos == 0)) return CommentKind::SCROLL;
  if (pos == 4) return CommentKind::BOTTOM;
  if (pos == 6) return CommentKind::TOP;
  throw std::invalid_argument("unknown position");
}

void read_tudou(std::string_view text, double font_size, std::vector<CommentEntry>& out) {
  const Json root = Json::parse(text);
  const Json& list = root.at("comment_list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    try {
      const CommentKind kind = tudou_kind(json_int(item.at("pos")), false);
      const double size = tudou_size(json_int(item.at("size")), font_size);
      // Milliseconds cut to whole seconds: 12900 gives 12, not 12.9.
      const double time = std::trunc(json_float(item.at("replay_time")) * 0.001);
      out.push_back(plain(time, json_int(item.at("commit_time")), static_cast<std::int64_t>(i),
                          item.at("data").get<std::string>(), kind, json_int(item.at("color")), size));
    } catch (const std::exception&) {
      invalid_comment(item.dump());
    }
  }
}

void read_tudou2(std::string_view text, double font_size, std::vector<CommentEntry>& out) {
  const Json root = Json::parse(text);
  const Json& list = root.at("result");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    try {
      // The properties are JSON text stored inside a JSON string, so they need a second parse.
      const Json props = Json::parse(item.at("propertis").get<std::string>());
      // Properties may be left out: the defaults are a scrolling comment, normal size and
      // 16777215, which is white (0xffffff). A missing "propertis" text itself makes the item
      // fail.
      const CommentKind kind = tudou_kind(json_int(props.value("pos", Json(3))), true);
      const double size = tudou_size(json_int(props.value("size", Json(1))), font_size);
      const double time = std::trunc(json_float(item.at("playat")) * 0.001);
      // "createtime" is in milliseconds too and is brought to whole seconds, the unit the other
      // readers store.
      const auto send_time = static_cast<std::int64_t>(std::trunc(json_float(item.at("createtime")) * 0.001));
      out.push_back(plain(time, send_time, static_cast<std::int64_t>(i), item.at("content").get<std::string>(), kind,
                          json_int(props.value("color", Json(16777215))), size));
    } catch (const std::exception&) {
      invalid_comment(item.dump());
    }
  }
}

using Reader = void (*)(std::string_view, double, std::vector<CommentEntry>&);

// Names are matched exactly, including case, and must cover all that GetCommentProcessor can
// return. An unknown name gives nullptr, which ReadComments reports.
Reader reader_of(std::string_view key) {
  if (key == "Bilibili") {
    // A lambda without captures converts to the plain function pointer, which lets the extra `v2`
    // flag be fixed here.
    return [](std::string_view t, double f, std::vector<CommentEntry>& o) { read_bilibili(t, f, false, o); };
  }
  if (key == "Bilibili2") {
    return [](std::string_view t, double f, std::vector<CommentEntry>& o) { read_bilibili(t, f, true, o); };
  }
  if (key == "Niconico") return read_niconico;
  if (key == "Acfun") return read_acfun;
  if (key == "Tudou") return read_tudou;
  if (key == "Tudou2") return read_tudou2;
  if (key == "MioMio") return read_miomio;
  return nullptr;
}

// Whole file as UTF-8 (undecodable bytes as U+FFFD).
std::string read_input(const CommentInput& input) {
  std::string bytes;
  if (const auto* path = std::get_if<std::filesystem::path>(&input)) {
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      throw std::filesystem::filesystem_error("无法读取弹幕文件", *path, std::make_error_code(std::errc::io_error));
    }
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    // Reads from the stream's current position to its end without rewinding. The pointer must not
    // be null, and the stream stays the caller's.
    std::istream& in = *std::get<std::istream*>(input);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  return utils::fix_utf8(bytes);
}

// Names the input in an error message, since a stream has no path to show.
std::string input_name(const CommentInput& input) {
  if (const auto* path = std::get_if<std::filesystem::path>(&input)) return path->string();
  return "<stream>";
}

// Control characters that XML and the ASS players refuse.
void replace_control_characters(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, the bytes of multi-byte UTF-8 characters are negative and would pass
    // the "< 0x20" test without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      // U+FFFD in UTF-8. One byte turns into three, so the text can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out += ch;
    }
  }
  text = std::move(out);
}

// Orders by time first, as the row placement requires, then by send time and index. The remaining
// fields settle ties, because std::sort keeps no order among equal entries; those still equal here
// match in every compared field, so the result is the same on each run.
bool entry_less(const CommentEntry& a, const CommentEntry& b) {
  return std::tie(a.time, a.send_time, a.index, a.text, a.kind, a.colour, a.size, a.height, a.width) <
         std::tie(b.time, b.send_time, b.index, b.text, b.kind, b.colour, b.size, b.height, b.width);
}

// ---- output -------------------------------------------------------------------------------------

// Buffers the text and writes it out, every "\n" as CR LF when asked.
class Sink {
 public:
  // Holds a reference only, so the stream must outlive the sink.
  Sink(std::ostream& out, bool crlf) : out_(out), crlf_(crlf) {}
  // Writes what is still buffered, also when an exception leaves the scope.
  ~Sink() { flush(); }
  void write(std::string_view text) {
    if (!crlf_) {
      buffer_.append(text);
    } else {
      for (char c : text) {
        if (c == '\n') buffer_ += '\r';
        buffer_ += c;
      }
    }
    // Passes the text on in blocks of about 64 KiB instead of once per line.
    if (buffer_.size() >= (1u << 16)) flush();
  }
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

 private:
  std::ostream& out_;
  bool crlf_;
  std::string buffer_;
};

// The output settings that all writers share. Sizes are in output pixels and durations in seconds;
// `reserve_blank` is the strip at the bottom kept free of plain comments. `style` names the single
// style, so the header and every Dialogue line must use the same text.
struct Stage {
  int width;
  int height;
  int reserve_blank;
  double duration_marquee;
  double duration_still;
  double font_size;
  std::string style;
};

void write_header(Sink& f, const Stage& s, const Danmaku2ASSOptions& o) {
  // One alpha serves all four style colours. Plain comments inherit it, while positioned ones
  // write their own alpha tags.
  const std::string a = hex2(alpha_of(o.text_opacity));
  const std::string w = std::to_string(s.width);
  const std::string h = std::to_string(s.height);
  // PlayRes equals the stage, so coordinates in the Dialogue lines are stage pixels. WrapStyle 2
  // turns off automatic wrapping, which would upset the estimated heights. Alignment 7 makes a
  // position mean the top left corner, as the scrolling comments assume. The outline is a 25th of
  // the font size but at least 1: size 50 gives 2.
  f.write("[Script Info]\n; Script generated by Danmaku2ASS\n; " + std::string(kHomePage) +
          "\nScript Updated By: Danmaku2ASS (" + kHomePage + ")\nScriptType: v4.00+\nPlayResX: " + w +
          "\nPlayResY: " + h + "\nAspect Ratio: " + w + ":" + h +
          "\nCollisions: Normal\nWrapStyle: 2\nScaledBorderAndShadow: yes\nYCbCr Matrix: TV.601\n[V4+ Styles]\n"
          "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
          "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
          "MarginL, MarginR, MarginV, Encoding\nStyle: " +
          s.style + ", " + o.font_face + ", " + f0(o.font_size) + ", &H" + a + "FFFFFF, &H" + a + "FFFFFF, &H" + a +
          "000000, &H" + a + "000000, 0, 0, 0, 0, 100, 100, 0.00, 0.00, 1, " + f0(std::max(o.font_size / 25.0, 1.0)) +
          ", 0, 7, 0, 0, 0, 0\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
          "Text\n");
}

std::string colour_styles(std::int64_t colour, bool always) {
  // White is already the style's text colour, so the tag can be left out. Animated comments pass
  // `always`, because a transform has to name the colour it moves to.
  if (colour == 0xffffff && !always) return {};
  std::string out = "\\c&H" + ConvertColor(colour) + "&";
  // The style's outline is black, so black text gets a white one to stay readable.
  if (colour == 0) out += "\\3c&HFFFFFF&";
  return out;
}

// ---- placement of plain comments ----------------------------------------------------------------

using Rows = std::array<std::vector<const CommentEntry*>, 4>;

// Free lines from `row` for `c`, at most c.height; an occupant is tested only when it differs from
// the one of the line before.
int test_free_rows(const Rows& rows, const CommentEntry& c, int row, const Stage& s) {
  // One line here is one pixel row, and each kind has its own set, so a top comment never blocks a
  // scrolling one.
  const auto& lines = rows[static_cast<int>(c.kind)];
  const int row_max = s.height - s.reserve_blank;
  int res = 0;
  const CommentEntry* target = nullptr;
  const bool fixed = c.kind == CommentKind::TOP || c.kind == CommentKind::BOTTOM;
  const double W = s.width;
  // The latest start an occupant may have had without being caught by `c` before it has left. A
  // comment crosses W plus its own width in the marquee time, so a wider one is faster. With W
  // 1000, width 250 and 5 seconds, 1 - 1000/1250 = 0.2, and the occupant must have started at
  // least 1 second earlier. The other branch avoids dividing by zero.
  const double threshold = c.width + W == 0 ? c.time - s.duration_marquee
                                            : c.time - s.duration_marquee * (1 - W / (c.width + W));
  while (row < row_max && res < c.height) {
    const CommentEntry* occupant = lines[static_cast<std::size_t>(row)];
    // A comment fills many neighbouring lines, so the same pointer is judged only once. A null
    // line counts as free.
    if (occupant != target) {
      target = occupant;
      if (target) {
        if (fixed) {
          // Still comments block their lines for their full duration; one that ends exactly at
          // c.time no longer does.
          if (target->time + s.duration_still > c.time) break;
        } else if (target->time > threshold ||
                   (target->width + W != 0 &&
                    target->time + target->width * s.duration_marquee / (target->width + W) > c.time)) {
          // Besides being caught up with, a moving occupant blocks while its tail has yet to enter
          // the stage. At width 250, W 1000 and 5 seconds, that takes 250 * 5 / 1250 = 1 second.
          break;
        }
      }
    }
    ++row;
    ++res;
  }
  // For a fractional height the count ends on the next whole line, 37 for 36.5, so the caller
  // compares with >= instead of ==.
  return res;
}

void mark_rows(Rows& rows, const CommentEntry& c, int row) {
  auto& lines = rows[static_cast<int>(c.kind)];
  // Rounded up so that a partly covered line is taken as well. The loop stays inside the table
  // even if the comment is taller than the stage.
  const int end = row + static_cast<int>(std::ceil(c.height));
  for (int i = std::max(row, 0); i < end && static_cast<std::size_t>(i) < lines.size(); ++i) {
    // Replaces the former occupant and stores the address of `c`, so the comment list must not be
    // moved or resized while rows are in use.
    lines[static_cast<std::size_t>(i)] = &c;
  }
}

// Chooses a row for a comment that fits nowhere: the first empty line, or else the line whose
// occupant started earliest, the upper one on a tie. Overlap is accepted here.
int find_alternative_row(const Rows& rows, const CommentEntry& c, const Stage& s) {
  const auto& lines = rows[static_cast<int>(c.kind)];
  // Leaves room for the whole comment below the row. If it is too tall the limit is not positive,
  // the loop does not run and row 0 is returned.
  const int limit = s.height - s.reserve_blank - static_cast<int>(std::ceil(c.height));
  int res = 0;
  for (int row = 0; row < limit && static_cast<std::size_t>(row) < lines.size(); ++row) {
    const CommentEntry* occupant = lines[static_cast<std::size_t>(row)];
    if (!occupant) return row;
    // lines[res] cannot be null: an empty line has already returned, and `res` only moves to lines
    // with an occupant.
    if (occupant->time < lines[static_cast<std::size_t>(res)]->time) res = row;
  }
  return res;
}

void write_plain(Sink& f, const CommentEntry& c, int row, const Stage& s) {
  std::string styles;
  double duration = s.duration_marquee;
  const std::string r = std::to_string(row);
  // The x at which the comment is wholly past the left edge, rounded outward: a width of 130.5
  // gives -131.
  const std::string neglen = std::to_string(-static_cast<std::int64_t>(std::ceil(c.width)));
  switch (c.kind) {
    case CommentKind::TOP:
      styles = "\\an8\\pos(" + std::to_string(s.width / 2) + ", " + r + ")";
      duration = s.duration_still;
      break;
    case CommentKind::BOTTOM:
      // Anchored at its bottom centre, with rows counted upward from the reserved strip: height
      // 1080, reserve 80 and row 50 give y = 950.
      styles = "\\an2\\pos(" + std::to_string(s.width / 2) + ", " +
               std::to_string(s.height - s.reserve_blank - row) + ")";
      duration = s.duration_still;
      break;
    case CommentKind::REVERSE:
      styles = "\\move(" + neglen + ", " + r + ", " + std::to_string(s.width) + ", " + r + ")";
      break;
    default:
      // With no times given, \move spans the whole Dialogue line, so the speed follows from width
      // and duration just as test_free_rows assumes. Change one and the other must follow.
      styles = "\\move(" + std::to_string(s.width) + ", " + r + ", " + neglen + ", " + r + ")";
  }
  // The size tag is written only if the size is a pixel or more away from the style's.
  if (!(-1 < c.size - s.font_size && c.size - s.font_size < 1)) styles += "\\fs" + f0(c.size);
  styles += colour_styles(c.colour, false);
  // Layer 2 lies above the -1 of positioned comments, so plain ones are drawn on top.
  f.write("Dialogue: 2," + ConvertTimestamp(c.time) + "," + ConvertTimestamp(c.time + duration) + "," + s.style +
          ",,0000,0000,0000,,{" + styles + "}" + ASSEscape(c.text) + "\n");
}

// ---- positioned comments ------------------------------------------------------------------------

std::string rotation_tags(const std::array<double, 7>& r, double scale_x = 1, double scale_y = 1) {
  // `r` is a ConvertFlashRotation result: items 2 to 4 are the x, y and z angles and 5 and 6 the
  // scales in percent. Items 0 and 1, the position, are left to the callers.
  return "\\frx" + f0(r[2]) + "\\fry" + f0(r[3]) + "\\frz" + f0(r[4]) + "\\fscx" + f0(r[5] * scale_x) + "\\fscy" +
         f0(r[6] * scale_y);
}

// The text is a JSON array read by index, and missing trailing values get defaults. Plain row
// placement plays no part here.
void write_bilibili_positioned(Sink& f, const CommentEntry& c, const Stage& s) {
  constexpr double kPlayer[2] = {672, 438};
  const auto zoom = GetZoomFactor({kPlayer[0], kPlayer[1]}, {s.width, s.height});
  // Maps one coordinate from the 672 by 438 player to the stage; `axis` is 0 for x and 1 for y. It
  // is a std::function because it calls itself for texts.
  const std::function<double(const Json&, int)> position = [&](const Json& v, int axis) -> double {
    if (v.is_number_integer() || v.is_boolean()) return zoom[0] * static_cast<double>(json_int(v)) + zoom[1 + axis];
    if (v.is_number_float()) {
      const double x = v.get<double>();
      // A real above 1 is in player pixels, like an integer; up to 1 it is a fraction of the
      // player. So 0.5 on x means 336 player pixels, and the integer 1 is one pixel where 1.0 is
      // the full width.
      if (x > 1) return zoom[0] * x + zoom[1 + axis];
      return kPlayer[axis] * zoom[0] * x + zoom[1 + axis];
    }
    if (!v.is_string()) throw std::invalid_argument("not a position");
    const std::string& t = v.get_ref<const std::string&>();
    try {
      // The integer reading is tried first so that "1" keeps meaning a pixel and only a text such
      // as "0.5" becomes a real.
      return position(Json(parse_int(t)), axis);
    } catch (const std::invalid_argument&) {
      return position(Json(parse_float(t)), axis);
    }
  };
  try {
    const Json args = Json::parse(c.text);
    if (!args.is_array()) throw std::invalid_argument("not a list");
    auto get = [&](std::size_t i, const Json& fallback) { return i < args.size() ? args[i] : fallback; };
    // The text is the one required value: at() throws when the array is too short, and the comment
    // is skipped.
    const std::string text = ASSEscape(utils::replace_all(json_text(args.at(4)), "/n", "\n"));
    const Json from_x_raw = get(0, 0);
    const Json from_y_raw = get(1, 0);
    // Without a target the comment stays where it starts.
    const Json to_x_raw = get(7, from_x_raw);
    const Json to_y_raw = get(8, from_y_raw);
    const double from_x = position(from_x_raw, 0);
    const double from_y = position(from_y_raw, 1);
    const double to_x = position(to_x_raw, 0);
    const double to_y = position(to_y_raw, 1);
    // Opacity is either one value or "from-to"; a single value serves both ends.
    const auto alpha = utils::split(json_text(get(2, "1")), "-");
    const double from_alpha_value = parse_float(alpha.at(0));
    const int from_alpha = alpha_of(from_alpha_value);
    const int to_alpha = alpha_of(alpha.size() > 1 ? parse_float(alpha[1]) : from_alpha_value);
    const double rotate_z = static_cast<double>(json_int(get(5, 0)));
    const double rotate_y = static_cast<double>(json_int(get(6, 0)));
    const double lifetime = json_float(get(3, 4500));
    // Movement time and the delay below are in milliseconds, while `lifetime` is in seconds.
    // Without a value the movement lasts the whole lifetime.
    const std::int64_t duration = json_int(get(9, lifetime * 1000));
    const std::int64_t delay = json_int(get(10, 0));
    const Json font_face = get(12, nullptr);
    const Json border = get(11, "true");

    const auto from_rot = ConvertFlashRotation(rotate_y, rotate_z, from_x, from_y, s.width, s.height);
    const auto to_rot = ConvertFlashRotation(rotate_y, rotate_z, to_x, to_y, s.width, s.height);
    // The origin must be the stage centre, the point ConvertFlashRotation turns around.
    std::string styles = "\\org(" + std::to_string(s.width / 2) + ", " + std::to_string(s.height / 2) + ")";
    if (from_rot[0] == to_rot[0] && from_rot[1] == to_rot[1]) {
      styles += "\\pos(" + f0(from_rot[0]) + ", " + f0(from_rot[1]) + ")";
    } else {
      styles += "\\move(" + f0(from_rot[0]) + ", " + f0(from_rot[1]) + ", " + f0(to_rot[0]) + ", " + f0(to_rot[1]) +
                ", " + f0(static_cast<double>(delay)) + ", " + f0(static_cast<double>(delay + duration)) + ")";
    }
    styles += rotation_tags(from_rot);
    // The angles asked for are the same at both ends, but perspective makes the scale depend on
    // the position, so a moving comment has its transform animated along with it.
    if (from_x != to_x || from_y != to_y) {
      styles += "\\t(" + std::to_string(delay) + ", " + std::to_string(delay + duration) + ", " +
                rotation_tags(to_rot) + ")";
    }
    if (utils::truthy(font_face)) {
      styles += "\\fn" + ASSEscape(json_text(font_face));
    }
    styles += "\\fs" + f0(c.size * zoom[0]);
    styles += colour_styles(c.colour, false);
    const std::string end = f0(lifetime * 1000);
    if (from_alpha == to_alpha) {
      styles += "\\alpha&H" + hex2(from_alpha);
    } else if (from_alpha == 255 && to_alpha == 0) {
      styles += "\\fad(" + end + ",0)";
    } else if (from_alpha == 0 && to_alpha == 255) {
      styles += "\\fad(0, " + end + ")";
    } else {
      // Any other pair needs the long form with three alphas and four times. "0.2-0.8" gives
      // alphas 204 and 51, hence \fade(204, 51, 51, 0, end, end, end): the change fills the
      // lifetime and nothing follows it.
      styles += "\\fade(" + std::to_string(from_alpha) + ", " + std::to_string(to_alpha) + ", " +
                std::to_string(to_alpha) + ", 0, " + end + ", " + end + ", " + end + ")";
    }
    // The border can be switched off with the text "false" or with a JSON false.
    if ((border.is_string() && border.get<std::string>() == "false") || (border.is_boolean() && !border.get<bool>())) {
      styles += "\\bord0";
    }
    // Written only after every value has been read, so a comment that fails above leaves no
    // output.
    f.write("Dialogue: -1," + ConvertTimestamp(c.time) + "," + ConvertTimestamp(c.time + lifetime) + "," + s.style +
            ",,0,0,0,,{" + styles + "}" + text + "\n");
  } catch (const std::exception&) {
    invalid_comment(c.text);
  }
}

void write_acfun_positioned(Sink& f, const CommentEntry& c, const Stage& s) {
  constexpr double kPlayer[2] = {560, 400};
  const auto zoom = GetZoomFactor({kPlayer[0], kPlayer[1]}, {s.width, s.height});
  // Coordinates are thousandths of the 560 by 400 player: x = 500 is 280 player pixels before zoom
  // and offset. The result is rounded to a whole pixel.
  auto position = [&](double p, int axis) { return round_even(kPlayer[axis] * zoom[0] * p * 0.001 + zoom[1 + axis]); };
  // Everything an animation step can change. Each step alters only the values it names, so the
  // rest carries over.
  struct State {
    double x, y, scale_x, scale_y, rotate_z, rotate_y;
    std::int64_t colour;
    double alpha;
  };
  // The output point of a state and its transform styles.
  auto transform = [&](double x, double y, double scale_x, double scale_y, double rotate_z, double rotate_y,
                       std::int64_t colour, double alpha) {
    const auto r = ConvertFlashRotation(rotate_y, rotate_z, x, y, s.width, s.height);
    std::string styles = rotation_tags(r, scale_x, scale_y) + colour_styles(colour, true) + "\\alpha&H" +
                         hex2(alpha_of(alpha));
    return std::tuple{r[0], r[1], styles};
  };
  auto flush = [&](const std::string& text, const std::string& styles, double start, double end) {
    // Steps without length write nothing, though the state they set still counts for the next
    // step.
    if (end > start) {
      f.write("Dialogue: -1," + ConvertTimestamp(start) + "," + ConvertTimestamp(end) + "," + s.style + ",,0,0,0,,{" +
              styles + "}" + text + "\n");
    }
  };
  try {
    const Json args = Json::parse(c.text);
    const std::string text = ASSEscape(utils::replace_all(json_text(args.at("n")), "\r", "\n"));
    std::string common = "\\org(" + std::to_string(s.width / 2) + ", " + std::to_string(s.height / 2) + ")";
    // Codes 0 to 8 run row by row from the top left, while ASS numbers its anchors from the bottom
    // left. Codes out of range fall back to 7, the style's own alignment, which needs no tag.
    static const int kAnchors[9] = {7, 8, 9, 4, 5, 6, 1, 2, 3};
    const std::int64_t code = json_int(args.value("c", Json(0)));
    const int anchor = code >= 0 && code <= 8 ? kAnchors[code] : 7;
    if (anchor != 7) common += "\\an" + std::to_string(anchor);
    if (const auto it = args.find("w"); it != args.end() && utils::truthy(*it)) {
      const Json& font = *it;
      if (const auto face = font.find("f"); face != font.end() && utils::truthy(*face)) {
        common += "\\fn" + ASSEscape(json_text(*face));
      }
      if (const auto bold = font.find("b"); bold != font.end() && utils::truthy(*bold)) common += "\\b1";
    }
    common += "\\fs" + f0(c.size * zoom[0]);
    // A missing "b" keeps the border; only a present, false value removes it.
    if (const auto b = args.find("b"); b != args.end() && !utils::truthy(*b)) common += "\\bord0";
    const Json to_pos = args.value("p", Json{{"x", 0}, {"y", 0}});
    State to{position(json_float(to_pos.value("x", Json(0))), 0),
             position(json_float(to_pos.value("y", Json(0))), 1),
             json_float(args.value("e", Json(1.0))),
             json_float(args.value("f", Json(1.0))),
             json_float(args.value("r", Json(0.0))),
             json_float(args.value("k", Json(0.0))),
             c.colour,
             json_float(args.value("a", Json(1.0)))};
    double from_time = json_float(args.value("t", Json(0.0)));
    double action_time = json_float(args.value("l", Json(3.0)));
    auto [out_x, out_y, target_styles] =
        transform(to.x, to.y, to.scale_x, to.scale_y, to.rotate_z, to.rotate_y, to.colour, to.alpha);
    // The first line shows the comment at rest, from its delay "t" for the length "l", 3 seconds
    // by default.
    flush(text, common + "\\pos(" + f0(out_x) + ", " + f0(out_y) + ")" + target_styles, c.time + from_time,
          c.time + from_time + action_time);
    for (const Json& action : args.value("z", Json::array())) {
      const State from = to;
      const double from_out_x = out_x;
      const double from_out_y = out_y;
      // Copied now because the transform below overwrites target_styles. A step begins with the
      // styles the last one ended on.
      const std::string previous_styles = target_styles;
      // Each step starts when the one before it ends. With a delay of 1 and lengths 3 and 2, the
      // first step runs from 4 to 6 seconds after the comment's time.
      from_time += action_time;
      action_time = json_float(action.value("l", Json(0.0)));
      // Keys mean different things here than in the outer object: "t" is opacity instead of the
      // delay, "e" the Y rotation instead of a scale, and "f" the X scale instead of the Y one.
      if (action.contains("x")) to.x = position(json_float(action["x"]), 0);
      if (action.contains("y")) to.y = position(json_float(action["y"]), 1);
      if (action.contains("f")) to.scale_x = json_float(action["f"]);
      if (action.contains("g")) to.scale_y = json_float(action["g"]);
      if (action.contains("c")) to.colour = json_int(action["c"]);
      if (action.contains("t")) to.alpha = json_float(action["t"]);
      if (action.contains("d")) to.rotate_z = json_float(action["d"]);
      if (action.contains("e")) to.rotate_y = json_float(action["e"]);
      std::tie(out_x, out_y, target_styles) =
          transform(to.x, to.y, from.scale_x, from.scale_y, to.rotate_z, to.rotate_y, from.colour, from.alpha);
      const std::string pos = from_out_x == out_x && from_out_y == out_y
                                  ? "\\pos(" + f0(out_x) + ", " + f0(out_y) + ")"
                                  : "\\move(" + f0(from_out_x) + ", " + f0(from_out_y) + ", " + f0(out_x) + ", " +
                                        f0(out_y) + ")";
      // \move and \t are given no times, so both span this step's Dialogue line.
      flush(text, common + previous_styles + pos + "\\t(" + target_styles + ")", c.time + from_time,
            c.time + from_time + action_time);
    }
  } catch (const std::exception&) {
    // Lines are written step by step, so those of the steps before the failure remain in the
    // output.
    invalid_comment(c.text);
  }
}

// ---- the conversion -----------------------------------------------------------------------------

void convert(Sink& f, const std::vector<CommentEntry>& comments, const Stage& s, const Danmaku2ASSOptions& o,
             const std::vector<utils::Regex>& filters) {
  // Usable pixel rows plus one, so the bottom boundary is a valid index: height 1080 with reserve
  // 50 gives 1031. If the reserve takes the whole stage there are no slots.
  const std::size_t slots = s.reserve_blank >= s.height ? 0 : static_cast<std::size_t>(s.height - s.reserve_blank + 1);
  Rows rows;
  // The kind's numeric value is the index into `rows`, so the plain kinds have to be numbered 0 to
  // 3.
  for (auto& kind : rows) kind.assign(slots, nullptr);
  const std::size_t total = comments.size();
  for (std::size_t idx = 0; idx < total; ++idx) {
    // Reports at the first comment and every 1000 after it; the call after the loop reports the
    // full count.
    if (o.progress_callback && idx % 1000 == 0) o.progress_callback(idx, total);
    const CommentEntry& c = comments[idx];
    switch (c.kind) {
      case CommentKind::BILIPOS:
        write_bilibili_positioned(f, c, s);
        // Positioned comments leave before the filters and the row search, so neither applies to
        // them.
        continue;
      case CommentKind::ACFUNPOS:
        write_acfun_positioned(f, c, s);
        continue;
      default:
        break;
    }
    if (std::any_of(filters.begin(), filters.end(), [&](const utils::Regex& re) { return re.contains(c.text); })) {
      continue;
    }
    const auto& lines = rows[static_cast<int>(c.kind)];
    // The lowest row at which the whole comment still fits above the reserved strip; negative for
    // a comment that is too tall, so the loop is skipped.
    const double last_row = s.height - s.reserve_blank - c.height;
    bool placed = false;
    for (int row = 0; row <= last_row;) {
      const int free = test_free_rows(rows, c, row, s);
      if (free >= c.height) {
        mark_rows(rows, c, row);
        write_plain(f, c, row, s);
        placed = true;
        break;
      }
      // Starting anywhere in a gap that is too small would hit the same obstacle, so the search
      // jumps to it: 20 free lines from row 0 lead to row 20.
      if (free > 0) {
        row += free;
        continue;
      }
      // The line's occupant blocks: it blocks each of its other lines that follow as well.
      const CommentEntry* blocker = lines[static_cast<std::size_t>(row)];
      do {
        ++row;
      } while (row <= last_row && lines[static_cast<std::size_t>(row)] == blocker);
    }
    // With no room left, `is_reduce_comments` drops the comment; otherwise it is placed over
    // others.
    if (!placed && !o.is_reduce_comments) {
      const int row = find_alternative_row(rows, c, s);
      mark_rows(rows, c, row);
      write_plain(f, c, row, s);
    }
  }
  if (o.progress_callback) o.progress_callback(total, total);
}

}  // namespace

std::string ASSEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char ch : text) {
    // Braces open override tags and backslashes start codes in ASS, so both are escaped. This has
    // to come before the lines are joined, or the backslash of the "\\N" added below would be
    // escaped as well.
    if (ch == '\\' || ch == '{' || ch == '}') escaped += '\\';
    escaped += ch;
  }
  std::string out;
  bool first = true;
  for (const auto& line : utils::split(escaped, "\n")) {
    if (!first) out += "\\N";
    first = false;
    if (line.empty()) {
      out += ' ';
      continue;
    }
    // Spaces at either end of a line become U+2007, since players tend to trim ordinary ones;
    // inner spaces stay. "  a b " turns into two U+2007, "a b" and one more.
    const std::size_t lead = line.find_first_not_of(' ');
    if (lead == std::string::npos) {
      for (std::size_t i = 0; i < line.size(); ++i) out += "\u2007";
      continue;
    }
    const std::size_t trail = line.size() - 1 - line.find_last_not_of(' ');
    for (std::size_t i = 0; i < lead; ++i) out += "\u2007";
    out.append(line, lead, line.size() - lead - trail);
    for (std::size_t i = 0; i < trail; ++i) out += "\u2007";
  }
  return out;
}

std::string ConvertTimestamp(double seconds) {
  // Rounding the total before splitting it carries over properly: 59.999 becomes 6000 hundredths
  // and prints 0:01:00.00, not 0:00:60.00.
  const auto hundredths = static_cast<std::int64_t>(round_even(seconds * 100.0));
  // Division rounding down, so that a negative time leaves the remaining fields non-negative: -1
  // second gives hour -1 and then 59:59.00.
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); };
  const std::int64_t hours = floor_div(hundredths, 360000);
  std::int64_t rest = hundredths - hours * 360000;
  const std::int64_t minutes = rest / 6000;
  rest -= minutes * 6000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", static_cast<long long>(hours),
                static_cast<long long>(minutes), static_cast<long long>(rest / 100),
                static_cast<long long>(rest % 100));
  return buf;
}

std::string ConvertColor(std::int64_t rgb) {
  // Black and white are returned directly, so the rounded weights below cannot tint them.
  if (rgb == 0) return "000000";
  if (rgb == 0xffffff) return "FFFFFF";
  const double r = static_cast<double>((rgb >> 16) & 0xff);
  const double g = static_cast<double>((rgb >> 8) & 0xff);
  const double b = static_cast<double>(rgb & 0xff);
  auto clip = [](double x) { return x > 255 ? 255 : x < 0 ? 0 : static_cast<int>(round_even(x)); };
  // ASS wants blue, green, red, and each channel is a weighted mix of all three inputs. 0xff0000
  // gives 2.4, -26.8 and 232.9, which clip and round to "0200E9".
  return hex2(clip(r * 0.00956384088080656 + g * 0.03217254540203729 + b * 0.9582636137171561)) +
         hex2(clip(r * -0.1049393314207539 + g * 1.1723147819185515 + b * -0.06737545049779757)) +
         hex2(clip(r * 0.9134891237398765 + g * 0.0785853637253251 + b * 0.00792551253479842));
}

// Fits the source into the target without distortion and centres it; returns the zoom, then the x
// and y offsets. 672 by 438 into 1920 by 1080 is limited by height: zoom 1080 / 438, about 2.47,
// with some 131.5 pixels free on each side.
std::array<double, 3> GetZoomFactor(std::pair<double, double> source, std::pair<double, double> target) {
  const auto [pw, ph] = source;
  const auto [w, h] = target;
  // A zero here would be divided by, so the result is no zoom and no offset.
  if (pw == 0 || ph == 0 || h == 0) return {1, 0, 0};
  const double a = pw / ph;
  const double b = w / h;
  if (b < a) return {w / pw, 0, (h - w / a) / 2};
  if (b > a) return {h / ph, (w - h * a) / 2, 0};
  return {w / pw, 0, 0};
}

std::array<double, 7> ConvertFlashRotation(double rot_y, double rot_z, double x, double y, double width,
                                           double height) {
  // Brings an angle into the range above -180 up to 180: 190 gives -170 and -180 gives 180.
  auto wrap = [](double deg) { return 180 - (180 - deg - 360 * std::floor((180 - deg) / 360)); };
  rot_y = wrap(rot_y);
  rot_z = wrap(rot_z);
  // At a right angle cos(rot_y), a divisor below, would vanish; one degree less keeps the results
  // finite.
  if (rot_y == 90 || rot_y == -90) rot_y -= 1;
  double out_x = 0;
  double out_y = 0;
  double out_z = 0;
  // With one axis at rest the output angles are just the negated inputs, taken before the change
  // to radians. Turning both axes needs the combined formulas of the other branch, which also give
  // an x angle.
  if (rot_y == 0 || rot_z == 0) {
    out_y = -rot_y;
    out_z = -rot_z;
    rot_y *= kPi / 180;
    rot_z *= kPi / 180;
  } else {
    rot_y *= kPi / 180;
    rot_z *= kPi / 180;
    out_y = std::atan2(-std::sin(rot_y) * std::cos(rot_z), std::cos(rot_y)) * 180 / kPi;
    out_z = std::atan2(-std::cos(rot_y) * std::sin(rot_z), std::cos(rot_z)) * 180 / kPi;
    out_x = std::asin(std::sin(rot_y) * std::sin(rot_z)) * 180 / kPi;
  }
  // Turns the point around the stage centre. With both angles 0 this returns x and y unchanged and
  // a depth of 0.
  double tr_x = (x * std::cos(rot_z) + y * std::sin(rot_z)) / std::cos(rot_y) +
                (1 - std::cos(rot_z) / std::cos(rot_y)) * width / 2 - std::sin(rot_z) / std::cos(rot_y) * height / 2;
  double tr_y = y * std::cos(rot_z) - x * std::sin(rot_z) + std::sin(rot_z) * width / 2 +
                (1 - std::cos(rot_z)) * height / 2;
  const double tr_z = (tr_x - width / 2) * std::sin(rot_y);
  // Distance from camera to stage, from an angle of 40 degrees: about 420 for a width of 1000. A
  // point at depth tr_z is then scaled by fov / (fov + tr_z), so farther means smaller.
  const double fov = width * std::tan(2 * kPi / 9.0) / 2;
  double scale = 1;
  // A point at the camera has no finite scale; the error is logged and the scale stays 1.
  if (fov + tr_z == 0) {
    utils::log("Rotation makes object behind the camera: trZ == " + f0(tr_z), "ERROR");
  } else {
    scale = fov / (fov + tr_z);
  }
  tr_x = (tr_x - width / 2) * scale + width / 2;
  tr_y = (tr_y - height / 2) * scale + height / 2;
  // A negative scale is expressed as a positive one with a half turn about x and y. The position
  // above has to use the signed value, so this comes after it.
  if (scale < 0) {
    scale = -scale;
    out_x += 180;
    out_y += 180;
    utils::log("Rotation makes object behind the camera: trZ == " + f0(tr_z) + " < " + f0(fov), "ERROR");
  }
  // Angles are wrapped at the end because the half turn can push them past 180. The scale is given
  // in percent for \fscx and \fscy.
  return {tr_x, tr_y, wrap(out_x), wrap(out_y), wrap(out_z), scale * 100, scale * 100};
}

// Guesses the format from literal opening characters, so a leading blank or a different spelling
// of the XML declaration is not recognised and gives nullopt.
std::optional<std::string> GetCommentProcessor(std::string_view text) {
  if (text.starts_with("[")) return "Acfun";
  if (text.starts_with("{")) {
    // 14 characters are exactly the length of "status_code" with its quotes and colon.
    const std::string_view next = text.substr(1, 14);
    if (next == "\"status_code\":") return "Tudou";
    // Blanks between the brace and the key are allowed for this format only.
    if (utils::strip(next).starts_with("\"result")) return "Tudou2";
    return std::nullopt;
  }
  if (text.starts_with("<p")) return "Niconico";
  if (!text.starts_with("<?")) return std::nullopt;
  const std::string_view head = text.substr(2, 38);
  if (head == R"(xml version="1.0" encoding="UTF-8"?><p)") return "Niconico";
  if (head == R"(xml version="1.0" encoding="UTF-8"?><i)") return "Bilibili";
  if (head == R"(xml version="2.0" encoding="UTF-8"?><i)") return "Bilibili2";
  if (head == R"(xml version="1.0" encoding="utf-8"?><i)") return "Bilibili";
  if (head == "xml version=\"1.0\" encoding=\"Utf-8\"?>\n<") return "Bilibili";
  if (head == "xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") {
    // `head` covered characters 2 to 39, so 40 is the one after "<". A full match of `head` proves
    // the text is at least 40 long, which keeps this substr from throwing.
    return text.substr(40, 20) == "!-- BoonSutazioData=" ? "Niconico" : "MioMio";
  }
  return std::nullopt;
}

std::vector<CommentEntry> ReadComments(const std::vector<CommentInput>& input_files, std::string_view input_format,
                                       double font_size, const ProgressCallback& progress_callback) {
  std::vector<CommentEntry> comments;
  for (std::size_t i = 0; i < input_files.size(); ++i) {
    if (progress_callback) progress_callback(i, input_files.size());
    std::string text = read_input(input_files[i]);
    // Set anew for each file, so autodetection can mix formats in one run, whereas a given name
    // applies to every file.
    std::string key(input_format);
    if (key == "autodetect") {
      const auto detected = GetCommentProcessor(text);
      if (!detected) throw std::invalid_argument("Failed to detect comment file format: " + input_name(input_files[i]));
      key = *detected;
    }
    const Reader read = reader_of(key);
    if (!read) throw std::invalid_argument("Unknown comment file format: " + key);
    // Done after detection and before parsing, since these characters would upset the XML parser.
    replace_control_characters(text);
    read(text, font_size, comments);
  }
  if (progress_callback) progress_callback(input_files.size(), input_files.size());
  // Sorts across all files, so comments from several inputs interleave by time and are placed
  // together.
  std::sort(comments.begin(), comments.end(), entry_less);
  return comments;
}

void Danmaku2ASS(const std::vector<CommentInput>& input_files, std::string_view input_format,
                 const AssOutput& output_file, int stage_width, int stage_height, const Danmaku2ASSOptions& options) {
  std::vector<std::string> expressions;
  if (options.comment_filter) expressions.push_back(*options.comment_filter);
  if (options.comment_filters_file) {
    std::ifstream in(*options.comment_filters_file);
    if (!in) {
      throw std::filesystem::filesystem_error("无法读取过滤规则文件", *options.comment_filters_file,
                                              std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Each line of the file is one pattern.
    for (std::string line; std::getline(in, line);) expressions.push_back(line);
  }
  std::vector<utils::Regex> filters;
  for (const auto& expression : expressions) {
    const std::string trimmed(utils::strip(expression));
    // An empty pattern would match every comment and remove all plain ones, so blank lines are
    // passed over.
    if (trimmed.empty()) continue;
    try {
      filters.emplace_back(trimmed);
    } catch (const std::invalid_argument&) {
      // The new message names the pattern, as it may be one of many from the file.
      throw std::invalid_argument("Invalid regular expression: " + trimmed);
    }
  }

  // Reading comes before the output is opened: opening truncates the file, so a bad input leaves
  // an earlier result in place.
  const auto comments = ReadComments(input_files, input_format, options.font_size);

  std::ofstream file;
  // Used when `output_file` holds neither a path nor a stream.
  std::ostream* out = &std::cout;
  bool crlf = false;
  if (const auto* path = std::get_if<std::filesystem::path>(&output_file)) {
    file.open(*path, std::ios::binary | std::ios::trunc);
    if (!file) {
      throw std::filesystem::filesystem_error("无法写入字幕文件", *path,
                                              std::make_error_code(std::errc::io_error));
    }
    // A file gets a UTF-8 byte order mark and CR LF line ends; a given stream and standard output
    // get neither. Binary mode keeps the platform from translating the line ends again.
    file << "\xEF\xBB\xBF";
    out = &file;
    crlf = true;
  } else if (const auto* stream = std::get_if<std::ostream*>(&output_file)) {
    out = *stream;
  }
  Stage stage{stage_width,
              stage_height,
              options.reserve_blank,
              options.duration_marquee,
              options.duration_still,
              options.font_size,
              "Danmaku2ASS_" + utils::random_hex(2)};
  {
    // The sink lives only in this block. Its destructor hands over the last buffered text, which
    // must happen before the flush and the check below.
    Sink sink(*out, crlf);
    write_header(sink, stage, options);
    convert(sink, comments, stage, options, filters);
  }
  out->flush();
  // A failed write, such as on a full disk, shows only in the file's state. Other streams are not
  // checked here, so their state is for the caller to inspect.
  if (file.is_open() && !file) throw std::runtime_error("写入字幕文件失败");
}

}  // namespace mirawen::vidkit
