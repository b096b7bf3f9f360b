/*
 * Checks small text, file name, time, delay, logging and program lookup helpers, mostly with
 * tables whose rows pair an input with the exact result expected. SCOPED_TRACE names the row, so a
 * failure in a shared loop can be traced to its case. Tests of configurable behaviour write into
 * the shared object from core::config() and then call the helper, which reads the settings at each
 * call. Those values outlive the test that wrote them, so a test that needs a default must erase
 * the key first.
 */
#include "utils/helpers.hpp"

#include "core/config.hpp"
#include "support/temp_dir.hpp"
#include "utils/async.hpp"
#include "utils/subtitles.hpp"
#include "utils/text.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <stdexcept>

namespace mirawen::utils {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

// Held as a std::string so that the rows below can join it to literals with +.
const std::string kMarker(DEFAULT_AI_MARKER);

// Nothing here puts the old value back: a later test in the same process sees what was set, unless
// it sets or erases the key itself.
void set_setting(const std::string& section, const std::string& key, const Json& value) {
  core::config()[section][key] = value;
}

// Brings back the default by removing the key, which is not the same as storing an empty value.
// The contains check matters: operator[] would create a missing section as null, and erasing a key
// from null throws.
void erase_setting(const std::string& section, const std::string& key) {
  Json& cfg = core::config();
  if (cfg.contains(section)) cfg[section].erase(key);
}

TEST(AiMarker, AddsTheMarkerOnceAndTrims) {
  erase_setting("behavior", "ai_marker");
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Trimming comes before the marker, so a blank text, even one with an ideographic space, gives
  // the marker alone. A text that already ends in the marker, also when written with ASCII
  // brackets, gets no second one.
  const Row rows[] = {
      {"trimmed", "  你好  ", "你好" + kMarker},
      {"empty", "", kMarker},
      {"blank", " \t\u3000", kMarker},
      {"already marked", "好的" + kMarker, "好的" + kMarker},
      {"ascii form counts", "好的(内容由AI生成并由AI回复)", "好的(内容由AI生成并由AI回复)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ensure_ai_marker(r.in), r.out);
    // Applying it twice must equal applying it once, so a reply that passes through two callers
    // still carries one marker.
    EXPECT_EQ(ensure_ai_marker(ensure_ai_marker(r.in)), r.out);
  }
}

TEST(AiMarker, UsesTheConfiguredMarkerAndAnEmptyOneDisablesIt) {
  set_setting("behavior", "ai_marker", "[bot]");
  EXPECT_EQ(ensure_ai_marker(" hi "), "hi[bot]");
  EXPECT_EQ(ensure_ai_marker(""), "[bot]");
  // An empty marker is a choice of its own and does not fall back to the default: the text is
  // still trimmed, but nothing is added.
  set_setting("behavior", "ai_marker", "");
  EXPECT_EQ(ensure_ai_marker(" hi "), "hi");
  EXPECT_EQ(ensure_ai_marker(""), "");
}

TEST(HumanReplyDelay, FollowsTheSettings) {
  set_setting("behavior", "min_reply_delay_seconds", 30);
  set_setting("behavior", "max_reply_delay_seconds", 10);
  EXPECT_EQ(human_reply_delay(), 30.0);  // the maximum never goes below the minimum

  // The switch wins over the range still set above, 30 and 10. It has to be turned off again, or
  // the zero expected further down would prove nothing about the range.
  set_setting("speed", "no_human_delay", true);
  EXPECT_EQ(human_reply_delay(), 0.0);
  set_setting("speed", "no_human_delay", false);

  // A negative minimum counts as 0, and the empty maximum then follows it, so the range shrinks to
  // exactly 0.
  set_setting("behavior", "min_reply_delay_seconds", -5);
  set_setting("behavior", "max_reply_delay_seconds", "");  // empty: the minimum
  EXPECT_EQ(human_reply_delay(), 0.0);

  erase_setting("behavior", "min_reply_delay_seconds");
  erase_setting("behavior", "max_reply_delay_seconds");
  // With both keys gone the default range of 4 to 18 seconds applies. The delay varies between
  // calls, so the loop checks the bounds over many draws and not one value.
  for (int i = 0; i < 50; ++i) {
    double d = human_reply_delay();
    EXPECT_GE(d, 4.0);
    EXPECT_LE(d, 18.0);
  }
}

TEST(MaskUrls, HidesHostsKeepsSchemeAndPath) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  };
  // The port is hidden along with the host, while the path and query stay. A quote or a blank ends
  // the host, so the text around an address survives.
  const Row rows[] = {
      {"path kept", "POST https://api.example.com/v1/chat/completions failed",
       "POST https://***/v1/chat/completions failed"},
      {"no path", "see http://10.0.0.2:8080 now", "see http://*** now"},
      {"case-insensitive", "HTTPS://Host.Example/a?b=1", "HTTPS://***/a?b=1"},
      {"quoted", "url='http://h.example/x' and \"https://k.example\"", "url='http://***/x' and \"https://***\""},
      {"two", "http://a.example/1 http://b.example/2", "http://***/1 http://***/2"},
      {"none", "no address here", "no address here"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(_mask_urls(r.in), r.out);
  }
}

TEST(SanitizeFilename, CleansToASafeName) {
  // 100 of these characters pass the limit of 100 characters but take 300 bytes. The byte limit
  // then cuts to 85 characters, 85 * 3 = 255.
  std::string cjk100;
  for (int i = 0; i < 100; ++i) cjk100 += "中";
  struct Row {
    const char* name;
    std::string in;
    bool folder;
    std::string out;
  };
  // Forbidden characters go first and the remainder is judged afterwards: "../" loses its slash,
  // becomes ".." and so ends as "_", as does a name with nothing left.
  const Row rows[] = {
      {"colon and question mark", "Python: 为什么?", false, "Python 为什么"},
      {"slashes", "a/b\\c", false, "abc"},
      {"every forbidden character", "x*?:\"<>|y", false, "xy"},
      {"control characters", "line\nbreak\ttab\x01\x7f", false, "linebreaktab"},
      {"trimmed", "  title  ", false, "title"},
      {"folder cut to 10", "abcdefghijklmnopqrstuvwxyz1234", true, "abcdefghij"},
      {"file cut to 100", std::string(150, 'a'), false, std::string(100, 'a')},
      {"long CJK within 255 bytes", cjk100, false, cjk100.substr(0, 255)},
      {"dot", ".", false, "_"},
      {"dot dot", "..", false, "_"},
      {"dot dot from a path", "../", false, "_"},
      {"empty", "", false, "_"},
      {"only forbidden", "/?*", true, "_"},
      {"hidden name kept", ".notes", false, ".notes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string got = sanitize_filename(r.in, r.folder);
    EXPECT_EQ(got, r.out);
    EXPECT_LE(got.size(), 255u);
    // A cut made by bytes must not split a character.
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(CleanFileName, TheVariantsOfTheTools) {
  using Refused = FileNameRule::Refused;
  // The two rules differ on repeats: with replace_each "b//c" becomes "b__c", with replace_runs a
  // whole run gives one "_".
  const FileNameRule each{.refused = Refused::replace_each, .trim_blanks = false, .max_chars = 40};
  const FileNameRule runs{.refused = Refused::replace_runs, .trim_dots = true, .max_chars = 120, .fallback = "output"};
  struct Row {
    const char* name;
    FileNameRule rule;
    std::string in;
    std::string out;
  };
  // The fallback serves only a name that ends up empty. " ... " is trimmed to nothing and becomes
  // "output", while "///" has already turned into "_" and stays.
  const Row rows[] = {
      {"each character replaced, blanks kept", each, " a:b//c ", " a_b__c "},
      {"each, cut to 40", each, std::string(50, 'x') + "?", std::string(40, 'x')},
      {"a run becomes one", runs, "a<>:|b?c", "a_b_c"},
      {"dots and blanks trimmed together", runs, " . name. . ", "name"},
      {"runs, cut to 120", runs, std::string(130, 'y'), std::string(120, 'y')},
      {"runs, nothing left", runs, " ... ", "output"},
      {"runs, only refused characters", runs, "///", "_"},
      {"a run across a control character", runs, "a/\x01/b", "a_b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(clean_file_name(r.in, r.rule), r.out);
  }
}

TEST(ParseIsoDatetime, ReadsIsoTextsAndRejectsOthers) {
  using namespace std::chrono;
  struct Row {
    const char* name;
    const char* in;
    bool ok;
    local_time<microseconds> local;
    std::optional<seconds> offset;
  };
  const auto day = local_days{2025y / January / 31};
  // The local time is kept as written, not shifted by the offset. A missing offset is nullopt,
  // which differs from the zero that "Z" gives; "-0130" is -(3600 + 1800) = -5400 seconds.
  const Row rows[] = {
      {"date only", "2025-01-31", true, day, std::nullopt},
      {"seconds", "2025-01-31T08:05:09", true, day + 8h + 5min + 9s, std::nullopt},
      {"blank separator, minutes", "2025-01-31 08:05", true, day + 8h + 5min, std::nullopt},
      {"fraction", "2025-01-31T08:05:09.25", true, day + 8h + 5min + 9s + 250ms, std::nullopt},
      {"utc", "2025-01-31T08:05:09Z", true, day + 8h + 5min + 9s, seconds{0}},
      {"offset", "2025-01-31T08:05:09+08:00", true, day + 8h + 5min + 9s, seconds{8 * 3600}},
      {"negative offset", "2025-01-31T08:05-0130", true, day + 8h + 5min, -seconds{5400}},
      {"basic date", "20250131", true, day, std::nullopt},
      {"empty", "", false, {}, std::nullopt},
      {"words", "yesterday", false, {}, std::nullopt},
      {"bad month", "2025-13-01", false, {}, std::nullopt},
      {"bad day", "2025-02-30", false, {}, std::nullopt},
      {"bad hour", "2025-01-31T24:00", false, {}, std::nullopt},
      {"trailing text", "2025-01-31T08:05:09 extra", false, {}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = parse_iso_datetime(r.in);
    ASSERT_EQ(got.has_value(), r.ok);
    if (!got) continue;
    EXPECT_EQ(got->local, r.local);
    EXPECT_EQ(got->utc_offset, r.offset);
  }
  // 08:00 at +08:00 is 00:00 UTC, so two different local times must give the same instant.
  auto a = parse_iso_datetime("2025-01-31T08:00:00+08:00");
  auto b = parse_iso_datetime("2025-01-31T00:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->time_point(), b->time_point());
}

TEST(SubtitlePriority, RanksChineseAiTracksFirst) {
  struct Row {
    const char* name;
    Json track;
    int rank;
  };
  // A lower rank is preferred. A track without a language, or one that is not an object, ranks
  // with the other languages at 50 instead of throwing.
  const Row rows[] = {
      {"ai-zh", {{"lan", "ai-zh"}}, 0},     {"zh", {{"lan", "zh"}}, 10},   {"zh-CN", {{"lan", "zh-CN"}}, 20},
      {"ai-en", {{"lan", "ai-en"}}, 30},    {"en", {{"lan", "en"}}, 50},   {"no lan", Json::object(), 50},
      {"not an object", Json::array(), 50},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(subtitle_priority(r.track), r.rank);
  }
}

TEST(SafeTaskCallback, LogsFailuresAndCancellationsWithoutThrowing) {
  auto callback = _safe_task_callback("fetch");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  callback(std::make_exception_ptr(std::runtime_error("boom")));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("[ERROR]"));
  EXPECT_THAT(out, HasSubstr("[WARN] 后台任务 [fetch] 异常: boom"));
  EXPECT_EQ(err, "") << "no exception type on standard error";

  testing::internal::CaptureStdout();
  // Asio reports a cancelled operation as operation_aborted, so this error gets the cancellation
  // line and not the failure line.
  callback(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("🔇 后台任务 [fetch] 被取消 (CancelledError)"));

  testing::internal::CaptureStdout();
  // A null pointer means the task ended without an exception, and the callback must accept it. The
  // thrown int after it is no std::exception and has no what(), hence the fixed text.
  callback(nullptr);
  callback(std::make_exception_ptr(42));
  out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[WARN] 后台任务 [fetch] 异常: unknown exception"));
}

TEST(SafeTaskCallback, IsTheCallbackOfBackgroundTasks) {
  boost::asio::io_context ctx;
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call itself and never reach the background task.
  spawn_background(
      ctx.get_executor(), []() -> awaitable<void> { throw std::runtime_error("task failed"); co_return; }(),
      "worker");
  testing::internal::CaptureStdout();
  ctx.run();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[WARN] 后台任务 [worker] 异常: task failed"));
}

// The script ignores its arguments, so its exit code alone decides whether a trial run such as
// "-version" succeeds.
void write_program(const std::filesystem::path& path, int exit_code) {
  write_file(path, "#!/bin/sh\nexit " + std::to_string(exit_code) + "\n");
  ::chmod(path.c_str(), 0755);
}

TEST(FindPrograms, ConfiguredThenSearchPathAndRemembered) {
  TempDir dir;
  // A folder name a shell would split into a second command.
  auto configured = dir / "bad;touch pwned" / "ffmpeg";
  write_program(configured, 1);
  write_program(dir / "bad;touch pwned" / "ffprobe", 0);
  write_program(dir / "bin" / "ffmpeg", 0);
  // The search path holds just this folder, so a program installed on the machine cannot be found
  // instead.
  ScopedEnv path("PATH", (dir / "bin").string());
  set_setting("asr", "ffmpeg_path", configured.string());

  // The configured program fails "-version", so the one on the search path wins.
  EXPECT_EQ(find_ffmpeg(), dir / "bin" / "ffmpeg");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // ffprobe is found beside the configured ffmpeg, although that ffmpeg failed its own check; the
  // search path has no ffprobe.
  EXPECT_EQ(find_ffprobe(), dir / "bad;touch pwned" / "ffprobe");

  // The configured program works from here on, yet the earlier result stays until its file is
  // gone. Removing that file forces a new search, which tries the configured path first.
  write_program(configured, 0);
  EXPECT_EQ(find_ffmpeg(), dir / "bin" / "ffmpeg");  // remembered while it exists
  std::filesystem::remove(dir / "bin" / "ffmpeg");
  EXPECT_EQ(find_ffmpeg(), configured);

  // With every candidate deleted, a remembered path must not be returned either.
  std::filesystem::remove(configured);
  std::filesystem::remove(dir / "bad;touch pwned" / "ffprobe");
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
  EXPECT_EQ(find_ffprobe(), std::nullopt);
}

}  // namespace
}  // namespace mirawen::utils
