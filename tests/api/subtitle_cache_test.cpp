/*
 * Exercises the subtitle timeline cache through its write and read calls and through the one JSON
 * file behind them. The fixture deletes that file and its quarantined copies around each test, so
 * a test starts from an empty cache and can count entries exactly. Tests store cues, then check
 * either the entry read back or the raw file. They share a fixed path under DATA_DIR, so running
 * them in parallel on one directory would make them disturb each other.
 */
#include "api/subtitles.hpp"

#include "core/user_data.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace mirawen::api {
namespace {

namespace fs = std::filesystem;

class SubtitleCacheTest : public testing::Test {
 protected:
  void SetUp() override { remove_all_cache_files(); }
  void TearDown() override { remove_all_cache_files(); }

  static fs::path file() { return core::DATA_DIR() / "subtitle_timelines.json"; }
  // The error_code overloads keep set-up and tear-down from throwing; removing an absent file just
  // returns false. quarantined() hands back a finished list, so nothing is deleted during
  // directory iteration.
  static void remove_all_cache_files() {
    std::error_code ec;
    for (const auto& f : quarantined()) fs::remove(f, ec);
    fs::remove(file(), ec);
  }
  // Matches on the prefix, so any suffix counts. A directory that can't be opened yields an empty
  // list.
  static std::vector<fs::path> quarantined() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(core::DATA_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("subtitle_timelines.json.corrupt-")) out.push_back(it->path());
    }
    return out;
  }
  // Takes Json rather than double so that tests can pass text or null as times.
  static Json cue(const Json& from, const Json& to, const Json& content) {
    return Json{{"from", from}, {"to", to}, {"content", content}};
  }
};

TEST_F(SubtitleCacheTest, CuesAreNormalised) {
  EXPECT_EQ(get_cached_subtitle_timeline("BV1a"), Json::object());  // no file yet
  // Eleven items go in and seven come out: the unparsable time, the blank and null contents and
  // the bare string are dropped.
  const Json body = Json::array({
      cue(3725.9, 3727.0004, "  第一句 \n 台词 "),
      cue(59.999, 61, "second"),
      cue(5, 3, "backwards"),
      cue(-2, nullptr, "negative start"),
      Json{{"start", 7.5}, {"end", 8}, {"content", "start and end names"}},
      Json{{"from", ""}, {"start", 9}, {"to", ""}, {"end", 10}, {"content", "empty from and to"}},
      cue("12.5", "13", "numbers as text"),
      cue("soon", 3, "not a number"),
      cue(1, 2, "   "),
      cue(1, 2, nullptr),
      Json("not a cue"),
  });
  _cache_subtitle_timeline("BV1a", "ai-zh", body);
  const Json entry = get_cached_subtitle_timeline("BV1a");
  EXPECT_EQ(entry["bvid"], "BV1a");
  EXPECT_EQ(entry["track"], "ai-zh");
  EXPECT_EQ(entry["updated_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(entry["updated_at"].get<std::string>()[10], 'T');
  // Labels truncate: 59.999 gives 00:59, not 01:00, and 3725.9 gives 1:02:05, with hours shown
  // only when there are some. A negative start becomes 0, and an end before its start is raised to
  // it, so 5 to 3 becomes 5 to 5.
  const Json want = Json::array({
      {{"start", 3725.9}, {"end", 3727.0}, {"start_label", "1:02:05"}, {"end_label", "1:02:07"}, {"text", "第一句 台词"}},
      {{"start", 59.999}, {"end", 61.0}, {"start_label", "00:59"}, {"end_label", "01:01"}, {"text", "second"}},
      {{"start", 5.0}, {"end", 5.0}, {"start_label", "00:05"}, {"end_label", "00:05"}, {"text", "backwards"}},
      {{"start", 0.0}, {"end", 0.0}, {"start_label", "00:00"}, {"end_label", "00:00"}, {"text", "negative start"}},
      {{"start", 7.5}, {"end", 8.0}, {"start_label", "00:07"}, {"end_label", "00:08"}, {"text", "start and end names"}},
      {{"start", 9.0}, {"end", 10.0}, {"start_label", "00:09"}, {"end_label", "00:10"}, {"text", "empty from and to"}},
      {{"start", 12.5}, {"end", 13.0}, {"start_label", "00:12"}, {"end_label", "00:13"}, {"text", "numbers as text"}},
  });
  EXPECT_EQ(entry["segments"], want) << entry["segments"].dump(1);
  // The file is an indented object keyed by BV id, non-ASCII text kept.
  const std::string text = test::read_file(file());
  EXPECT_NE(text.find("\n  \"BV1a\": {"), std::string::npos) << text;
  EXPECT_NE(text.find("第一句 台词"), std::string::npos);
}

TEST_F(SubtitleCacheTest, WritesThatStoreNothingLeaveTheFileAlone) {
  _cache_subtitle_timeline("BV1a", std::nullopt, Json::array({cue(0, 1, "kept")}));
  // Needs the successful write above, so that there is real content to compare with.
  const std::string before = test::read_file(file());
  _cache_subtitle_timeline("BV1b", "zh", Json::array({cue(0, 1, "  "), cue(2, 3, "\t")}));
  _cache_subtitle_timeline("BV1c", "zh", Json{{"body", "not a list"}});
  _cache_subtitle_timeline("", "zh", Json::array({cue(0, 1, "no id")}));
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_EQ(get_cached_subtitle_timeline("BV1a")["track"], "");  // no track given
  EXPECT_EQ(get_cached_subtitle_timeline("BV1b"), Json::object());
}

TEST_F(SubtitleCacheTest, ALaterWriteReplacesTheEntryAndOthersStay) {
  _cache_subtitle_timeline("BV1a", "zh", Json::array({cue(0, 1, "old")}));
  _cache_subtitle_timeline("BV1b", "en", Json::array({cue(0, 1, "other")}));
  _cache_subtitle_timeline("BV1a", "ai-zh", Json::array({cue(4, 5, "new")}));
  const Json all = Json::parse(test::read_file(file()));
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["BV1a"]["track"], "ai-zh");
  // Shows that the old cue was replaced, not appended to; the assert also keeps the const index
  // [0] below in range.
  ASSERT_EQ(all["BV1a"]["segments"].size(), 1u);
  EXPECT_EQ(all["BV1a"]["segments"][0]["text"], "new");
  EXPECT_EQ(all["BV1b"]["track"], "en");
}

TEST_F(SubtitleCacheTest, KeepsTheFirst5000Cues) {
  Json body = Json::array();
  for (int i = 0; i < 6000; ++i) body.push_back(cue(i, i + 1, "line " + std::to_string(i)));
  _cache_subtitle_timeline("BV1a", "zh", body);
  const Json segments = get_cached_subtitle_timeline("BV1a")["segments"];
  ASSERT_EQ(segments.size(), 5000u);
  EXPECT_EQ(segments.back()["text"], "line 4999");
}

TEST_F(SubtitleCacheTest, ACorruptFileIsQuarantinedAndTheEntryWritten) {
  test::write_file(file(), "{\"BV1old\": {broken");
  EXPECT_EQ(get_cached_subtitle_timeline("BV1old"), Json::object());
  _cache_subtitle_timeline("BV1a", "zh", Json::array({cue(0, 1, "fresh")}));
  EXPECT_EQ(get_cached_subtitle_timeline("BV1a")["segments"][0]["text"], "fresh");
  const auto moved = quarantined();
  ASSERT_EQ(moved.size(), 1u);
  // The damaged bytes survive unchanged in the quarantined copy.
  EXPECT_EQ(test::read_file(moved[0]), "{\"BV1old\": {broken");

  // A file that parses but is no object is simply replaced.
  test::write_file(file(), "[1, 2]");
  _cache_subtitle_timeline("BV1b", "zh", Json::array({cue(0, 1, "again")}));
  EXPECT_EQ(Json::parse(test::read_file(file())).size(), 1u);
  // Still the one from the first half, so the array file was overwritten without being
  // quarantined.
  EXPECT_EQ(quarantined().size(), 1u);
}

}  // namespace
}  // namespace mirawen::api
