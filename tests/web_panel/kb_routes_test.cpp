// The knowledge-base routes: statistics, reading and deleting notes confined to the knowledge
// base, the custom knowledge entries (plain ids only), the tutor's paths and saves, and the
// followed uploaders.

#include "core/config.hpp"
#include "corvane_bot/kb_search.hpp"
#include "services/knowledge_tutor.hpp"
#include "support/fake_model.hpp"
#include "support/full_disk.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_root.hpp"
#include "utils/random.hpp"
#include "web_panel/panel_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Runs the knowledge-base routes against real files: notes under `kb`, their rows in
// knowledge_metadata.json and, in the later fixtures, a fake model and the process's vector index.
// KbTutor extends this fixture with a model, and KbIndexed extends that with the index. Tests send
// a request and then read the note, the rows and the index directly, because a change has to reach
// all of them or none. A save over an existing note must name the version it was based on, which
// is the hash of the note's text.
class KbRoutes : public test::PanelRoutes {
 protected:
  // Notes and metadata lie in folders that the tests of this process share, so both are cleared
  // first. `kb` is declared further down but, as a member, is already set when this body runs.
  KbRoutes() {
    test::remove_test_tree(kb);
    fs::remove(core::USER_DATA_DIR() / "knowledge_metadata.json");
  }
  // Reads the rows from disk on each call, so it shows what was really written. The metadata file
  // must exist, but a file without custom rows gives null, which counts as empty with size 0.
  Json custom_rows() const {
    Json doc = Json::parse(read_file(core::USER_DATA_DIR() / "knowledge_metadata.json"));
    return doc["file_index"]["自定义知识"];
  }
  // A save of a whole note, naming the version of `note` as stored now.
  Json note_save(const std::string& path, const Json& body, const fs::path& note, int* status = nullptr) {
    // The version is the quoted SHA-256 of the note's bytes at this moment. The note must
    // therefore exist, and a test that needs a stale version has to take one earlier and use
    // post_naming itself.
    return post_naming(path, body, "\"" + utils::sha256_hex(read_file(note)) + "\"", status);
  }
  // Counts plain files only, so a folder inside the custom folder does not add to the number. The
  // custom folder itself must exist.
  std::size_t custom_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(kb / "自定义知识")) n += e.is_regular_file();
    return n;
  }
  const fs::path kb = active_knowledge_base_dir(core::CONFIG_FILE());
};

TEST_F(KbRoutes, StatsCountDeepNotesInTheTotalOnly) {
  EXPECT_EQ(get("/api/kb/stats"), Json({{"exists", false}, {"total_files", 0}, {"categories", Json::object()}}));
  write_file(kb / "根.md", "# a");
  write_file(kb / "a" / "b" / "c" / "three.md", "# b");
  write_file(kb / "a" / "b" / "c" / "d" / "four.md", "# c");
  write_file(kb / "a" / "skip.txt", "x");
  Json stats = get("/api/kb/stats");
  EXPECT_EQ(stats["total_files"], 3);
  // The total of 3 is the root note, the one three folders deep and the one four folders deep; the
  // text file is not a note. The deepest note has no category entry, so the category counts add up
  // to 2, less than the total.
  EXPECT_EQ(stats["categories"], Json({{"根目录", 1}, {"a/b/c", 1}}));
}

TEST_F(KbRoutes, ListEnrichesNotesFromTheCachedMetadataThenTheHistoryCard) {
  write_file(kb / "AI" / "[BV1xx411c7mD] - 向量.md", "# 向量\n\n- **UP主**: 甲\n");
  write_file(kb / "随笔.md", "# 随笔\n");
  // The history gives the video a duration of 125 seconds and the cached metadata gives it 3725,
  // so the answer shows which source is preferred.
  store("history_videos.json", {{"videos",
                                 {{{"bvid", "BV1xx411c7mD"}, {"action", "like"}, {"title", "向量"}, {"duration", 125},
                                   {"score", 8.5}, {"result", "AI 判断通过"}, {"source", "推荐流"},
                                   {"interest_reason", "编程"}, {"time", "2024-05-01T10:00:00"}}}}});
  // A record of another video comes first, so the values must be looked up by the BV id in the
  // note's name and not taken from the first entry.
  store("watch_history_metadata.json",
        {{"BV1other0000", {{"view_count", 7}}},
         {"BV1xx411c7mD", {{"pic", "https://i0.example/p.jpg"}, {"duration", 3725}, {"view_count", 1000}, {"like_count", 0}}}});
  // A browser offers brotli; the list must come back as it is, not squeezed at the slowest setting.
  httplib::Client client("127.0.0.1", panel->port());
  // Without this the client would unpack a compressed answer by itself. The body is parsed as it
  // came over the wire, next to a check that no encoding was named.
  client.set_decompress(false);
  auto raw = client.Get("/api/kb/list-files", {{"Cookie", cookie}, {"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get_header_value("Content-Encoding"), "");
  Json answer = Json::parse(raw->body);
  ASSERT_EQ(answer["total"], 2) << answer;

  const Json& video = answer["files"][0];
  EXPECT_EQ(video["rel_path"], "AI/[BV1xx411c7mD] - 向量.md");
  EXPECT_EQ(video["up_name"], "甲");
  EXPECT_EQ(video["cover"], "https://i0.example/p.jpg");
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, so the cached metadata won; the history's
  // 125 seconds would have shown about two minutes.
  EXPECT_EQ(video["duration"], "1:02:05");
  EXPECT_EQ(video["view_count"], 1000);
  // A known count of 0 is passed on as a number like any other.
  EXPECT_EQ(video["like_count"], 0);
  EXPECT_EQ(video["score"], 8.5);
  EXPECT_EQ(video["source"], "推荐流");
  EXPECT_EQ(video["result"], "AI 判断通过");
  EXPECT_EQ(video["interest_reason"], "编程");
  EXPECT_EQ(video["archived"], true);
  EXPECT_TRUE(video["video_url"].get<std::string>().ends_with("/video/BV1xx411c7mD")) << video;

  const Json& plain = answer["files"][1];
  EXPECT_EQ(plain["rel_path"], "随笔.md");
  // A note with no BV id in its name has no video to look up. Its texts come back empty and its
  // view count is 0, and source and result fall back to the archive label.
  for (const char* key : {"bvid", "cover", "video_url", "watched_at"}) EXPECT_EQ(plain[key], "") << key;
  EXPECT_EQ(plain["duration"], "--:--");
  EXPECT_EQ(plain["source"], "知识库归档");
  EXPECT_EQ(plain["result"], "知识库归档");
  EXPECT_EQ(plain["view_count"], 0);
  EXPECT_EQ(plain["archived"], false);
}

TEST_F(KbRoutes, ListTextsWithQuotesControlCharactersAndBrokenBytesComeBackAsTheScanReadThem) {
  // File names and uploader lines are whatever the disk holds: the answer must still be JSON and
  // carry the same texts as the library would write them (broken bytes replaced).
  write_file(kb / "引\"号\\斜杠\t制表\x01控制.md", "# 笔记\n\n- **UP主**: 甲\"乙\x1f丙\n");
  write_file(kb / "类\x7f别" / "坏\xff字节.md", "# 坏\n");
  // The same folder is scanned directly, and the answer is compared with it entry by entry, so
  // both must have the same order.
  const auto notes = services::scan_md_files(kb);
  ASSERT_EQ(notes.size(), 2u);
  const Json answer = get("/api/kb/list-files");
  ASSERT_EQ(answer["total"], 2) << answer;
  auto as_library_writes = [](const std::string& text) {
    // Writes the text with broken UTF-8 replaced and reads it back, which gives exactly what a
    // client should see for any input.
    return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Json& file = answer["files"][i];
    EXPECT_EQ(file["title"], as_library_writes(notes[i].title)) << i;
    EXPECT_EQ(file["rel_path"], as_library_writes(notes[i].rel_path)) << i;
    EXPECT_EQ(file["file_path"], as_library_writes(notes[i].file_path)) << i;
    EXPECT_EQ(file["category_path"], as_library_writes(notes[i].category_path)) << i;
    EXPECT_EQ(file["up_name"], as_library_writes(notes[i].up_name)) << i;
  }
  // Only the note with the quotes has an uploader line, so an empty name at index 0 means that
  // this note is at index 1. The checks then do not depend on the order of the scan.
  const std::size_t quoted = notes[0].up_name.empty() ? 1 : 0;
  EXPECT_EQ(answer["files"][quoted]["title"], "引\"号\\斜杠\t制表\x01控制");
  EXPECT_EQ(answer["files"][quoted]["up_name"], "甲\"乙\x1f丙");
  // The byte 0xff can never occur in UTF-8 and comes back as the replacement character, whose
  // three bytes stand here.
  EXPECT_EQ(answer["files"][1 - quoted]["title"], "坏\xef\xbf\xbd字节");
}

TEST_F(KbRoutes, ReadAnswersNotesUnderHeadersOrRefusesTheWholeRequest) {
  write_file(kb / "AI" / "入门.md", "第一篇");
  write_file(kb / "二.md", "第二篇");
  write_file(kb.parent_path() / "outside.md", "秘密");
  // The leading space is trimmed and the backslash is read as a folder separator, so this names
  // the note in AI. The header above its text has the file name without the folder.
  Json answer = post("/api/kb/read-file", {{"rel_paths", {" AI\\入门.md", "二.md"}}});
  EXPECT_EQ(answer["content"], "=== 入门.md ===\n第一篇\n\n=== 二.md ===\n第二篇") << answer;
  EXPECT_EQ(answer["file_count"], 2);
  // The size counts characters: two notes of three characters make 6, where their UTF-8 bytes
  // would make 18.
  EXPECT_EQ(answer["total_size"], 6);

  // Each request also names a readable note first. One bad path refuses the whole request, so the
  // answer must not carry the text of the good one.
  for (const char* bad : {"../outside.md", "missing.md"}) {
    int status = 0;
    answer = post("/api/kb/read-file", {{"rel_paths", {"二.md", bad}}}, &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(answer["message"], std::string("文件不存在: ") + bad);
    EXPECT_FALSE(answer.contains("content"));
  }
  int status = 0;
  EXPECT_EQ(post("/api/kb/read-file", Json::object(), &status)["message"], "请提供文件路径");
  EXPECT_EQ(status, 400);
}

TEST_F(KbRoutes, DeleteNeedsConfirmationAndANoteOfTheScan) {
  write_file(kb / "a" / "n.md", "x");
  write_file(kb.parent_path() / "outside.md", "秘密");
  struct Row {
    Json body;
    int status;
    const char* message;
  };
  // Confirmation must be the boolean true; the text "true" is not enough. The last row is
  // confirmed and still refused, because its path leads out of the knowledge base.
  for (const Row& row : {Row{{{"rel_path", "a/n.md"}}, 400, "请先确认删除本地知识笔记"},
                         Row{{{"rel_path", "a/n.md"}, {"confirmed", "true"}}, 400, "请先确认删除本地知识笔记"},
                         Row{{{"confirmed", true}}, 400, "缺少知识文件路径"},
                         Row{{{"rel_path", "../outside.md"}, {"confirmed", true}}, 404, "知识笔记不存在或不允许删除"}}) {
    int status = 0;
    EXPECT_EQ(post("/api/kb/delete-file", row.body, &status)["message"], row.message) << row.body;
    EXPECT_EQ(status, row.status);
  }
  EXPECT_TRUE(fs::exists(kb / "a" / "n.md"));
  EXPECT_TRUE(fs::exists(kb.parent_path() / "outside.md"));
  // The same note as in the first rows, now confirmed and written with a backslash, which is
  // accepted as a separator.
  Json answer = post("/api/kb/delete-file", {{"rel_path", "a\\n.md"}, {"confirmed", true}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_FALSE(fs::exists(kb / "a" / "n.md"));
}

// A note deleted through the panel takes its metadata rows with it (however many a run left), or,
// when they cannot be written, is not deleted at all.
TEST_F(KbRoutes, DeletingANoteTakesItsMetadataRowsWithIt) {
  const fs::path metadata = core::USER_DATA_DIR() / "knowledge_metadata.json";
  auto row = [](const char* bvid) { return Json{{"bvid", bvid}, {"title", "t"}, {"added", "2025-01-01T00:00:00"}}; };
  write_file(kb / "数学" / "[BV1aa411c7aa] - 甲.md", "线性代数");
  write_file(kb / "数学" / "[BV1bb411c7bb] - 乙.md", "矩阵");
  // The first video has two rows, and both must go with its note. The row between them belongs to
  // another note and must survive.
  write_file(metadata, Json({{"categories", {{"数学", Json::object()}}},
                             {"file_index", {{"数学", {row("BV1aa411c7aa"), row("BV1bb411c7bb"), row("BV1aa411c7aa")}}}},
                             {"last_updated", ""}})
                           .dump());
  const Json gone = {{"rel_path", "数学/[BV1aa411c7aa] - 甲.md"}, {"confirmed", true}};
  int status = 0;
  {
    // With the metadata unwritable, the note must stay on disk and no record of a deletion may
    // appear. The same request succeeds once this block ends.
    test::FullDisk full("knowledge_metadata.json");
    EXPECT_EQ(post("/api/kb/delete-file", gone, &status)["message"], "知识库元数据写入失败，笔记未删除");
  }
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(fs::exists(kb / "数学" / "[BV1aa411c7aa] - 甲.md"));

  EXPECT_FALSE(Json::parse(read_file(metadata)).contains("deleted_notes"));

  ASSERT_EQ(post("/api/kb/delete-file", gone)["ok"], true);
  EXPECT_FALSE(fs::exists(kb / "数学" / "[BV1aa411c7aa] - 甲.md"));
  EXPECT_EQ(Json::parse(read_file(metadata))["file_index"], (Json{{"数学", {row("BV1bb411c7bb")}}}));
  // The agent files that video's note no more.
  EXPECT_EQ(Json::parse(read_file(metadata))["deleted_notes"]["BV1aa411c7aa"]["path"], "数学/[BV1aa411c7aa] - 甲.md");
}

// A custom entry that archived a video is that video's note: its deletion is remembered as any
// note's; a hand-written entry's is not.
TEST_F(KbRoutes, DeletingTheCustomEntryOfAVideoIsRemembered) {
  // The file name carries a BV id, which makes this entry the archive of a video although it lies
  // in the custom folder.
  write_file(kb / "自定义知识" / "[BV1cc411c7cc] - 丙.md", "# 📚 视频知识归档\n");
  write_file(core::USER_DATA_DIR() / "knowledge_metadata.json",
             Json({{"file_index", {{"自定义知识", {{{"bvid", "BV1cc411c7cc"}, {"title", "丙"}, {"added", ""}}}}}}}).dump());
  const Json added = post("/api/kb/custom-add", {{"title", "手写"}, {"content", "手写的内容已经足够长了"}});
  ASSERT_EQ(added["ok"], true) << added;

  ASSERT_EQ(post("/api/kb/custom-delete", {{"bvid", "BV1cc411c7cc"}, {"title", "丙"}})["ok"], true);
  ASSERT_EQ(post("/api/kb/custom-delete", {{"bvid", added["bvid"]}, {"title", "手写"}})["ok"], true);
  EXPECT_EQ(custom_files(), 0u);
  const Json deleted = Json::parse(read_file(core::USER_DATA_DIR() / "knowledge_metadata.json"))["deleted_notes"];
  // The time of deletion cannot be known beforehand, so it is copied from the actual record. The
  // comparison still fixes the path and shows that the hand-written entry left no record.
  EXPECT_EQ(deleted, (Json{{"BV1cc411c7cc", {{"path", "自定义知识/[BV1cc411c7cc] - 丙.md"},
                                              {"deleted", deleted["BV1cc411c7cc"]["deleted"]}}}}));
}

TEST_F(KbRoutes, CustomEntriesKeepOneRowAndFilePerTitle) {
  int status = 0;
  EXPECT_EQ(post("/api/kb/custom-add", {{"title", "T"}, {"content", "12345"}}, &status)["message"], "内容至少 10 字");
  EXPECT_EQ(status, 400);
  // The content has exactly the 10 characters needed, so the blank title is the only thing wrong.
  EXPECT_EQ(post("/api/kb/custom-add", {{"title", " "}, {"content", "1234567890"}}, &status)["message"], "标题不能为空");

  Json first = post("/api/kb/custom-add", {{"title", "向量索引"}, {"content", "第一版的内容足够长了"}});
  ASSERT_EQ(first["ok"], true) << first;
  // The same title leads to the same id, so this replaces the text and category of the first entry
  // and adds neither a row nor a file.
  Json second = post("/api/kb/custom-add", {{"title", "向量索引"}, {"content", "第二版的内容也足够长了"}, {"category", "数据库"}});
  EXPECT_EQ(second["bvid"], first["bvid"]);
  EXPECT_EQ(custom_rows().size(), 1u);
  EXPECT_EQ(custom_files(), 1u);
  Json list = get("/api/kb/custom-list")["entries"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["category"], "数据库");

  Json got = post("/api/kb/custom-get", {{"bvid", first["bvid"]}, {"title", "向量索引"}});
  EXPECT_NE(got["content"].get<std::string>().find("第二版的内容也足够长了"), std::string::npos) << got;
  EXPECT_EQ(post("/api/kb/custom-search", {{"q", "第二版"}})["entries"][0]["title"], "向量索引");
  EXPECT_TRUE(post("/api/kb/custom-search", {{"q", "没有的词"}})["entries"].empty());

  const fs::path note = kb / "自定义知识" / got["filename"].get<std::string>();
  // The title changes but the file keeps its name: the next check reads the new text from the old
  // path. That is why the path was taken from the answer of custom-get and not built from the new
  // title.
  EXPECT_EQ(note_save("/api/kb/custom-update", {{"bvid", first["bvid"]}, {"title", "改名"}, {"content", "新的内容"}}, note)["ok"], true);
  EXPECT_NE(read_file(note).find("更新时间: "), std::string::npos);

  // An empty id is answered with ok but matches nothing, so the file is still there. Only the next
  // request, with the real id, deletes it.
  EXPECT_EQ(post("/api/kb/custom-delete", {{"bvid", ""}, {"title", "改名"}})["ok"], true);
  EXPECT_EQ(custom_files(), 1u);
  // The entry is found although the file name still has the old title and the request gives the
  // new one.
  EXPECT_EQ(post("/api/kb/custom-delete", {{"bvid", first["bvid"]}, {"title", "改名"}})["ok"], true);
  EXPECT_EQ(custom_files(), 0u);
  EXPECT_TRUE(custom_rows().empty());
}

// Note and metadata row change together: when the row cannot be written, the note is put back as it
// was and the answer says what failed.
TEST_F(KbRoutes, ACustomChangeWhoseRowCannotBeWrittenLeavesTheNoteAsItWas) {
  Json added = post("/api/kb/custom-add", {{"title", "向量索引"}, {"content", "第一版的内容足够长了"}});
  ASSERT_EQ(added["ok"], true) << added;
  const fs::path note = kb / "自定义知识" / ("[" + added["bvid"].get<std::string>() + "] - 向量索引.md");
  const std::string text = read_file(note);
  const fs::path metadata = core::USER_DATA_DIR() / "knowledge_metadata.json";
  fs::remove(metadata);
  // A folder in place of the metadata file makes every read and write of it fail while the notes
  // beside it stay writable, so only half of each change can succeed.
  fs::create_directory(metadata);  // can be neither read nor written
  struct Row {
    const char* name;
    const char* route;
    Json body;
    const char* message;
  } rows[] = {
      {"add", "/api/kb/custom-add", {{"title", "新条目"}, {"content", "新条目的内容也足够长"}}, "知识库元数据写入失败，笔记未改动"},
      {"update", "/api/kb/custom-update", {{"bvid", added["bvid"]}, {"title", "向量索引"}, {"content", "改过的内容"}},
       "知识库元数据写入失败，笔记未改动"},
      {"delete", "/api/kb/custom-delete", {{"bvid", added["bvid"]}, {"title", "向量索引"}}, "知识库元数据写入失败，笔记未删除"},
  };
  // All rows work on the same note and on unwritable metadata. This holds together only because
  // each failed change leaves the text and the number of files as they were; the add must not
  // leave its new file behind either.
  for (const Row& row : rows) {
    int status = 0;
    // Each names the note's version, which the update needs and the others do not look at.
    EXPECT_EQ(note_save(row.route, row.body, note, &status)["message"], row.message) << row.name;
    EXPECT_EQ(status, 500) << row.name;
    EXPECT_EQ(read_file(note), text) << row.name;
    EXPECT_EQ(custom_files(), 1u) << row.name;
  }
  fs::remove(metadata);
}

TEST_F(KbRoutes, CraftedCustomIdsReachNoFileOutsideTheFolder) {
  // A folder whose name starts like a note name gives a crafted id a way out of the folder.
  fs::create_directories(kb / "自定义知识" / "[a");
  // With the id a/../../b the built path is "[a/../../b] - secret.md" inside the custom folder.
  // The two steps up lead from "[a" to the custom folder and on to the knowledge base, where the
  // rest names this very file.
  write_file(kb / "b] - secret.md", "知识库里别处的笔记");
  write_file(kb / "[x] - secret.md", "知识库里别处的笔记");
  write_file(kb.parent_path() / "[y] - secret.md", "知识库外的文件");
  for (const char* id : {"a/../../b", "../[x", "../../[y", "..", "/"}) {
    int status = 0;
    Json answer = post("/api/kb/custom-get", {{"bvid", id}, {"title", "secret"}}, &status);
    EXPECT_EQ(status, 404) << id << answer;
    // The answer to the deletion is not looked at; what counts is that the three files still exist
    // after the loop.
    post("/api/kb/custom-delete", {{"bvid", id}, {"title", "secret"}});
  }
  EXPECT_TRUE(fs::exists(kb / "[x] - secret.md"));
  EXPECT_TRUE(fs::exists(kb / "b] - secret.md"));
  EXPECT_TRUE(fs::exists(kb.parent_path() / "[y] - secret.md"));
}

TEST_F(KbRoutes, TutorPathsStayInsideAndASaveKeepsABackup) {
  write_file(kb / "n.md", "旧的笔记");
  write_file(kb.parent_path() / "outside.md", "秘密");
  int status = 0;
  Json answer = post("/api/kb/tutor-chat", {{"rel_path", "../outside.md"}, {"message", "讲讲"}}, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(answer["message"], "文件不存在: ../outside.md");
  EXPECT_EQ(post("/api/kb/tutor-chat", {{"rel_path", "n.md"}}, &status)["message"], "请输入问题");

  // No version is named here, yet the answer is 400 and not the 428 that a missing version gets on
  // a valid note, so the path is checked first.
  answer = post("/api/kb/tutor-save", {{"rel_path", "../outside.md"}, {"content", "覆盖"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "非法路径");
  EXPECT_EQ(read_file(kb.parent_path() / "outside.md"), "秘密");
  EXPECT_EQ(note_save("/api/kb/tutor-save", {{"rel_path", "n.md"}, {"content", "新的笔记"}}, kb / "n.md")["ok"], true);
  EXPECT_EQ(read_file(kb / "n.md"), "新的笔记");
  // The backup holds the text that the save replaced, next to the note and with .bak added to its
  // full name.
  EXPECT_EQ(read_file(kb / "n.md.bak"), "旧的笔记");

  // The slash in the title becomes an underscore, so the page is saved directly in the export
  // folder and not in a subfolder named a.
  answer = post("/api/kb/tutor-html-save", {{"html", "<p>x</p>"}, {"title", "a/b"}});
  ASSERT_EQ(answer["ok"], true) << answer;
  fs::path saved = answer["path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), kb / ".html_exports");
  EXPECT_TRUE(saved.filename().string().starts_with("a_b_"));
}

TEST_F(KbRoutes, TutorModesAnswerFromTheModel) {
  test::FakeModel model;
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
  Json cfg = core::load_config();
  cfg["api"]["unified_api_key"] = "sk-test";
  cfg["api"]["unified_base_url"] = model.api_base();
  cfg["api"]["model_brain"] = "brain";
  ASSERT_TRUE(core::save_config(cfg));
  write_file(kb / "n.md", "向量索引的笔记");

  model.reply_text("这是回答");
  // Without a mode the tutor chats, and a question is required. The html request below names its
  // mode, gets by without a question and falls back to the dark style.
  Json answer = post("/api/kb/tutor-chat", {{"rel_path", "n.md"}, {"message", "讲讲"}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["mode"], "chat");
  EXPECT_EQ(answer["reply"], "这是回答");

  model.reply_text("<!DOCTYPE html><html><body>页</body></html>");
  answer = post("/api/kb/tutor-chat", {{"rel_paths", {"n.md"}}, {"mode", "html"}});
  EXPECT_EQ(answer["mode"], "html") << answer;
  EXPECT_EQ(answer["style"], "dark");
  EXPECT_NE(answer["html"].get<std::string>().find("页"), std::string::npos);
}

// A tutor that talks to `model` under the configured key (none when empty).
class KbTutor : public KbRoutes {
 protected:
  void use_model(const std::string& api_key) { use_model(api_key, model); }
  // Saves key, address and model name in the configuration. The model is a parameter so that a
  // test can use one with a shorter life than the fixture's own, as the test of closing the panel
  // does.
  void use_model(const std::string& api_key, const test::FakeModel& answering) {
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = api_key;
    cfg["api"]["unified_base_url"] = answering.api_base();
    cfg["api"]["model_brain"] = "brain";
    ASSERT_TRUE(core::save_config(cfg));
  }
  test::FakeModel model;
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
};

TEST_F(KbTutor, RewriteProposesANewTextForTheFirstNoteOnly) {
  use_model("sk-test");
  write_file(kb / "AI" / "a.md", "甲笔记的原文");
  write_file(kb / "b.md", "乙笔记的原文");
  // The part before the line of dashes becomes the summary, and everything after it becomes the
  // proposed text.
  model.reply_text("补充了例子\n---\n# 新的甲\n加上例子的正文");
  Json answer = post("/api/kb/tutor-chat", {{"rel_paths", {"AI/a.md", "b.md"}}, {"mode", "rewrite"}, {"message", "加一个例子"}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["mode"], "rewrite");
  EXPECT_EQ(answer["summary"], "补充了例子");
  EXPECT_EQ(answer["new_content"], "# 新的甲\n加上例子的正文");

  // One rewrite makes one model call. Its text must contain the first note and the user's wish but
  // nothing of the second note, although the request named both.
  auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string asked = sent[0].last_user_text();
  EXPECT_NE(asked.find("甲笔记的原文"), std::string::npos) << asked;
  EXPECT_NE(asked.find("加一个例子"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("乙笔记的原文"), std::string::npos) << asked;
  // A rewrite is only proposed: the note changes when the user saves it.
  EXPECT_EQ(read_file(kb / "AI" / "a.md"), "甲笔记的原文");
}

TEST_F(KbTutor, NoKeyOrNoOutcomeInTimeAnswersAFailure) {
  write_file(kb / "n.md", "向量索引的笔记");
  int status = 0;
  // An empty key is noticed before any call, so the fake model sees no request and the answer is
  // 503 straight away.
  use_model("");
  Json answer = post("/api/kb/tutor-chat", {{"rel_path", "n.md"}, {"message", "讲讲"}}, &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(answer, Json({{"ok", false}, {"message", "AI 接口不可用，请先配置 API Key"}}));
  EXPECT_TRUE(model.model_requests().empty());

  // The model holds its answer until the fake stops, far beyond the (shortened) wait of the route.
  use_model("sk-test");
  model.set_slow_delay(std::chrono::minutes(1));
  model.fail(test::ModelFailure::kSlow);
  // Shrinks the route's time limit to a ten-thousandth, so a model that waits a minute is far too
  // late and the test itself does not have to wait.
  test::ScopedEnv fast{"MIRAWEN_TIME_LIMIT_SCALE", "0.0001"};
  answer = post("/api/kb/tutor-chat", {{"rel_path", "n.md"}, {"message", "讲讲"}}, &status);
  EXPECT_EQ(status, 504);
  EXPECT_EQ(answer, Json({{"ok", false}, {"message", "AI 处理超时，请稍后重试"}}));
}

TEST_F(KbTutor, AFailedModelCallIsAFailedAnswerInWordsTheUserCanActOn) {
  write_file(kb / "n.md", "向量索引的笔记");
  struct Row {
    const char* name;
    std::function<void()> arrange;
    int status;
    const char* message;  // the answer's message begins with it
  };
  const Row rows[] = {
      // Each kind of refusal in its own words: an outage is named as one and never blamed on the key.
      {"the balance is used up", [&] { model.fail(test::ModelFailure::kQuota402); }, 502,
       "AI 账户余额或额度已用完（HTTP 402），请充值"},
      {"the key is refused", [&] { model.fail(test::ModelFailure::kUnauthorized401, test::FakeModel::kChat, 6); }, 502,
       "AI 服务不接受当前的 API Key（HTTP 401），请在「配置编辑」中检查 API Key"},
      {"the service is down", [&] { model.fail(test::ModelFailure::kUnavailable503, test::FakeModel::kChat, 6); }, 502,
       "AI 服务暂时不可用（HTTP 503，服务方出了故障），与 API Key 无关，请稍后再试"},
      {"the service answers no reply record", [&] { model.fail(test::ModelFailure::kNotJson, test::FakeModel::kChat, 6); },
       502, "AI 服务返回了无法识别的内容，请检查接口地址"},
      {"the model says nothing", [&] { model.reply_empty(6); }, 502, "AI 返回了空内容，请稍后重试"},
      {"nothing listens", [&] {
         // Runs after use_model and overrides only the address, so key and model name are valid
         // and the connection is what fails.
         Json cfg = core::load_config();
         cfg["api"]["unified_base_url"] = "http://127.0.0.1:9/v1";
         ASSERT_TRUE(core::save_config(cfg));
       }, 502, "无法连接 AI 服务（无法连接到服务器，对方可能没有运行或端口不对），请检查网络和「配置编辑」中的接口地址"},
      {"no model named", [&] {
         // Without a model name no call can be made, so this is answered with 503 like a missing
         // key, while the calls that were tried and failed give 502.
         Json cfg = core::load_config();
         cfg["api"]["model_brain"] = "";
         ASSERT_TRUE(core::save_config(cfg));
       }, 503, "AI 接口不可用，请先配置模型名称"},
  };
  for (const Row& row : rows) {
    for (const char* mode : {"chat", "rewrite", "html"}) {
      // Has to come before arrange and inside the inner loop: the last two rows damage the saved
      // configuration, and the next request needs a working one to start from.
      use_model("sk-test");
      row.arrange();
      int status = 0;
      const Json answer = post("/api/kb/tutor-chat", {{"rel_path", "n.md"}, {"message", "讲讲"}, {"mode", mode}}, &status);
      EXPECT_EQ(status, row.status) << row.name << " " << mode << answer;
      EXPECT_EQ(answer["ok"], false) << row.name << " " << mode;
      EXPECT_TRUE(answer.value("message", "").starts_with(row.message)) << row.name << " " << mode << answer;
      // Nothing that could be saved comes back.
      for (const char* kept : {"reply", "new_content", "html"}) EXPECT_FALSE(answer.contains(kept)) << row.name << " " << mode;
    }
  }
}

// The process's vector search over the fake model for the rest of a test.
class KbIndexed : public KbTutor {
 protected:
  // Saves the fake model's settings and refreshes the process's configuration, since the shared
  // search is used directly and not only through the panel. The index file is removed together
  // with its -wal and -shm companions, because SQLite could otherwise take up leftovers of the old
  // database.
  KbIndexed() {
    use_model("sk-test");
    core::refresh_config();
    // Entries of notes that earlier tests of this process filed and removed again.
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(corvane_bot::vector_index_file().string() + side);
  }
  // Runs while the fake model still exists, as members of the base class are destroyed later. It
  // takes the key out of the process's configuration, so that later tests do not call a model that
  // is gone.
  ~KbIndexed() override {
    use_model("");
    core::refresh_config();
  }
  // Gives the paths of at most five hits in the order of the search, which lets a test look at the
  // best hit with front().
  std::vector<std::string> found(const std::string& query) {
    std::vector<std::string> paths;
    for (const auto& hit : test::run_coroutine(corvane_bot::shared_kb_search()->search(query, 5))) paths.push_back(hit.path);
    return paths;
  }
};

// A rewrite answers the version of the note it was made from: its save is refused once the note
// changed since (another tab's save, a filing), which keeps that change; a rewrite of the note as
// it is now is saved.
TEST_F(KbTutor, ARewriteIsSavedOnlyOverTheNoteItWasMadeFrom) {
  use_model("sk-test");
  write_file(kb / "n.md", "原文");
  // The reply is set up for two calls: the rewrite that goes stale and the one made after the
  // change.
  model.reply_text("补充了例子\n---\n改写的正文", 2);
  const Json ask = {{"rel_path", "n.md"}, {"mode", "rewrite"}, {"message", "加一个例子"}};
  std::string version;
  // The version arrives through the last argument, separate from the body, and is handed back
  // unchanged with the save.
  ASSERT_EQ(post("/api/kb/tutor-chat", ask, nullptr, &version)["ok"], true);
  ASSERT_FALSE(version.empty());
  write_file(kb / "n.md", "别处改过的笔记");

  const Json save = {{"rel_path", "n.md"}, {"content", "改写的正文"}};
  int status = 0;
  // A version that no longer fits is refused with 412, and no version at all with 428. Neither
  // request touches the note, so the change made elsewhere survives both.
  Json answer = post_naming("/api/kb/tutor-save", save, version, &status);
  EXPECT_EQ(status, 412);
  EXPECT_EQ(answer["message"], "笔记已在别处更改，请重新读取后再保存");
  post("/api/kb/tutor-save", save, &status);
  EXPECT_EQ(status, 428);
  EXPECT_EQ(read_file(kb / "n.md"), "别处改过的笔记");

  // Asking again overwrites `version` with that of the note as it is now, so the same text can be
  // saved. The backup then holds the change made elsewhere and not the original.
  ASSERT_EQ(post("/api/kb/tutor-chat", ask, nullptr, &version)["ok"], true);
  EXPECT_EQ(post_naming("/api/kb/tutor-save", save, version, &status)["ok"], true);
  EXPECT_EQ(read_file(kb / "n.md"), "改写的正文");
  EXPECT_EQ(read_file(kb / "n.md.bak"), "别处改过的笔记");
}

TEST_F(KbIndexed, NotesTheRoutesWriteOrDeleteFollowInTheVectorSearch) {
  Json added = post("/api/kb/custom-add", {{"title", "特征值笔记"}, {"content", "矩阵的特征值与特征向量以及对角化"}});
  ASSERT_EQ(added["ok"], true) << added;
  const std::string custom = "自定义知识/[" + added["bvid"].get<std::string>() + "] - 特征值笔记.md";
  EXPECT_EQ(found("矩阵的特征值与特征向量以及对角化"), std::vector<std::string>{custom});

  write_file(kb / "AI" / "[BV1xx411c7mD] - 向量.md", "向量数据库的索引结构");
  // The note was written straight to disk, past the routes. Saving it through the tutor is what
  // brings its new text into the index.
  ASSERT_EQ(note_save("/api/kb/tutor-save", {{"rel_path", "AI/[BV1xx411c7mD] - 向量.md"}, {"content", "傅里叶变换 频域分析"}},
                      kb / "AI" / "[BV1xx411c7mD] - 向量.md")["ok"],
            true);
  // Only the best hit is checked, because the custom entry is still indexed and may be among the
  // results.
  EXPECT_EQ(found("傅里叶变换 频域分析").front(), "AI/[BV1xx411c7mD] - 向量.md");

  ASSERT_EQ(post("/api/kb/delete-file", {{"rel_path", "AI/[BV1xx411c7mD] - 向量.md"}, {"confirmed", true}})["ok"], true);
  ASSERT_EQ(post("/api/kb/custom-delete", {{"bvid", added["bvid"]}, {"title", "特征值笔记"}})["ok"], true);
  // Both notes were removed through different routes, and neither may leave an entry behind.
  EXPECT_EQ(corvane_bot::shared_kb_search()->stats()["total_entries"], 0);
}

// A custom entry goes as any note of the knowledge base does: its file, its rows, its search entry
// and, for a video's archive, the record of the deletion, together; an index that cannot be written
// leaves all of them.
TEST_F(KbIndexed, DeletingACustomEntryTakesItsRowsAndSearchEntryOrNothing) {
  const fs::path metadata = core::USER_DATA_DIR() / "knowledge_metadata.json";
  const Json kept = {{"bvid", "custom_0000beef"}, {"title", "留下"}, {"added", ""}};
  struct Row {
    const char* name;
    std::string id;
    bool remembered;
  };
  // The two ids differ in kind: a BV id belongs to a video, whose deletion is remembered, while an
  // id with the custom_ prefix belongs to a hand-written entry and leaves no record.
  const Row rows[] = {{"a video's archive", "BV1cc411c7cc", true}, {"a hand-written entry", "custom_0a1b2c3d", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rel = "自定义知识/[" + row.id + "] - 条目.md";
    write_file(kb / rel, "# 条目\n");
    write_file(metadata, Json({{"file_index", {{"自定义知识", {{{"bvid", row.id}, {"title", "条目"}, {"added", ""}}, kept}}}}}).dump());
    (void)corvane_bot::shared_kb_search()->import_index(
        {{"version", 2}, {"entries", {{{"id", "1"}, {"path", rel}}, {{"id", "2"}, {"path", "数学/别的.md"}}}}, {"documents", Json::object()}});
    auto indexed = [] {
      std::vector<std::string> paths;
      const Json index = corvane_bot::shared_kb_search()->index();
      for (const Json& e : index["entries"]) paths.push_back(e["path"]);
      // Sorted so that the comparison does not depend on the order of the index. By bytes 数学 comes
      // before 自定义知识, which is the order expected below.
      std::sort(paths.begin(), paths.end());
      return paths;
    };
    const Json body = {{"bvid", row.id}, {"title", "条目"}};

    int status = 0;
    Json answer;
    {
      // The index is the part that cannot be written this time. File, both rows, deletion record
      // and index entries are then checked one after another, since none of them may have changed.
      test::FullDisk full("kb_vector_index");
      answer = post("/api/kb/custom-delete", body, &status);
    }
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("向量索引更新失败，笔记未删除")) << answer;
    EXPECT_EQ(read_file(kb / rel), "# 条目\n");
    EXPECT_EQ(custom_rows().size(), 2u);
    EXPECT_EQ(Json::parse(read_file(metadata)).value("deleted_notes", Json::object()), Json::object());
    EXPECT_EQ(indexed(), (std::vector<std::string>{"数学/别的.md", rel}));

    // The very same request now succeeds, which shows that the failed attempt left the entry
    // complete enough to be deleted.
    answer = post("/api/kb/custom-delete", body, &status);
    EXPECT_EQ(answer, (Json{{"ok", true}, {"message", "已删除"}}));
    EXPECT_FALSE(fs::exists(kb / rel));
    EXPECT_EQ(custom_rows(), Json::array({kept}));
    EXPECT_EQ(Json::parse(read_file(metadata)).value("deleted_notes", Json::object()).contains(row.id), row.remembered);
    EXPECT_EQ(indexed(), std::vector<std::string>{"数学/别的.md"});
  }
}

TEST_F(KbIndexed, ADamagedIndexIsRebuiltWithItsProgressInThePanelLog) {
  write_file(kb / "数学" / "[BV1aa411c7aa] - 甲.md", "线性代数 矩阵乘法");
  // The file holds 4096 bytes that are no database. The next request that needs the index has to
  // notice this and build a new one from the notes.
  write_file(corvane_bot::vector_index_file(), std::string(4096, 'x'));
  ASSERT_EQ(post("/api/kb/custom-add", {{"title", "乙"}, {"content", "傅里叶变换与频域分析"}})["ok"], true);

  // The rebuild covers the note that was only on disk and the entry just added, which makes 2.
  EXPECT_EQ(corvane_bot::shared_kb_search()->stats()["vectorized"], 2);
  bool set_aside = false, progress = false;
  for (const std::string& line : panel->log().lines()) {
    // The damaged file is kept under another name. The two messages are searched for separately,
    // so their order in the log does not matter.
    set_aside = set_aside || line.find("向量索引文件已损坏，已另存为 kb_vector_index.db.corrupt-") != std::string::npos;
    progress = progress || line.find("[KB] 向量索引构建进度: 2/2") != std::string::npos;
  }
  EXPECT_TRUE(set_aside);
  EXPECT_TRUE(progress);
}

// An answer that comes after the request gave up is not awaited when the panel closes: the close
// cancels the worker's model call and waits for the worker, which would otherwise hold the close
// for as long as the model takes (or, left running, go on into the program's exit).
TEST_F(KbTutor, ClosingThePanelCancelsTheModelCallOfAnAnswerThatCameTooLate) {
  write_file(kb / "n.md", "向量索引的笔记");
  // Held in an optional so that the test decides when this model stops and lets go of the answer
  // it holds.
  std::optional<test::FakeModel> late(std::in_place);  // holds its answer until it stops
  late->set_slow_delay(std::chrono::minutes(1));
  late->fail(test::ModelFailure::kSlow);
  use_model("sk-test", *late);
  test::ScopedEnv fast{"MIRAWEN_TIME_LIMIT_SCALE", "0.0001"};
  int status = 0;
  post("/api/kb/tutor-chat", {{"rel_path", "n.md"}, {"message", "讲讲"}}, &status);
  ASSERT_EQ(status, 504);
  // The route gave up at once; its worker reaches the model a moment later.
  for (int i = 0; i < 2000 && late->model_requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(late->model_requests().size(), 1u);

  // The close runs on its own thread, so one that hangs becomes a failed wait and does not block
  // the test.
  auto closed = std::async(std::launch::async, [this] { close_panel(); });
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the panel's close waited for the model's answer";
  EXPECT_EQ(late->model_requests().size(), 1u) << "the cancelled call is not tried again";
  // Stopping the model ends a call that is still held. The close can then finish even if the
  // cancelling did not work, and the future's destructor does not block for good.
  late.reset();
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(KbRoutes, NotePathChecksFollowLinks) {
  write_file(kb.parent_path() / "away" / "outside.md", "秘密");
  fs::create_directories(kb);
  // Both links lie inside the knowledge base by name and lead outside it. A check of the path text
  // alone would let them pass, so the target has to be resolved.
  fs::create_directory_symlink(kb.parent_path() / "away", kb / "linked");
  fs::create_symlink(kb.parent_path() / "away" / "outside.md", kb / "link.md");
  for (const char* rel : {"link.md", "linked/outside.md"}) {
    int status = 0;
    Json answer = post("/api/kb/tutor-chat", {{"rel_path", rel}, {"message", "讲讲"}}, &status);
    EXPECT_EQ(status, 404) << rel;
    EXPECT_EQ(answer["message"], std::string("文件不存在: ") + rel);
    answer = post("/api/kb/tutor-save", {{"rel_path", rel}, {"content", "覆盖"}}, &status);
    EXPECT_EQ(status, 400) << rel;
    EXPECT_EQ(answer["message"], "非法路径");
    EXPECT_FALSE(post("/api/kb/read-file", {{"rel_path", rel}}, &status).contains("content")) << rel;
    EXPECT_EQ(status, 404) << rel;
    post("/api/kb/delete-file", {{"rel_path", rel}, {"confirmed", true}}, &status);
    EXPECT_EQ(status, 404) << rel;
  }
  EXPECT_EQ(read_file(kb.parent_path() / "away" / "outside.md"), "秘密");
  // A save writes a backup beside the note, so a backup next to the link's target would show that
  // the save had got through.
  EXPECT_FALSE(fs::exists(kb.parent_path() / "away" / "outside.md.bak"));
}

TEST_F(KbRoutes, FollowedUploadersOnly) {
  write_file(core::USER_DATA_DIR() / "bot_memory.json",
             Json({{"known_ups",
                    {{"甲", {{"uid", 1}, {"followed", true}, {"impressions", 4}, {"total_score", 30}}},
                     {"乙", {{"uid", 2}, {"followed", false}}}}}})
                 .dump());
  Json answer = get("/api/up-follow/list");
  ASSERT_EQ(answer["total"], 1) << answer;
  EXPECT_EQ(answer["items"][0]["name"], "甲");
  // The average is worked out from the record: a total of 30 over 4 impressions is 7.5. The second
  // uploader is not followed and is left out of the total.
  EXPECT_EQ(answer["items"][0]["avg_score"], 7.5);
  EXPECT_EQ(answer["items"][0]["profile_label"], "待主页采样");
}

TEST_F(KbRoutes, FollowedUploadersCountTheVideosTheAgentSaw) {
  // The agent's own record counts `views`; a record of `impressions` wins; neither counts 0.
  write_file(core::USER_DATA_DIR() / "bot_memory.json",
             Json({{"known_ups",
                    {{"甲", {{"uid", 1}, {"followed", true}, {"views", 4}, {"total_score", 30}, {"avg_score", 7.5}}},
                     {"乙", {{"uid", 2}, {"followed", true}, {"impressions", 2}, {"views", 9}, {"total_score", 9}}},
                     {"丙", {{"uid", 3}, {"followed", true}, {"total_score", 6}}}}}})
                 .dump());
  int status = 0;
  Json items = get("/api/up-follow/list", &status)["items"];
  EXPECT_EQ(status, 200);
  ASSERT_EQ(items.size(), 3u) << items;
  struct Row {
    const char* name;
    double impressions, avg_score;
  };
  // The averages expected are 30 / 4 = 7.5, then 9 / 2 = 4.5 because impressions are preferred to
  // the 9 views, and 6 for the record with no count. That last one reports 0 videos but must not
  // be divided by 0, so its total stands as the average.
  for (std::size_t i = 0; const Row& row : {Row{"甲", 4, 7.5}, Row{"乙", 2, 4.5}, Row{"丙", 0, 6}}) {
    const Json& item = items[i++];
    EXPECT_EQ(item["name"], row.name);
    EXPECT_EQ(item["impressions"], row.impressions) << item;
    EXPECT_EQ(item["avg_score"], row.avg_score) << item;
  }
}

}  // namespace
}  // namespace mirawen::web_panel
