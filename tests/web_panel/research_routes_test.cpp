// The research workspace (projects, records, exports, batch archiving, its page) and the mind-map
// pages, each path confined to its folders after its links are resolved.

#include "core/user_data.hpp"
#include "services/research_archive.hpp"
#include "utils/storage.hpp"
#include "vidkit/utils/utils.hpp"
#include "web_panel/video_note_fixture.hpp"
#include "web_panel/video_tools.hpp"
#include "support/test_root.hpp"

#include <gtest/gtest.h>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using test::kNoteBvid;
using test::read_file;
using test::write_file;

// Drives a running, logged-in panel over HTTP and checks the answers against files on disk. The
// tests place notes, pages, links and settings straight into the folders the panel reads, or save
// records through an archive opened on the same data folder, then ask the routes about them. Both
// sides therefore depend on sharing those folders. JSON answers go through the inherited request
// helpers, while raw_get serves the checks on headers, CSV and HTML. Batch work runs as a task, so
// its outcome is read from the finished task and not from the first answer.
class ResearchRoutes : public test::VideoNoteRoutes {
 protected:
  // `kb` is already set here, since members are initialised before the constructor body runs.
  // Notes or pages left by an earlier test would change the results that depend on exact contents,
  // such as the empty-library refusal and the counts in the export message.
  ResearchRoutes() {
    test::remove_test_tree(kb);
    test::remove_test_tree(core::MINDMAPS_DIR());
  }
  // Gives back the response unparsed, so status, headers and non-JSON bodies can be checked. The
  // result tests false when no response came. Unlike get and post, it does not take over a new
  // cookie from the answer.
  httplib::Result raw_get(const std::string& path) {
    httplib::Client client("127.0.0.1", panel->port());
    return client.Get(path.c_str(), httplib::Headers{{"Cookie", cookie}});
  }
  // The whole path is percent-encoded into one query value. Tests also compare this string with
  // the URLs the panel returns, so both must encode a path identically.
  static std::string view_url(const fs::path& page) {
    return "/api/action/mindmap/view?path=" + vidkit::quote(page.string());
  }
  // Worked out once per test from the configuration at construction; a later change of settings
  // does not move it.
  const fs::path kb = active_knowledge_base_dir(core::CONFIG_FILE());
};

TEST_F(ResearchRoutes, ProjectsNeedANameAndRecordsAreSearchedAndExported) {
  int status = 0;
  EXPECT_EQ(post("/api/research/projects", {{"name", "   "}}, &status),
            Json({{"ok", false}, {"message", "项目名称不能为空"}}));
  EXPECT_EQ(status, 400);
  // Surrounding blanks are cut from the name and from each tag, and a tag that is empty is
  // dropped: " a ", "", "b" is stored as "a", "b".
  Json project = post("/api/research/projects", {{"name", " 向量检索 "}, {"tags", {" a ", "", "b"}}})["project"];
  EXPECT_EQ(project["name"], "向量检索");
  EXPECT_EQ(project["tags"], Json({"a", "b"}));
  EXPECT_EQ(get("/api/research/projects")["projects"], Json::array({project}));

  services::ResearchArchive archive(data);
  archive.save_visual_note({{"markdown", "x"}, {"url", "https://www.bilibili.com/video/BV1"}, {"title", "=SUM(1)"}, {"up_name", "甲"}});
  Json second = archive.save_visual_note({{"markdown", "y"}, {"url", "u"}, {"title", "数据库 \"索引\""}, {"up_name", "乙"}});
  ASSERT_TRUE(archive.assign_project(second["id"].get<std::string>(), project["id"].get<std::string>()));
  EXPECT_EQ(get("/api/research/records")["records"].size(), 2u);
  // The search covers more than titles: 乙 occurs only as the second record's `up_name`.
  Json found = get("/api/research/records?q=%E4%B9%99")["records"];  // 乙
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], second["id"]);
  EXPECT_EQ(get("/api/research/records?project_id=" + project["id"].get<std::string>())["records"].size(), 1u);

  auto r = raw_get("/api/research/export/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body)["message"], "仅支持 json 或 csv");
  r = raw_get("/api/research/export/csv?q=%E7%B4%A2%E5%BC%95");  // 索引
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"research_records.csv\"; filename*=UTF-8''research_records.csv");
  // Two newlines are the header line and the single record matching 索引, so the export applies the
  // same kind of filter as the listing.
  EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 2) << r->body;
  // CSV quoting wraps the field in quotes and doubles each quote inside it, so 数据库 "索引" becomes
  // "数据库 ""索引""".
  EXPECT_NE(r->body.find("\"数据库 \"\"索引\"\"\""), std::string::npos) << r->body;
  r = raw_get("/api/research/export/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"research_records.json\"; filename*=UTF-8''research_records.json");
  EXPECT_EQ(Json::parse(r->body)["records"].size(), 2u);
}

TEST_F(ResearchRoutes, BatchChecksItsEntries) {
  struct Row {
    const char* name;
    Json bvids;
    const char* message;
  };
  Json many = Json::array();
  // The last character repeats after ten entries, so the 21 entries hold only 10 different ids.
  // The refusal shows that the limit of 20 counts entries as sent, before duplicates could shrink
  // the list.
  for (int i = 0; i < 21; ++i) many.push_back("BV1Ab4y1C7d" + std::to_string(i % 10));
  const Row rows[] = {{"none", Json::array({" ", ""}), "请至少提供一个 BV 号或视频链接"},
                      {"not a list", "BV1Ab4y1C7dE", "请至少提供一个 BV 号或视频链接"},
                      {"21 entries", many, "单次最多处理 20 个视频"}};
  for (const Row& row : rows) {
    int status = 0;
    EXPECT_EQ(post("/api/research/batch", {{"bvids", row.bvids}}, &status)["message"], row.message) << row.name;
    EXPECT_EQ(status, 400) << row.name;
  }
  // The post helper serialises a Json value and so cannot send a malformed body; this request is
  // built by hand to do so.
  httplib::Client client("127.0.0.1", panel->port());
  auto r = client.Post("/api/research/batch", httplib::Headers{{"Cookie", cookie}}, "{bad", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(ResearchRoutes, BatchArchivesTheGoodVideosIntoTheProject) {
  add_video();
  const std::string project = post("/api/research/projects", {{"name", "课题"}})["project"]["id"];
  // Of the three entries the blank one is dropped, which leaves a total of 2. The id is picked out
  // of the sentence and link around it, the other video fails, and the task still ends as done
  // with 1 of 2. The project id is trimmed before use.
  Json answer = post("/api/research/batch",
                     {{"bvids", {"BV1zz4y1C000", std::string("看这个 https://www.bilibili.com/video/") + kNoteBvid + "/?p=1", " "}},
                      {"project_id", " " + project + " "}});
  ASSERT_EQ(answer["ok"], true) << answer;
  Json task = finished_task(answer["task_id"]);
  EXPECT_EQ(task["status"], "done") << task;
  EXPECT_EQ(task["result"], Json({{"ok", 1}, {"total", 2}, {"project_id", project}}));
  Json records = get("/api/research/records?project_id=" + project)["records"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["source"]["title"], "向量数据库 入门");
  // The archived record is the only result kept: a batch leaves no entry for the video in the
  // visual note cache.
  EXPECT_FALSE(fs::exists(data / VISUAL_NOTE_CACHE_DIR / (std::string(kNoteBvid) + ".json")));
}

TEST_F(ResearchRoutes, ResearchPageShowsItsSections) {
  auto r = raw_get("/research");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (const char* part : {"<title>研究工作台</title>", "新建项目", "批量归档视频", "检索与导出", "开始批量分析并归档"}) {
    EXPECT_NE(r->body.find(part), std::string::npos) << part;
  }
}

TEST_F(ResearchRoutes, SingleExportStaysInsideTheKnowledgeBase) {
  write_file(kb / "AI" / "向量.md", "# 向量\n## 索引\n- 倒排");
  // This file really exists beside the knowledge base, so refusing it proves the path rule and not
  // merely a missing file.
  write_file(kb.parent_path() / "outside.md", "# 外面");
  fs::create_directories(kb / "links");
  // The link's own path lies inside the knowledge base; only resolving it reveals the target
  // outside. A check on the path's text alone would let it through.
  fs::create_symlink(kb.parent_path() / "outside.md", kb / "links" / "escape.md");
  struct Row {
    const char* file;
    const char* message;
  };
  for (const Row& row : {Row{"", "请选择知识文件"}, Row{"../outside.md", "非法路径"}, Row{"links/escape.md", "非法路径"},
                         Row{"AI/missing.md", "文件不存在"}}) {
    int status = 0;
    EXPECT_EQ(post("/api/action/mindmap", {{"file", row.file}}, &status), Json({{"ok", false}, {"message", row.message}}))
        << row.file;
    EXPECT_EQ(status, 400) << row.file;
  }
  EXPECT_FALSE(fs::exists(core::MINDMAPS_DIR() / "outside.mindmap.html"));

  Json answer = post("/api/action/mindmap", {{"file", "AI/向量.md"}});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["mode"], "single");
  EXPECT_EQ(answer["message"], "思维导图已生成");
  const fs::path page = answer["path"].get<std::string>();
  // The folder is resolved before comparing because the answer names the page by its resolved
  // path.
  EXPECT_EQ(page.parent_path(), fs::weakly_canonical(core::MINDMAPS_DIR()));
  EXPECT_EQ(answer["html"], read_file(page));
  EXPECT_NE(answer["html"].get<std::string>().find("倒排"), std::string::npos);
  EXPECT_EQ(answer["url"], view_url(page));
}

TEST_F(ResearchRoutes, LibraryExportReportsAnUnreadableNoteAndExportsTheRest) {
  int status = 0;
  EXPECT_EQ(post("/api/action/mindmap", {{"mode", "library"}}, &status)["message"], "知识库为空，无法导出");
  EXPECT_EQ(status, 400);
  write_file(kb / "a.md", "# 甲\n- 一");
  write_file(kb / ".hidden" / "c.md", "# 丙");
  // The link points at a file that does not exist, so the note is listed but fails to open. It
  // still counts in the total, giving 2 of 3, and does not make the whole export fail.
  fs::create_symlink(kb / "gone.md", kb / "b.md");  // a note whose file cannot be read
  Json answer = post("/api/action/mindmap", {{"mode", "library"}});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["message"], "批量导出完成：成功 2/3");
  ASSERT_EQ(answer["files"].size(), 3u);
  // Entries come in path order, and ".hidden" sorts before "a.md" because a dot precedes letters.
  // Notes in hidden folders are exported too, and titles come from the file names, not from the
  // headings 丙 and 甲.
  EXPECT_EQ(answer["files"][0]["title"], "c");
  EXPECT_EQ(answer["files"][1]["title"], "a");
  EXPECT_EQ(answer["files"][2]["file"], (kb / "b.md").string());
  EXPECT_FALSE(answer["files"][2].value("error", "").empty());
  EXPECT_TRUE(fs::exists(answer["files"][1]["path"].get<std::string>()));
}

TEST_F(ResearchRoutes, ViewerServesOnlyPagesInsideTheRootsAndSandboxesThem) {
  const fs::path root = core::MINDMAPS_DIR();
  write_file(root / "sub" / "图.mindmap.html", "<html><script>fetch('/api/config')</script></html>");
  write_file(root / "note.md", "# x");
  write_file(dir / "elsewhere.html", "<html>外</html>");
  fs::create_symlink(dir / "elsewhere.html", root / "link.html");
  // In turn: a file outside, a wrong file type inside, a link leading out, dot-dot steps that
  // climb above the root, a missing page and the folder itself. All get the same 404 and message,
  // so the answer does not tell which rule refused the path.
  for (const fs::path& refused : {dir / "elsewhere.html", root / "note.md", root / "link.html", root / "sub" / ".." / ".." / "x.html",
                                  root / "missing.mindmap.html", root}) {
    auto r = raw_get(view_url(refused));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << refused;
    EXPECT_EQ(Json::parse(r->body)["message"], "思维导图不存在或路径不允许") << refused;
  }
  auto r = raw_get(view_url(root / "sub" / "图.mindmap.html"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, read_file(root / "sub" / "图.mindmap.html"));
  const std::string policy = r->get_header_value("Content-Security-Policy");
  EXPECT_TRUE(policy.starts_with("sandbox")) << policy;
  // A sandbox policy without allow-same-origin gives the page an opaque origin. Adding that word
  // would let a script in a page, like the fetch above, act with the panel's own origin.
  EXPECT_EQ(policy.find("allow-same-origin"), std::string::npos) << policy;

  // The folder beside the program and a configured folder are roots too.
  write_file(dir / "base" / "MindMaps" / "p.mindmap.html", "<html>旁</html>");
  write_file(dir / "custom" / "q.mindmap.html", "<html>配</html>");
  // The folder is refused until the settings name it. The same running panel serves it after
  // config.json is rewritten, so the roots must not be fixed at start.
  EXPECT_EQ(raw_get(view_url(dir / "custom" / "q.mindmap.html"))->status, 404);
  Json cfg = stored("config.json");
  cfg["mindmap"]["output_dir"] = (dir / "custom").string();
  store("config.json", cfg);
  EXPECT_EQ(raw_get(view_url(dir / "base" / "MindMaps" / "p.mindmap.html"))->status, 200);
  EXPECT_EQ(raw_get(view_url(dir / "custom" / "q.mindmap.html"))->status, 200);
}

TEST_F(ResearchRoutes, DeleteRemovesOnlyAConfirmedMindMapPage) {
  const fs::path root = core::MINDMAPS_DIR();
  write_file(root / "a.mindmap.html", "<html></html>");
  write_file(root / "plain.html", "<html></html>");
  write_file(dir / "outside.mindmap.html", "<html></html>");
  struct Row {
    Json body;
    int status;
    const char* message;
  };
  const std::string page = (root / "a.mindmap.html").string();
  // Confirmation must be the JSON value true; the text "true" is refused like an absent one, with
  // 400. Confirmed requests then get 404 when the page lacks the .mindmap.html ending, as
  // plain.html does, or lies outside the roots.
  for (const Row& row : {Row{{{"path", page}}, 400, "请先确认删除本地思维导图"},
                         Row{{{"path", page}, {"confirmed", "true"}}, 400, "请先确认删除本地思维导图"},
                         Row{{{"path", (root / "plain.html").string()}, {"confirmed", true}}, 404, "思维导图不存在或路径不允许"},
                         Row{{{"path", (dir / "outside.mindmap.html").string()}, {"confirmed", true}}, 404,
                             "思维导图不存在或路径不允许"},
                         Row{{{"path", (root / ".." / "outside.mindmap.html").string()}, {"confirmed", true}}, 404,
                             "思维导图不存在或路径不允许"}}) {
    int status = 0;
    EXPECT_EQ(post("/api/mindmaps/delete", row.body, &status)["message"], row.message) << row.body;
    EXPECT_EQ(status, row.status) << row.body;
  }
  EXPECT_TRUE(fs::exists(root / "plain.html"));
  EXPECT_TRUE(fs::exists(dir / "outside.mindmap.html"));
  EXPECT_EQ(post("/api/mindmaps/delete", {{"path", page}, {"confirmed", true}}),
            Json({{"ok", true}, {"message", "已删除本地思维导图"}}));
  EXPECT_FALSE(fs::exists(page));
}

TEST_F(ResearchRoutes, ListShowsPagesNewestFirst) {
  EXPECT_EQ(get("/api/mindmaps"), Json({{"ok", true}, {"maps", Json::array()}}));
  const fs::path root = core::MINDMAPS_DIR();
  write_file(root / "old.mindmap.html", "x");
  write_file(root / "deep" / "new.mindmap.html", "x");
  write_file(root / "other.html", "x");
  // Moving the older page back two hours keeps the order independent of how finely the file system
  // records times.
  fs::last_write_time(root / "old.mindmap.html", fs::file_time_type::clock::now() - std::chrono::hours(2));
  Json maps = get("/api/mindmaps")["maps"];
  // Pages in subfolders are listed, while other.html is left out for lacking the .mindmap.html
  // ending. That whole ending is cut from the shown name.
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0]["name"], "new");
  EXPECT_EQ(maps[0]["path"], (root / "deep" / "new.mindmap.html").string());
  EXPECT_EQ(maps[0]["url"], view_url(root / "deep" / "new.mindmap.html"));
  EXPECT_EQ(maps[0]["updated_at"].get<std::string>().size(), 16u);
  EXPECT_EQ(maps[1]["name"], "old");
}

}  // namespace
}  // namespace mirawen::web_panel
