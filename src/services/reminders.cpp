/*
 * Turns a chat message into a stored reminder and later gives out the reminders whose time has
 * come. create_from_text reads the time first and stores nothing if there is none; otherwise it
 * cuts the content out of the message and appends a pending row. take_due reads the stored times
 * back through parse_local and flips the rows that are due to delivered. Both edit the file
 * through change, which filters the rows, runs the caller's edit, trims the list and reports a
 * failed write as an exception.
 */
#include "services/reminders.hpp"

#include "core/user_data.hpp"
#include "utils/random.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace mirawen::services {
namespace fs = std::filesystem;
namespace {

using utils::Regex;

// Digits of any script (\d in UCP mode), as a number.
int digits_value(std::string_view digits) {
  // The patterns here capture at most four digits a group, so the sum stays far inside int.
  int value = 0;
  for (char32_t c : utils::to_u32(digits)) value = value * 10 + u_charDigitValue(static_cast<UChar32>(c));
  return value;
}

// Matches substrings anywhere in the message, not separate words.
bool has_any_word(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::tm local_tm(utils::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

utils::TimePoint from_local(std::tm tm) {
  // -1 lets mktime work out whether daylight saving applies on that date. mktime also normalises
  // fields that are out of range, so 32 January becomes 1 February; parse_reminder_time relies on
  // this when it adds a day.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// "2026-05-01T08:00" (seconds and a blank separator accepted) as a local time.
std::optional<utils::TimePoint> parse_local(const std::string& text) {
  static const Regex re(R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?$)");
  if (!utils::is_valid_utf8(text)) return std::nullopt;
  auto m = re.match(text);
  if (!m) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2026-05 becomes 126 and 4.
  tm.tm_year = digits_value(m->str(1)) - 1900;
  tm.tm_mon = digits_value(m->str(2)) - 1;
  tm.tm_mday = digits_value(m->str(3));
  tm.tm_hour = digits_value(m->str(4));
  tm.tm_min = digits_value(m->str(5));
  tm.tm_sec = m->has(6) ? digits_value(m->str(6)) : 0;
  // Month 00 gives tm_mon -1 and passes this test; mktime then rolls it to December of the year
  // before, and the comparison after the round trip rejects it.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return std::nullopt;
  std::tm check = tm;
  utils::TimePoint t = from_local(tm);
  std::tm back = local_tm(t);
  if (back.tm_mday != check.tm_mday || back.tm_mon != check.tm_mon) return std::nullopt;  // 02-30 and the like
  return t;
}

fs::path store_path(const std::optional<fs::path>& folder) { return (folder ? *folder : core::DATA_DIR()) / REMINDERS_FILE; }

// The rows of the document that are maps.
Json reminder_rows(const Json& doc) {
  // Anything but an array counts as an empty list. As change writes these rows back, entries that
  // are not maps leave the file with the next successful edit.
  Json rows = Json::array();
  if (!doc.is_array()) return rows;
  for (const auto& row : doc) {
    if (row.is_object()) rows.push_back(row);
  }
  return rows;
}

void keep_last(Json& rows) {
  // New rows are appended, so the surplus is cut from the front: with 501 rows the first one goes,
  // whatever its status.
  if (rows.size() > MAX_REMINDERS) rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - MAX_REMINDERS));
}

// Runs fn on a filtered copy of the rows. If fn returns false the document is left as it was; if
// it returns true the trimmed copy replaces it. A false result from update itself is thrown as a
// runtime_error, so callers that get past this call need no check of their own.
void change(const std::optional<fs::path>& folder, const std::function<bool(Json& rows)>& fn) {
  auto doc = utils::SharedDocument::open(store_path(folder));
  bool ok = doc->update([&](Json& d) {
    Json rows = reminder_rows(d);
    if (!fn(rows)) return false;
    keep_last(rows);
    d = std::move(rows);
    return true;
  });
  if (!ok) throw std::runtime_error("无法写入提醒文件: " + doc->path().string());
}

// The reminder's text: what follows the marker in the first line that holds one.
std::string reminder_content(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"提醒我", "叫我", "到点提醒"};
  std::string content;
  bool found = false;
  std::size_t line_start = 0;
  // The <= lets an empty text, or the empty line after a final newline, go through the loop once;
  // line_start then moves past the size and ends it.
  while (line_start <= text.size() && !found) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    std::size_t best = std::string_view::npos, best_len = 0;
    for (auto marker : kMarkers) {
      std::size_t at = line.find(marker);
      // npos is the largest size_t, so a marker that is absent never wins and the first one found
      // always does. The earliest marker in the line is kept.
      if (at < best) {
        best = at;
        best_len = marker.size();
      }
    }
    if (best != std::string_view::npos) {
      // Drops only the part of this line up to and including the marker; the lines before and
      // after it stay. "明天 8 点提醒我喝水" becomes "喝水".
      content = std::string(text.substr(0, line_start)) + std::string(text.substr(line_start + best + best_len));
      found = true;
    }
    line_start = line_end + 1;
  }
  if (!found) content = std::string(text);
  std::string trimmed(utils::strip(content, " ，,。！!：:"));
  // A message with nothing but punctuation after its marker keeps its whole text, so the reminder
  // does not end up blank.
  return trimmed.empty() ? std::string(utils::strip(text)) : trimmed;
}

}  // namespace

// Tries three forms in turn, and the first that fits decides: half an hour from now, a relative
// time in digits, then a clock time. The order matters, because the relative pattern reads only
// digits and would miss 半.
std::optional<utils::TimePoint> parse_reminder_time(std::string_view text, std::optional<utils::TimePoint> now_opt) {
  using namespace std::chrono;
  utils::TimePoint now = now_opt ? *now_opt : utils::now();
  if (!utils::is_valid_utf8(text)) return std::nullopt;

  static const Regex half_hour(R"(半\s*个?\s*小时\s*(?:之后|后))");
  if (half_hour.contains(text)) return now + minutes{30};

  static const Regex relative(
      R"((?:(\d{1,3})\s*(?:小时|时|hours|hour|hrs|hr))?\s*(?:(\d{1,4})\s*(?:分钟|分|minutes|minute|mins|min))?\s*(?:之后|后))",
      Regex::kIgnoreCase);
  // Both amounts are optional in the pattern, so a bare 后 matches too; without a number it is
  // passed over and the clock form is tried. "2小时30分钟后" gives h = 2 and min = 30.
  if (auto m = relative.search(text); m && (m->has(1) || m->has(2))) {
    int h = m->has(1) ? digits_value(m->str(1)) : 0;
    int min = m->has(2) ? digits_value(m->str(2)) : 0;
    return now + hours{h} + minutes{min};
  }

  // Groups 1 and 2 hold the colon form; group 3 is the hour before 点, followed by 半 in group 4 or
  // the minutes in group 5. "8点半" gives 8:30 and "8点" gives 8:00.
  static const Regex clock(R"((\d{1,2})\s*[:：]\s*(\d{1,2})|(\d{1,2})\s*点(?:\s*(?:(半)|(\d{1,2})\s*分?))?)");
  auto m = clock.search(text);
  if (!m) return std::nullopt;
  int hour = 0, minute = 0;
  if (m->has(1)) {
    hour = digits_value(m->str(1));
    minute = digits_value(m->str(2));
  } else {
    hour = digits_value(m->str(3));
    minute = m->has(4) ? 30 : m->has(5) ? digits_value(m->str(5)) : 0;
  }
  if (hour > 23 || minute > 59) return std::nullopt;
  // Only hours below 12 are moved: "下午 3 点" becomes 15, while "下午 15:00" stays 15.
  if (has_any_word(text, {"下午", "晚上", "傍晚", "今晚"}) && hour < 12) hour += 12;
  if (has_any_word(text, {"凌晨", "早上", "早晨", "上午"}) && hour == 12) hour = 0;

  bool today = text.find("今天") != std::string_view::npos;
  bool tomorrow = text.find("明天") != std::string_view::npos;
  std::tm tm = local_tm(now);
  // May go past the end of the month; from_local lets mktime carry it over.
  if (tomorrow) tm.tm_mday += 1;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  utils::TimePoint candidate = from_local(tm);
  // Without a day word, a time that is past or exactly now means the next day: at 10:00, "8 点"
  // gives tomorrow 08:00. With 今天 the past time is kept, and the next take_due finds it already
  // due.
  if (!today && !tomorrow && candidate <= now) {
    tm.tm_mday += 1;
    candidate = from_local(tm);
  }
  return candidate;
}

Json create_from_text(std::string_view text, std::string_view owner_uid, std::optional<utils::TimePoint> now,
                      const std::optional<fs::path>& folder) {
  auto due = parse_reminder_time(text, now);
  if (!due) {
    return {{"ok", false}, {"message", "没有识别到明确时间，请写成“明天 8 点提醒我……”或“20 分钟后提醒我……”"}};
  }
  std::string content = utils::cp_cut(reminder_content(text), 240);
  // due_at is kept as local text to the minute, created_at to the second. delivered_at stays empty
  // until take_due fills it.
  Json row = {
      {"id", utils::uuid4_hex().substr(0, 12)},
      {"owner_uid", std::string(owner_uid)},
      {"content", content},
      {"due_at", utils::local_iso(*due, utils::IsoPrecision::kMinutes)},
      {"created_at", utils::local_iso(now ? *now : utils::now(), utils::IsoPrecision::kSeconds)},
      {"status", "pending"},
      {"delivered_at", ""},
  };
  // If the write fails this throws, so the success reply below is built only for a stored row.
  change(folder, [&](Json& rows) {
    rows.push_back(row);
    return true;
  });
  std::string shown = utils::local_iso(*due, utils::IsoPrecision::kMinutes);
  // The date takes the characters 0 to 9, so index 10 is the separator before the time.
  shown[10] = ' ';
  return {{"ok", true}, {"reminder", row}, {"message", "已设定 " + shown + " 提醒：" + utils::cp_cut(content, 80)}};
}

std::vector<Json> take_due(std::optional<utils::TimePoint> now_opt, const std::optional<fs::path>& folder) {
  utils::TimePoint now = now_opt ? *now_opt : utils::now();
  std::vector<Json> due;
  change(folder, [&](Json& rows) {
    for (auto& row : rows) {
      // The Json default lets a missing or non-string status compare as unequal instead of raising
      // a type error.
      if (row.value("status", Json()) != "pending" || !row.contains("due_at") || !row["due_at"].is_string()) continue;
      auto at = parse_local(row["due_at"].get<std::string>());
      // A row whose time cannot be parsed stays pending; a time equal to now is due.
      if (!at || *at > now) continue;
      row["status"] = "delivered";
      row["delivered_at"] = utils::local_iso(now, utils::IsoPrecision::kSeconds);
      // Copied after both fields are set, so the caller sees the row as delivered.
      due.push_back(row);
    }
    // With nothing due, change leaves the document untouched.
    return !due.empty();
  });
  return due;
}

}  // namespace mirawen::services
