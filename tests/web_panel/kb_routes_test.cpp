// The knowledge-base routes: statistics, reading and deleting notes confined to the knowledge
// base, the custom knowledge entries (plain ids only), the tutor's paths and saves, and the
// followed uploaders.

#include "core/config.hpp"
#include "support/fake_model.hpp"
#include "web_panel/panel_routes.hpp"

#include <gtest/gtest.h>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class KbRoutes : public test::PanelRoutes {
 protected:
  KbRoutes() {
    fs::remove_all(kb);
    fs::remove(core::USER_DATA_DIR() / "knowledge_metadata.json");
  }
  Json custom_rows() const {
    Json doc = Json::parse(read_file(core::USER_DATA_DIR() / "knowledge_metadata.json"));
    return doc["file_index"]["自定义知识"];
  }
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
  EXPECT_EQ(stats["categories"], Json({{"根目录", 1}, {"a/b/c", 1}}));
}

TEST_F(KbRoutes, ReadAnswersNotesUnderHeadersOrRefusesTheWholeRequest) {
  write_file(kb / "AI" / "入门.md", "第一篇");
  write_file(kb / "二.md", "第二篇");
  write_file(kb.parent_path() / "outside.md", "秘密");
  Json answer = post("/api/kb/read-file", {{"rel_paths", {" AI\\入门.md", "二.md"}}});
  EXPECT_EQ(answer["content"], "=== 入门.md ===\n第一篇\n\n=== 二.md ===\n第二篇") << answer;
  EXPECT_EQ(answer["file_count"], 2);
  EXPECT_EQ(answer["total_size"], 6);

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
  Json answer = post("/api/kb/delete-file", {{"rel_path", "a\\n.md"}, {"confirmed", true}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_FALSE(fs::exists(kb / "a" / "n.md"));
}

TEST_F(KbRoutes, CustomEntriesKeepOneRowAndFilePerTitle) {
  int status = 0;
  EXPECT_EQ(post("/api/kb/custom-add", {{"title", "T"}, {"content", "12345"}}, &status)["message"], "内容至少 10 字");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(post("/api/kb/custom-add", {{"title", " "}, {"content", "1234567890"}}, &status)["message"], "标题不能为空");

  Json first = post("/api/kb/custom-add", {{"title", "向量索引"}, {"content", "第一版的内容足够长了"}});
  ASSERT_EQ(first["ok"], true) << first;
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

  EXPECT_EQ(post("/api/kb/custom-update", {{"bvid", first["bvid"]}, {"title", "改名"}, {"content", "新的内容"}})["ok"], true);
  EXPECT_NE(read_file(kb / "自定义知识" / got["filename"].get<std::string>()).find("更新时间: "), std::string::npos);

  EXPECT_EQ(post("/api/kb/custom-delete", {{"bvid", ""}, {"title", "改名"}})["ok"], true);
  EXPECT_EQ(custom_files(), 1u);
  EXPECT_EQ(post("/api/kb/custom-delete", {{"bvid", first["bvid"]}, {"title", "改名"}})["ok"], true);
  EXPECT_EQ(custom_files(), 0u);
  EXPECT_TRUE(custom_rows().empty());
}

TEST_F(KbRoutes, CraftedCustomIdsReachNoFileOutsideTheFolder) {
  // A folder whose name starts like a note name gives a crafted id a way out of the folder.
  fs::create_directories(kb / "自定义知识" / "[a");
  write_file(kb / "b] - secret.md", "知识库里别处的笔记");
  write_file(kb / "[x] - secret.md", "知识库里别处的笔记");
  write_file(kb.parent_path() / "[y] - secret.md", "知识库外的文件");
  for (const char* id : {"a/../../b", "../[x", "../../[y", "..", "/"}) {
    int status = 0;
    Json answer = post("/api/kb/custom-get", {{"bvid", id}, {"title", "secret"}}, &status);
    EXPECT_EQ(status, 404) << id << answer;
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

  answer = post("/api/kb/tutor-save", {{"rel_path", "../outside.md"}, {"content", "覆盖"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "非法路径");
  EXPECT_EQ(read_file(kb.parent_path() / "outside.md"), "秘密");
  EXPECT_EQ(post("/api/kb/tutor-save", {{"rel_path", "n.md"}, {"content", "新的笔记"}})["ok"], true);
  EXPECT_EQ(read_file(kb / "n.md"), "新的笔记");
  EXPECT_EQ(read_file(kb / "n.md.bak"), "旧的笔记");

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

TEST_F(KbRoutes, FollowedUploadersOnly) {
  write_file(core::USER_DATA_DIR() / "bot_memory.json",
             Json({{"known_ups",
                    {{"甲", {{"uid", 1}, {"followed", true}, {"impressions", 4}, {"total_score", 30}}},
                     {"乙", {{"uid", 2}, {"followed", false}}}}}})
                 .dump());
  Json answer = get("/api/up-follow/list");
  ASSERT_EQ(answer["total"], 1) << answer;
  EXPECT_EQ(answer["items"][0]["name"], "甲");
  EXPECT_EQ(answer["items"][0]["avg_score"], 7.5);
  EXPECT_EQ(answer["items"][0]["profile_label"], "待主页采样");
}

}  // namespace
}  // namespace mirawen::web_panel
