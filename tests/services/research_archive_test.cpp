/*
 * Checks the archive that keeps research projects and saved video notes in one JSON file. A note
 * goes in through save_visual_note, which turns the time markers of its markdown into evidence
 * links; records then searches and filters what is stored, and export_records writes it out as CSV
 * or JSON. Several tests build a new archive object for each call and still find the earlier data,
 * so the state lives in the file and not in the object. The last two tests cover a folder that
 * can't be written and a file that can't be parsed.
 */
#include "services/research_archive.hpp"

#include "store_test_support.hpp"
#include "support/read_only_dir.hpp"

namespace mirawen::services {
namespace {

class ResearchArchiveTest : public LocalStoreTest {
 protected:
  ResearchArchive archive() const { return ResearchArchive(dir_.path()); }
  // The empty markdown yields no evidence, so tests about other things need only a title.
  Json note(const std::string& title, const std::string& markdown = "", const std::string& url = "https://v/BV1") const {
    return {{"markdown", markdown}, {"url", url}, {"title", title}, {"up_name", "某人"}};
  }
};

TEST_F(ResearchArchiveTest, EvidenceComesFromTheNotesMarkersOncePerMoment) {
  // The first three markers all mean 65 seconds and give one entry, built from the first of them.
  // [3:5] gives none, having a single digit for the seconds, 12:30 gives 12 * 60 + 30 = 750, and
  // the full-width marker reads as 01:02. That leaves three entries.
  std::string md = "a Screenshot-[01:05] b Screenshot-[01:05] c Content-[1:05] d Content-[3:5] e Content-[12:30] Screenshot-[１:０２]";
  Json r = archive().save_visual_note(note("t", md, "https://v/video/BV1?p=2"), "字幕");
  Json ev = r["evidence"];
  ASSERT_EQ(ev.size(), 3u) << ev.dump();
  // The address already has a query, so the time joins it with an ampersand; the address without
  // one below gets a question mark, and an empty address stays empty.
  EXPECT_EQ(ev[0], Json({{"timestamp_seconds", 65},
                         {"timestamp", "01:05"},
                         {"source_url", "https://v/video/BV1?p=2&t=65"},
                         {"screenshot_marker", "Screenshot-[01:05]"},
                         {"material_type", "原始视频画面"}}));
  EXPECT_EQ(ev[1]["timestamp_seconds"], 750);
  EXPECT_EQ(ev[2]["timestamp"], "01:02");
  EXPECT_EQ(archive().save_visual_note(note("t", "Content-[0:07]", "https://v/BV2"))["evidence"][0]["source_url"], "https://v/BV2?t=7");
  EXPECT_EQ(archive().save_visual_note(note("t", "Content-[0:07]", ""))["evidence"][0]["source_url"], "");

  Json stored = file_json(std::string(RESEARCH_ARCHIVE_FILE));
  EXPECT_EQ(stored["schema_version"], 1);
  ASSERT_EQ(stored["records"].size(), 3u);
  // The file lists the records oldest first, the reverse of what records() returns.
  EXPECT_EQ(stored["records"][0]["materials"]["original_subtitles"], "字幕");
  EXPECT_EQ(stored["records"][0]["materials"]["notice"], RESEARCH_NOTICE);
  EXPECT_EQ(stored["records"][0]["source"]["accessed_at"], "2025-03-01T14:05:09+08:00");
  EXPECT_EQ(stored["records"][0]["source"]["platform"], "bilibili");
}

TEST_F(ResearchArchiveTest, ProjectsGroupAndTheSearchCoversTheSourceAsJsonText) {
  auto a = archive();
  EXPECT_THROW(a.create_project("   "), std::invalid_argument);
  // Name, description and tags come with stray blanks: the name is trimmed, and a tag that is
  // blank after trimming is dropped.
  Json p = a.create_project(" 课题 ", " 说明 ", {" x ", "", "  "});
  EXPECT_EQ(p["name"], "课题");
  EXPECT_EQ(p["tags"], Json::array({"x"}));
  std::string first = a.save_visual_note(note("Rust 入门"), "", p["id"].get<std::string>())["id"];
  std::string second = a.save_visual_note(note("烹饪"))["id"];

  EXPECT_EQ(a.records("TITLE").size(), 2u);  // the key name is part of the search text
  // The query is trimmed and compared without regard to case.
  auto found = a.records(" rust ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], first);
  EXPECT_EQ(a.records()[0]["id"], second);  // newest first
  EXPECT_EQ(a.records("", p["id"].get<std::string>()).size(), 1u);

  auto before = test::read_file(file(std::string(RESEARCH_ARCHIVE_FILE)));
  // An unknown record id is reported by the return value alone, and the file keeps its exact
  // bytes.
  EXPECT_FALSE(a.assign_project("nope", "x"));
  EXPECT_EQ(test::read_file(file(std::string(RESEARCH_ARCHIVE_FILE))), before);
  EXPECT_TRUE(a.assign_project(second, p["id"].get<std::string>()));
  EXPECT_EQ(a.records("", p["id"].get<std::string>()).size(), 2u);
  EXPECT_EQ(a.projects().size(), 1u);
}

TEST_F(ResearchArchiveTest, CsvQuotesWhatItMustAndDisarmsFormulas) {
  struct Case {
    const char* value;
    const char* field;
  };
  // A comma, a quote or a line break puts the field in quotes, with inner quotes doubled. A
  // leading =, +, -, @, tab or carriage return first gets an apostrophe, so that a spreadsheet
  // takes the cell as text; it stands inside the quotes when both rules apply. In a=b the sign is
  // not in front, so nothing changes.
  const Case cases[] = {
      {"plain", "plain"},
      {"a,\"b\"", "\"a,\"\"b\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.value), c.field) << c.value;

  auto a = archive();
  std::string id = a.save_visual_note(note("=1+1, \"hi\"", "Content-[0:01]"))["id"];
  auto [csv, type] = a.export_records("csv");
  EXPECT_EQ(type, "text/csv; charset=utf-8");
  // Rows end in CRLF, the empty second column is the missing project, and the 1 counts the single
  // Content marker.
  EXPECT_EQ(csv, "record_id,project_id,title,author,url,accessed_at,evidence_count,ai_notice\r\n" + id +
                     ",,\"'=1+1, \"\"hi\"\"\",某人,https://v/BV1,2025-03-01T14:05:09+08:00,1," + std::string(RESEARCH_NOTICE) + "\r\n");

  // A search without hits still exports a complete document with an empty list.
  auto [json, json_type] = a.export_records("json", "nothing matches");
  EXPECT_EQ(json_type, "application/json");
  EXPECT_EQ(Json::parse(json), Json({{"exported_at", "2025-03-01T14:05:09+08:00"}, {"records", Json::array()}}));
}

TEST_F(ResearchArchiveTest, ASaveThatCannotBeWrittenFailsAndChangesNothing) {
  // Gives the file some content to compare, and gives the second save a project that exists.
  const std::string project = archive().create_project("p")["id"];
  const std::string before = test::read_file(file(std::string(RESEARCH_ARCHIVE_FILE)));
  {
    test::ReadOnlyDir frozen(dir_.path());
    EXPECT_THROW(archive().create_project("q"), std::runtime_error);
    EXPECT_THROW(archive().save_visual_note(note("t"), "", project), std::runtime_error);
  }
  EXPECT_EQ(test::read_file(file(std::string(RESEARCH_ARCHIVE_FILE))), before);
}

TEST_F(ResearchArchiveTest, AnUnreadableArchiveIsPutAside) {
  test::write_file(file(std::string(RESEARCH_ARCHIVE_FILE)), "{\"records\": [");
  EXPECT_TRUE(archive().records().empty());
  // Saving after the unreadable file starts a new archive holding just this project, with one copy
  // of the old file kept beside it.
  archive().create_project("p");
  EXPECT_EQ(file_json(std::string(RESEARCH_ARCHIVE_FILE))["projects"].size(), 1u);
  EXPECT_EQ(corrupt_copies(std::string(RESEARCH_ARCHIVE_FILE)).size(), 1u);
}

}  // namespace
}  // namespace mirawen::services
