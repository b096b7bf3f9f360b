// The record of files set aside, from the side of the process that sets them aside: what it notes
// and what not, a record that is damaged or cannot be written, and that no trouble with the record
// stops a set-aside.

#include "utils/set_aside_record.hpp"

#include "utils/storage.hpp"
#include "utils/store_kit.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<fs::path> copies_of(const fs::path& file) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) found.push_back(e.path());
  }
  return found;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class FixedClock {
 public:
  explicit FixedClock(TimePoint at) { detail::set_now_for_tests([at] { return at; }); }
  ~FixedClock() { detail::set_now_for_tests(nullptr); }
};

// Each store set aside while the recorder lives is noted with its copy, the reason and the time,
// however it was read; the settings file, which its caller tells of itself, is not, nor anything
// once the recorder is gone. A copy the user took back is named no more and leaves the record at
// its next write.
TEST(SetAsideRecord, NotesEachStoreSetAsideWhileTheRecorderLives) {
  TempDir dir;
  const fs::path data = dir / "Data";
  const fs::path record = data / std::string(SET_ASIDE_RECORD_NAME);
  const TimePoint at = std::chrono::system_clock::from_time_t(1767000000);
  const FixedClock clock(at);
  write_file(data / "comment_log.json", "{\"history\": [");
  write_file(data / "user_profiles.json", "{\"42\": ");
  write_file(data / "config.json", "{");
  write_file(data / "later.json", "[");
  {
    const SetAsideRecorder recorder(record);
    EXPECT_EQ(JsonStore(data / "comment_log.json").read(), Json::object());
    EXPECT_TRUE(SharedDocument::open(data / "user_profiles.json")->read().is_null());
    EXPECT_FALSE(quarantine_corrupt_file(data / "config.json", "JSON 格式错误", SetAsideNotice::kCallersOwn).empty());
  }
  EXPECT_EQ(load_json_file(data / "later.json", Json::object()), Json::object());
  ASSERT_EQ(copies_of(data / "comment_log.json").size(), 1u);
  ASSERT_EQ(copies_of(data / "user_profiles.json").size(), 1u);
  ASSERT_EQ(copies_of(data / "config.json").size(), 1u);
  ASSERT_EQ(copies_of(data / "later.json").size(), 1u);

  const Json notes = set_aside_notes(record);
  ASSERT_EQ(notes.size(), 2u) << notes.dump();
  EXPECT_EQ(notes[0]["file"], (data / "comment_log.json").string());
  EXPECT_EQ(notes[0]["copy"], copies_of(data / "comment_log.json")[0].string());
  EXPECT_NE(notes[0]["reason"].get<std::string>().find("parse_error"), std::string::npos) << notes[0];
  EXPECT_EQ(notes[0]["at"], local_iso(at, IsoPrecision::kSeconds));
  EXPECT_EQ(notes[1]["file"], (data / "user_profiles.json").string());
  EXPECT_EQ(notes[1]["copy"], copies_of(data / "user_profiles.json")[0].string());

  fs::remove(copies_of(data / "comment_log.json")[0]);
  EXPECT_EQ(set_aside_notes(record), Json::array({notes[1]}));
  const SetAsideRecorder recorder(record);
  write_file(data / "self_evolution.json", "{");
  (void)JsonStore(data / "self_evolution.json").read();
  const Json stored = Json::parse(read_file(record))["files"];
  ASSERT_EQ(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored[0]["file"], (data / "user_profiles.json").string());
  EXPECT_EQ(stored[1]["file"], (data / "self_evolution.json").string());
}

// However the record cannot be written, the store is set aside all the same, nothing is thrown,
// and the log says that the copy will not be named.
TEST(SetAsideRecord, ARecordThatCannotBeWrittenNeverStopsTheSetAside) {
  struct Row {
    const char* name;
    const char* record;      // below the test's folder
    const char* in_the_way;  // a file written first, below the test's folder
  };
  const Row rows[] = {
      {"its folder is a file", "blocker/web_set_aside_files.json", "blocker"},
      {"a folder stands in its place", "web_set_aside_files.json", "web_set_aside_files.json/keep"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / row.in_the_way, "in the way");
    const SetAsideRecorder recorder(dir / row.record);
    write_file(dir / "comment_log.json", "{\"history\": [");
    testing::internal::CaptureStdout();
    fs::path copy;
    EXPECT_NO_THROW(copy = quarantine_corrupt_file(dir / "comment_log.json", "damaged"));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(copy.empty()) << printed;
    EXPECT_EQ(read_file(copy), "{\"history\": [");
    EXPECT_FALSE(fs::exists(dir / "comment_log.json"));
    EXPECT_NE(printed.find("未能写入，面板不会列出 " + copy.string()), std::string::npos) << printed;
  }
}

// A damaged record is the program's own note: it starts afresh, said once, and is never set aside
// (which would note it in itself); what is set aside next is noted in the fresh one.
TEST(SetAsideRecord, ADamagedRecordStartsAfreshAndIsToldOfOnce) {
  TempDir dir;
  const fs::path record = dir / std::string(SET_ASIDE_RECORD_NAME);
  write_file(record, "{\"files\": [{\"file\": ");
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_aside_notes(record), Json::array());
  EXPECT_EQ(set_aside_notes(record), Json::array());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(printed, "无法解析，已重新开始"), 1u) << printed;

  const SetAsideRecorder recorder(record);
  write_file(dir / "comment_log.json", "{");
  (void)JsonStore(dir / "comment_log.json").read();
  const Json notes = set_aside_notes(record);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["file"], (dir / "comment_log.json").string());
  EXPECT_EQ(copies_of(record), std::vector<fs::path>{});
}

}  // namespace
}  // namespace mirawen::utils
