/*
 * Gathers the helpers behind marking replies, pacing them, masking addresses, naming files,
 * reading times, reporting on background tasks and finding media programs. The ones that depend on
 * settings go through one lookup, which copies a value out under the shared configuration lock, so
 * later use needs no lock. The two program finders keep what they found in shared state behind one
 * mutex and look for the file again before reusing it. The ffprobe search also draws on the
 * remembered ffmpeg, so its result can depend on whether ffmpeg was found earlier.
 */
#include "utils/helpers.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/process.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAsciiMarker = "(内容由AI生成并由AI回复)";

// A copy of the member `key` of section `section` of the in-memory configuration.
std::optional<Json> setting(std::string_view section, std::string_view key) {
  const Json& cfg = core::config();  // loads on first use, before the lock is taken
  std::shared_lock lock(core::config_mutex());
  if (!cfg.is_object()) return std::nullopt;
  auto s = cfg.find(section);
  if (s == cfg.end() || !s->is_object()) return std::nullopt;
  auto k = s->find(key);
  if (k == s->end()) return std::nullopt;
  // Copied while the shared lock is held: a reference would outlive the lock and could see a
  // writer's change.
  return *k;
}

// A number, or a text holding one; nothing for anything else.
std::optional<double> as_real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string s(strip(v.get_ref<const std::string&>()));
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The end check refuses a number with anything after it: "4.5" gives 4.5, "4s" gives nothing.
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  return std::nullopt;
}

// Missing: `missing`; an empty or zero value: `empty`; otherwise the value as a real (`missing`
// when it is not a number).
double real_setting(std::string_view section, std::string_view key, double missing, double empty) {
  std::optional<Json> v = setting(section, key);
  if (!v) return missing;
  // Tested before the conversion, so a stored 0 or "" takes `empty`, while a text such as "abc"
  // passes here and falls back to `missing`.
  if (!truthy(*v)) return empty;
  return as_real(*v).value_or(missing);
}

// ---- program location ----

std::mutex g_programs_mutex;
// Both paths are read and written only under g_programs_mutex; an empty one means that the next
// call has to search.
std::optional<fs::path> g_ffmpeg;
std::optional<fs::path> g_ffprobe;

// An existing executable file (a path) or a name found on PATH: its full path.
std::optional<fs::path> locate(const fs::path& candidate) {
  if (candidate.empty()) return std::nullopt;
  fs::path found = find_program(candidate.string());
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; a directory of the right name
  // is refused as well.
  if (found.empty() || !fs::is_regular_file(found, ec)) return std::nullopt;
  return found;
}

bool runs_version(const fs::path& program) {
  ProcessOptions options;
  // Bounds how long one candidate can hold up the search, since find_ffmpeg waits here with the
  // mutex held.
  options.timeout = std::chrono::seconds(15);
  return run_process({program.string(), "-version"}, options).ok();
}

std::optional<fs::path> configured_ffmpeg() {
  std::optional<Json> v = setting("asr", "ffmpeg_path");
  if (!v || !v->is_string()) return std::nullopt;
  // `text` is a view into the string held by `v`, so `v` has to stay alive until the path is
  // built.
  std::string_view text = strip(v->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return expand_user(text);
}

}  // namespace

std::string ensure_ai_marker(std::string_view text) {
  std::string trimmed(strip(text));
  std::string marker(DEFAULT_AI_MARKER);
  if (auto v = setting("behavior", "ai_marker"); v && v->is_string()) marker = v->get<std::string>();
  if (trimmed.empty()) return marker;
  // Either marker counts wherever it stands in the text, so marking a text twice adds nothing. An
  // empty configured marker is found in every text, which then comes back only trimmed.
  if (trimmed.find(marker) != std::string::npos || trimmed.find(kAsciiMarker) != std::string::npos) return trimmed;
  return trimmed + marker;
}

bool has_text_besides_ai_marker(std::string_view text) {
  std::string rest(text);
  std::vector<std::string> markers{std::string(DEFAULT_AI_MARKER), std::string(kAsciiMarker)};
  // The configured marker is stripped before use, so blanks around it in the setting do not
  // prevent a match; a blank one is left out, as there would be nothing to search for.
  if (auto v = setting("behavior", "ai_marker"); v && v->is_string() && !strip(v->get<std::string>()).empty()) {
    markers.push_back(std::string(strip(v->get<std::string>())));
  }
  for (const std::string& marker : markers) rest = replace_all(rest, marker, "");
  return !strip(rest).empty();
}

double human_reply_delay() {
  // A negative minimum is raised to 0. With no setting it is 4 seconds, and with a stored 0 it is
  // 0.
  double low = std::max(0.0, real_setting("behavior", "min_reply_delay_seconds", 4.0, 0.0));
  if (auto fast = setting("speed", "no_human_delay"); fast && truthy(*fast)) return 0.0;
  // The upper bound never falls below the lower one, which the distribution requires: a minimum of
  // 5 with a maximum of 3 gives exactly 5. A stored maximum of 0 also means "same as the minimum",
  // not "no delay".
  double high = std::max(low, real_setting("behavior", "max_reply_delay_seconds", 18.0, low));
  // One generator per thread, seeded once, so concurrent callers need no lock around its state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(low, high)(rng);
}

std::string _mask_urls(std::string_view text) {
  if (text.empty()) return std::string(text);
  // The unkept middle part runs up to the first slash, blank, quote or angle bracket, so a port or
  // user name goes with the host, and so does a query that follows the host without a slash.
  static const Regex re(R"((https?://)[^/\s"'<>]+(/[^\s"'<>]*)?)", Regex::kIgnoreCase);
  return re.replace(fix_utf8(text), [](const Regex::Match& m) {
    return std::string(m.str(1)) + "***" + std::string(m.str(2));
  });
}

std::string sanitize_filename(std::string_view name, bool is_folder) {
  return clean_file_name(name, FileNameRule{.max_chars = is_folder ? std::size_t{10} : std::size_t{100}});
}

std::string clean_file_name(std::string_view name, const FileNameRule& rule) {
  using Refused = FileNameRule::Refused;
  std::u32string kept;
  bool in_run = false;
  for (char32_t c : to_u32(fix_utf8(name))) {
    // Skipping here leaves `in_run` as it was, so two refused characters with only a control
    // character between them still count as one run.
    if (c < 0x20 || c == 0x7F) continue;  // control characters are invalid or treacherous in names
    const bool refused = std::u32string_view(U"\\/*?:\"<>|").find(c) != std::u32string_view::npos;
    if (refused && rule.refused != Refused::remove && !(in_run && rule.refused == Refused::replace_runs)) {
      kept.push_back(U'_');
    }
    if (!refused) kept.push_back(c);
    in_run = refused;
  }
  const std::string joined = to_utf8(kept);
  std::string_view view = joined;
  // Repeats until a pass removes nothing, because trimming one kind can expose the other: with
  // both on, " . a" becomes ". a", then " a", and only the second pass reaches "a".
  for (bool changed = true; changed;) {
    const std::size_t before = view.size();
    if (rule.trim_blanks) view = strip(view);
    while (rule.trim_dots && view.starts_with('.')) view.remove_prefix(1);
    while (rule.trim_dots && view.ends_with('.')) view.remove_suffix(1);
    changed = view.size() != before;
  }
  std::string cleaned = cp_cut(view, rule.max_chars);
  cleaned = utf8_truncate_bytes(cleaned, 255);  // the file-system limit: 100 CJK characters are 300 bytes
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return rule.fallback;
  return cleaned;
}

std::chrono::system_clock::time_point IsoDateTime::time_point() const {
  using namespace std::chrono;
  auto since_epoch = local.time_since_epoch();
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00 at +08:00 is
  // 04:00 UTC.
  if (utc_offset) return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch - *utc_offset));
  // floor rounds towards the past, so times before 1970 also get the right day and a time of day
  // that is not negative.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(local - day)};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  // A negative value lets mktime decide whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  auto whole = system_clock::from_time_t(std::mktime(&tm));
  // std::tm holds whole seconds only, so the fraction is added back afterwards.
  return whole + duration_cast<system_clock::duration>(local - floor<seconds>(local));
}

std::optional<IsoDateTime> parse_iso_datetime(std::string_view value) {
  using namespace std::chrono;
  if (value.empty()) return std::nullopt;
  // Date (extended or basic), optional time with fraction, optional zone (only after a time).
  static const Regex re(
      "^([0-9]{4})(?:-([0-9]{2})-([0-9]{2})|([0-9]{2})([0-9]{2}))"
      "(?:[Tt ]([0-9]{2})(?::([0-9]{2})(?::([0-9]{2})(?:[.,]([0-9]{1,9}))?)?)?"
      "([Zz]|([+-])([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2}))?)?)?)?$");
  auto m = re.match(value);
  if (!m) return std::nullopt;
  // A group that took no part reads as 0, so a date alone means midnight and a missing offset part
  // adds nothing. The pattern admits digits only, at most nine, so stoi cannot throw.
  auto num = [&](std::size_t g) { return m->has(g) ? std::stoi(std::string(m->str(g))) : 0; };
  int y = num(1);
  // Groups 2 and 3 hold month and day of the dashed form, groups 4 and 5 those of the compact one.
  unsigned mo = static_cast<unsigned>(m->has(2) ? num(2) : num(4));
  unsigned d = static_cast<unsigned>(m->has(3) ? num(3) : num(5));
  int hh = num(6), mi = num(7), ss = num(8);
  year_month_day ymd{year{y}, month{mo}, day{d}};
  // The pattern checks only digit counts; this refuses dates such as February 30, the year 0000,
  // hour 24 and second 60.
  if (y < 1 || !ymd.ok() || hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  std::string fraction = m->has(9) ? std::string(m->str(9)) : std::string();
  // Padded or cut to exactly six digits so that it reads as microseconds: "5" becomes 500000, and
  // digits past the sixth are dropped.
  fraction = (fraction + "000000").substr(0, 6);
  IsoDateTime out;
  out.local = local_days{ymd} + hours{hh} + minutes{mi} + seconds{ss} + microseconds{std::stoi(fraction)};
  if (m->has(10)) {
    if (m->str(10) == "Z" || m->str(10) == "z") {
      out.utc_offset = seconds{0};
    } else {
      int oh = num(12), om = num(13), os = num(14);
      if (oh > 23 || om > 59 || os > 59) return std::nullopt;
      seconds off{oh * 3600 + om * 60 + os};
      // The sign covers the whole sum: -05:30 is -(18000 + 1800), that is -19800 seconds.
      out.utc_offset = m->str(11) == "-" ? -off : off;
    }
  }
  return out;
}

std::function<void(std::exception_ptr)> _safe_task_callback(std::string name) {
  // An exception leaving a noexcept callback would end the process, so the outer handlers catch
  // whatever the logging itself throws and report with printf instead of log.
  return [name = std::move(name)](std::exception_ptr error) noexcept {
    if (!error) return;
    try {
      if (is_cancellation(error)) {
        log("🔇 后台任务 [" + name + "] 被取消 (CancelledError)", "INFO");
        return;
      }
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log("[WARN] 后台任务 [" + name + "] 异常: " + utils::failure_words(e), "ERROR");
      } catch (...) {
        log("[WARN] 后台任务 [" + name + "] 异常: unknown exception", "ERROR");
      }
    } catch (const std::exception& e) {
      std::printf("[_safe_task_callback] 回调自身异常: %s\n", utils::failure_words(e).c_str());
    } catch (...) {
      std::printf("[_safe_task_callback] 回调自身异常: unknown exception\n");
    }
  };
}

std::optional<fs::path> find_ffmpeg() {
  std::lock_guard lock(g_programs_mutex);
  // The configured path is not consulted while the remembered program still exists, so a changed
  // setting takes effect only after that file is gone or the memory is cleared.
  if (g_ffmpeg && locate(*g_ffmpeg)) return g_ffmpeg;
  g_ffmpeg.reset();
  // Every candidate runs from an argument list, never through a shell.
  for (const auto& candidate : {configured_ffmpeg(), std::optional<fs::path>("ffmpeg"),
                                std::optional<fs::path>(core::PROJECT_DIR() / "ffmpeg")}) {
    if (!candidate) continue;
    auto found = locate(*candidate);
    if (found && runs_version(*found)) {
      g_ffmpeg = found;
      return g_ffmpeg;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_ffprobe() {
  // The mutex is not recursive: calling find_ffmpeg from here would deadlock, so the remembered
  // g_ffmpeg is read directly.
  std::lock_guard lock(g_programs_mutex);
  if (g_ffprobe && locate(*g_ffprobe)) return g_ffprobe;
  g_ffprobe.reset();
  std::vector<fs::path> candidates;
  // A bare program name has no folder to look beside and is left to the PATH search.
  if (auto configured = configured_ffmpeg(); configured && configured->has_parent_path()) {
    candidates.push_back(configured->parent_path() / "ffprobe");
  }
  candidates.emplace_back("ffprobe");
  candidates.push_back(core::PROJECT_DIR() / "ffprobe");
  if (g_ffmpeg) candidates.push_back(g_ffmpeg->parent_path() / "ffprobe");
  for (const auto& candidate : candidates) {
    if (auto found = locate(candidate)) {
      g_ffprobe = found;
      return g_ffprobe;
    }
  }
  return std::nullopt;
}

void detail::forget_found_programs_for_tests() {
  std::lock_guard lock(g_programs_mutex);
  g_ffmpeg.reset();
  g_ffprobe.reset();
}

}  // namespace mirawen::utils
