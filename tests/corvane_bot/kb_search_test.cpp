/*
 * Checks the vector index over the knowledge base notes: a note is cleaned, embedded by a model
 * and stored in a database file, and a search embeds the query, ranks the stored vectors and can
 * let a second model reorder the hits. A fake model server answers the requests, so a test can fix
 * a vector by scripting the reply just before the call that uses it. Several engines often share
 * one index file, which shows what is really stored. Later tests damage, replace or fill up that
 * file, and the last ones let child processes write to it or die while writing.
 */
#include "corvane_bot/kb_search.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/text.hpp"
#include "utils/write_guard.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_role.hpp"
#include "support/fake_model.hpp"
#include "support/full_disk.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>
#include <vector>
#include <thread>

namespace mirawen::corvane_bot {
namespace {

namespace fs = std::filesystem;
using test::FakeModel;
using test::ModelFailure;
using test::run_coroutine;

// The roles get different model names, so a test can tell from a request which one was used.
// Passing another embedding name makes an engine whose vectors must not be mixed with the usual
// ones.
BotSettings model_settings(const std::string& api_base, const std::string& embedding_model = "fake-embedding") {
  BotSettings s;
  s.api_key = "sk-test";
  s.base_url = api_base;
  s.models.set("chat", "chat-model");
  s.models.set("fast", "fast-model");
  s.models.set("embedding", embedding_model);
  // With an empty table there is no other model to turn to, so a scripted failure reaches the
  // engine.
  s.fallback_models = ModelTable{};
  return s;
}

// A vector of `dim` zeros with the given positions set.
std::vector<double> vec(std::size_t dim, std::initializer_list<std::pair<std::size_t, double>> set) {
  std::vector<double> v(dim, 0.0);
  for (auto [i, x] : set) v[i] = x;
  return v;
}

// The same vector for every text: the texts of a large index need not differ.
std::vector<double> constant_vector(std::size_t dim) {
  std::vector<double> v(dim);
  // Repeats the values -3 to 3, which gives a vector that isn't zero without needing a model.
  for (std::size_t i = 0; i < dim; ++i) v[i] = static_cast<double>(i % 7) - 3.0;
  return v;
}

// Fixture for tests that build their engines by hand on one index file. The engines are declared
// last so that they are destroyed first, while the fake server and the temporary folder still
// exist.
class KbSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The notes folder comes from the program's settings and not from the temporary folder, so
    // notes of an earlier test have to be cleared here.
    test::remove_test_tree(kb);
    fs::create_directories(kb);
  }
  // Makes a new engine on every call. Two calls in one test give two engines on the same file,
  // which some tests use to check what was stored.
  KBSearchEngine& engine() { return make_engine("fake-embedding"); }
  KBSearchEngine& make_engine(const std::string& embedding_model) {
    // Engines are held by pointer, so references returned earlier stay valid when the vector
    // grows. The empty options mean that embeddings go through the model client and that no
    // messages are reported.
    engines.push_back(std::make_unique<KBSearchEngine>(ModelClient(model_settings(fake.api_base(), embedding_model), BotState(dir / "Data")),
                                                       KBSearchOptions{index_file, {}, {}}));
    return *engines.back();
  }
  // The next embedding request is answered with `v`.
  void next_embedding(const std::vector<double>& v) {
    // The reply is used up by one request, so it must be queued directly before the call it is
    // meant for. A call that makes no request would leave it for the next one.
    fake.script(FakeModel::kEmbeddings, {200, Json{{"data", Json::array({{{"embedding", v}}})}}.dump(), "application/json", {}, {}});
  }
  fs::path note(const std::string& rel, const std::string& body) {
    fs::path p = kb / rel;
    test::write_file(p, body);
    return p;
  }
  // Writes a note and indexes it with vector `v`.
  fs::path indexed(KBSearchEngine& e, const std::string& rel, const std::string& body, const std::vector<double>& v) {
    fs::path p = note(rel, body);
    next_embedding(v);
    // A failed update is reported with the note's path but doesn't stop the test, so later
    // failures may only be consequences of it.
    EXPECT_TRUE(run_coroutine(e.update_entry(p))) << rel;
    return p;
  }
  std::vector<std::string> titles(const std::vector<VectorSearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.title);
    return out;
  }
  // Returns a set, so comparing its size with the number of entries reveals an id used twice.
  static std::set<std::string> ids(const Json& index) {
    std::set<std::string> out;
    for (const auto& e : index["entries"]) out.insert(e["id"].get<std::string>());
    return out;
  }
  // Counts the requests that reached the server; tests use the difference to prove that a step
  // needed no model.
  std::size_t embedding_calls() const { return fake.model_requests(FakeModel::kEmbeddings).size(); }

  test::TempDir dir;
  fs::path index_file = dir / "Data" / "kb_vector_index.db";
  fs::path kb = core::resolve_knowledge_base_dir();
  FakeModel fake;
  std::vector<std::unique_ptr<KBSearchEngine>> engines;
};

// Front matter is removed only at the very start, so a pair of dashed lines later in the text
// survives. Images vanish, while links keep their words.
TEST(KbNoteText, CleaningAndNames) {
  struct Row {
    const char* name;
    const char* raw;
    const char* clean;
  } rows[] = {
      {"front matter", "---\ntags: [a]\n---\n# 标题\n正文", "标题\n正文"},
      {"images and links", "看![图](a.png)这个[链接](http://x)。", "看这个链接。"},
      {"headings and emphasis", "## 二级\n**粗体**和*斜体*", "二级\n粗体和斜体"},
      {"dashes later are kept", "正文\n---\nx\n---", "正文\n---\nx\n---"},
  };
  for (const auto& r : rows) EXPECT_EQ(clean_note_text(r.raw), r.clean) << r.name;
  // Long notes are cut to 6000 characters, which bounds what is sent for embedding.
  EXPECT_EQ(utils::cp_len(clean_note_text(std::string(7000, 'a'))), 6000u);

  // The id is the text in brackets at the start of the file name, and the title is the rest
  // without the separating dashes, including a stray one at the end. Without brackets the id is
  // empty and the whole name is the title.
  EXPECT_EQ(note_bvid_and_title("x/[BV1ab] - 量子 力学 -.md"), std::make_pair(std::string("BV1ab"), std::string("量子 力学")));
  EXPECT_EQ(note_bvid_and_title("x/没有括号.md"), std::make_pair(std::string(), std::string("没有括号")));
}

// With nothing to compare, embedding the query would be wasted, so the request count has to stay
// 0.
TEST_F(KbSearchTest, AnEmptyIndexIsSearchedWithoutAModelCall) {
  EXPECT_TRUE(run_coroutine(engine().search("量子")).empty());
  EXPECT_EQ(embedding_calls(), 0u);
  EXPECT_EQ(engine().stats(), Json({{"total_entries", 0}, {"vectorized", 0}, {"unvectorized", 0}, {"index_version", 2}}));
}

TEST_F(KbSearchTest, SearchComparesOnlyFullVectorsOfTheSameModelAndDimension) {
  KBSearchEngine& e = engine();
  const std::size_t d = 128;
  // Every note here tests one rule by its vector. Against a query along axis 0, BV1 and BV5 point
  // the same way, BV4 lies at 45 degrees, BV3 points backwards, BV7 has no direction, and BV2 and
  // BV6 have the wrong dimension.
  indexed(e, "a/[BV1] - 完全相同.md", "# 相同\n正文一", vec(d, {{0, 1.0}}));
  indexed(e, "[BV2] - 五十维.md", "短", vec(50, {{0, 1.0}}));
  indexed(e, "[BV3] - 反向.md", "反", vec(d, {{0, -1.0}}));
  indexed(e, "[BV4] - 一半.md", "半", vec(d, {{0, 1.0}, {1, 1.0}}));
  indexed(e, "[BV5] - 同分在后.md", "后", vec(d, {{0, 2.0}}));
  indexed(e, "[BV6] - 多两维.md", "长", vec(d + 2, {{0, 1.0}}));
  indexed(e, "[BV7] - 零向量.md", "零", vec(d, {}));
  // Same direction and dimension as the best hit, but from another embedding model. Vectors of
  // different models aren't comparable, so it must not show up.
  indexed(make_engine("other-embedding"), "[BV8] - 别的模型.md", "别", vec(d, {{0, 1.0}}));

  // The query is three times as long as the vector of BV1, yet scores 1.0, because only the
  // direction counts.
  next_embedding(vec(d, {{0, 3.0}}));
  auto hits = run_coroutine(e.search("查询"));
  // Equal scores keep the order of the index, so BV1 comes before BV5. The zero vector scores 0
  // and is still let in by the default limit, while the opposite one at -1 is not.
  ASSERT_EQ(titles(hits), (std::vector<std::string>{"完全相同", "同分在后", "一半", "零向量"}));
  EXPECT_EQ(hits[0].score, 1.0);
  // The cosine of 45 degrees, 0.70710678, rounded to four decimals.
  EXPECT_EQ(hits[2].score, 0.7071);
  EXPECT_EQ(hits[3].score, 0.0);
  EXPECT_EQ(hits[0].bvid, "BV1");
  EXPECT_EQ(hits[0].path, "a/[BV1] - 完全相同.md");
  EXPECT_EQ(hits[0].snippet, "相同\n正文一");

  next_embedding(vec(d, {{0, 1.0}}));
  EXPECT_EQ(titles(run_coroutine(e.search("查询", 2, 0.5))), (std::vector<std::string>{"完全相同", "同分在后"}));
  // The query embedding fails: nothing, and no error.
  fake.fail(ModelFailure::kServerError500, FakeModel::kEmbeddings);
  EXPECT_TRUE(run_coroutine(e.search("查询")).empty());
}

TEST_F(KbSearchTest, ChangesOfThisEngineAreSeenByItsNextSearch) {
  KBSearchEngine& e = engine();
  const std::size_t d = 128;
  // Queues the query vector itself, so the searches in this test can't take a reply meant for a
  // note. The limit of 0.5 hides vectors at a right angle to the query.
  auto search = [&](int top_k = 20) {
    next_embedding(vec(d, {{0, 1.0}}));
    return titles(run_coroutine(e.search("q", top_k, 0.5)));
  };
  indexed(e, "[BV1] - 甲.md", "甲", vec(d, {{0, 1.0}}));
  fs::path b = indexed(e, "[BV2] - 乙.md", "乙", vec(d, {{1, 1.0}}));
  EXPECT_EQ(search(), std::vector<std::string>{"甲"});
  // The same note with a new vector: its score rises from 0 to 1 / sqrt(1.01), about 0.995, so it
  // appears just behind 甲. A search on vectors kept from before the update would miss it.
  indexed(e, "[BV2] - 乙.md", "乙", vec(d, {{0, 1.0}, {5, 0.1}}));
  EXPECT_EQ(search(), (std::vector<std::string>{"甲", "乙"}));
  fs::path c = indexed(e, "[BV3] - 丙.md", "丙", vec(d, {{0, 1.0}, {1, 1.0}}));
  EXPECT_EQ(search(), (std::vector<std::string>{"甲", "乙", "丙"}));
  ASSERT_TRUE(e.remove_entry("", "BV1"));
  EXPECT_EQ(search(1), std::vector<std::string>{"乙"});
  EXPECT_EQ(search(), (std::vector<std::string>{"乙", "丙"}));
  // Changing a note's dimension must take it out of the comparison, and the next update must bring
  // it back. This covers vectors held in memory as well as those stored.
  indexed(e, "[BV3] - 丙.md", "丙", vec(50, {{0, 1.0}}));
  EXPECT_EQ(search(), std::vector<std::string>{"乙"});
  indexed(e, "[BV3] - 丙.md", "丙", vec(d, {{0, 1.0}, {1, 1.0}}));
  EXPECT_EQ(search(), (std::vector<std::string>{"乙", "丙"}));
}

// The reply is read as positions counted from 1, split at ASCII commas. Notes that the model
// didn't name follow in their old order, and the list is cut to top_n last, so "3,1" with a limit
// of 3 gives 三, 一, 二. Repeats, 0, 9 and letters are ignored. A reply with a full-width comma holds
// no usable number and leaves the order alone.
TEST_F(KbSearchTest, RerankFollowsTheFastModelsOrder) {
  std::vector<VectorSearchHit> four;
  for (std::string t : {"一", "二", "三", "四"}) four.push_back({0.5, "BV" + t, t, t + ".md", "摘要" + t});
  struct Row {
    const char* reply;
    int top_n;
    std::vector<std::string> expected;
  } rows[] = {
      {"3,1", 5, {"三", "一", "二", "四"}},
      {"3,1", 3, {"三", "一", "二"}},
      {"3，1", 5, {"一", "二", "三", "四"}},
      {"第三个最相关", 5, {"一", "二", "三", "四"}},
      {" 2 ,2, 9,0,x,4", 5, {"二", "四", "一", "三"}},
      {"1,1,2", 2, {"一", "二"}},
  };
  for (const auto& r : rows) {
    fake.reply_text(r.reply);
    EXPECT_EQ(titles(run_coroutine(engine().rerank("量子", four, r.top_n))), r.expected) << r.reply;
  }
  // Rows above end with a request to the server, so the last one recorded is a ranking request
  // whose prompt can be checked.
  auto sent = fake.model_requests().back();
  EXPECT_EQ(sent.model(), "fast-model");
  EXPECT_NE(sent.last_user_text().find("用户查询：量子"), std::string::npos);
  EXPECT_NE(sent.last_user_text().find("[3] 三\n    摘要三"), std::string::npos);

  fake.fail(ModelFailure::kServerError500);
  // If the model fails, the vector order is kept but still cut to the limit, so a search gives
  // results without it.
  EXPECT_EQ(titles(run_coroutine(engine().rerank("量子", four, 2))), (std::vector<std::string>{"一", "二"}));
  EXPECT_TRUE(run_coroutine(engine().rerank("量子", {}, 2)).empty());
}

TEST_F(KbSearchTest, AScanSplitAcrossThreadsGivesTheBestTopKOfTheWholeIndex) {
  // 2.5 Mi floats: the scan runs on two threads, each keeping its own best rows.
  constexpr std::size_t kDim = 16384;
  // 160 vectors of 16384 numbers make 2,621,440 values. Lowering either constant could bring the
  // scan back to one thread and leave the merging of partial results untested.
  constexpr int kNotes = 160;
  for (int i = 0; i < kNotes; ++i) note("[BV" + std::to_string(i) + "] - 笔记" + std::to_string(i) + ".md", "编号 " + std::to_string(i));
  // Note i lies at an angle from the query that grows towards the middle of the list, so the best
  // notes sit at both ends, in the part of either thread: 0, 159, 1, 158, 2, ...
  const auto embed = [](std::string text) -> awaitable<std::vector<double>> {
    std::vector<double> v(kDim, 0.0);
    const auto at = text.find("编号 ");
    // Only notes contain the marker with a number, so a text without it must be the query.
    if (at == std::string::npos) {
      v[0] = 1.0;  // the query
      co_return v;
    }
    const int i = std::stoi(text.substr(at + std::string("编号 ").size()));
    // Gives angles of 0 for note 0, 0.001 for 159, 0.002 for 1, 0.003 for 158 and 0.004 for 2.
    // Their cosines all round to 1.0 at four decimals, so the expected order also demands that
    // ranking uses the unrounded scores.
    const double angle = 0.001 * (2 * std::min(i, kNotes - 1 - i) + (i >= kNotes / 2 ? 1 : 0));
    v[0] = std::cos(angle);
    v[1] = std::sin(angle);
    co_return v;
  };
  KBSearchEngine e(ModelClient(model_settings(fake.api_base()), BotState(dir / "Data")), KBSearchOptions{index_file, embed, {}});
  ASSERT_EQ(run_coroutine(e.build_index(kb)), kNotes);
  EXPECT_EQ(titles(run_coroutine(e.search("查询", 5, 0.0))),
            (std::vector<std::string>{"笔记0", "笔记159", "笔记1", "笔记158", "笔记2"}));
}

TEST_F(KbSearchTest, UpdatesMatchByPathOrBvidAndIdsStayUnique) {
  note("[BV1] - 第一.md", "一");
  note("[BV2] - 空白.md", "  \n");
  note("[BV3] - 第三.md", "三");
  KBSearchEngine& e = engine();
  ASSERT_EQ(run_coroutine(e.build_index(kb)), 2);
  // The blank note gets no entry but uses up its number, so ids aren't consecutive even in a new
  // index.
  EXPECT_EQ(ids(e.index()), (std::set<std::string>{"0", "2"}));

  // The note renamed: the same BV id replaces its entry. A note without brackets matches only by path.
  fs::rename(kb / "[BV1] - 第一.md", kb / "[BV1] - 第一改名.md");
  ASSERT_TRUE(run_coroutine(e.update_entry(kb / "[BV1] - 第一改名.md")));
  // Two notes with the same name and no id in different folders must remain separate entries. The
  // third update hits the first of them again and replaces its text, not its neighbour's.
  ASSERT_TRUE(run_coroutine(e.update_entry(note("x/无括号.md", "甲"))));
  ASSERT_TRUE(run_coroutine(e.update_entry(note("y/无括号.md", "乙"))));
  ASSERT_TRUE(run_coroutine(e.update_entry(note("x/无括号.md", "甲二"))));
  Json index = e.index();
  ASSERT_EQ(index["entries"].size(), 4u);
  EXPECT_EQ(index["entries"][0]["path"], "[BV1] - 第一改名.md");
  EXPECT_EQ(index["entries"][0]["title"], "第一改名");
  // The document text is looked up by the entry's id. Position 2 is still x/无括号.md, which shows
  // that an update replaces an entry where it stands.
  EXPECT_EQ(index["documents"][index["entries"][2]["id"].get<std::string>()], "甲二");
  EXPECT_EQ(ids(index).size(), 4u);

  // Removals leave gaps; new entries never take an id in use.
  EXPECT_FALSE(e.remove_entry());
  EXPECT_FALSE(e.remove_entry((kb / "nothing.md").string()));
  EXPECT_TRUE(e.remove_entry("", "BV3"));
  EXPECT_TRUE(e.remove_entry((kb / "y/无括号.md").string()));
  ASSERT_TRUE(run_coroutine(e.update_entry(note("[BV9] - 新.md", "新"))));
  ASSERT_TRUE(run_coroutine(e.update_entry(note("[BV10] - 又新.md", "又新"))));
  index = e.index();
  EXPECT_EQ(index["entries"].size(), 4u);
  EXPECT_EQ(ids(index).size(), 4u);
  // The four entries still present and the two removed ones make six texts. The updates added
  // none, as they reuse the id of the entry they replace.
  EXPECT_EQ(index["documents"].size(), 6u);  // the texts of removed entries stay
  EXPECT_EQ(e.stats()["total_entries"], 4);

  EXPECT_FALSE(run_coroutine(e.update_entry(kb / "missing.md")));
  // Nothing but front matter is left empty by the cleaning, so the note counts as blank and gets
  // no entry.
  EXPECT_FALSE(run_coroutine(e.update_entry(note("[BV11] - 空.md", "---\na: 1\n---\n"))));
  fake.fail(ModelFailure::kServerError500, FakeModel::kEmbeddings);
  // Unlike a full build, a single update whose embedding fails adds nothing, so the total below
  // stays 4.
  EXPECT_FALSE(run_coroutine(e.update_entry(note("[BV12] - 失败.md", "失败"))));
  EXPECT_EQ(e.stats()["total_entries"], 4);
}

TEST_F(KbSearchTest, BuildIndexesEveryNoteAndReplacesTheIndexOnlyWhenComplete) {
  note("[BV1] - 一.md", "一");
  // Has the suffix of a note and lies in a hidden folder; the build takes it in like the others,
  // while the text file is passed over.
  note(".versions/[BV1] - 一/v1.md", "旧版");
  note("深/层/[BV3] - 三.md", "三");
  note("其它.txt", "不是笔记");
  KBSearchEngine& e = engine();
  fake.fail(ModelFailure::kServerError500, FakeModel::kEmbeddings);  // the first note goes without vector
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  // One failed embedding doesn't stop the build: the note is counted and stored without a vector,
  // so the result is 3 while only 2 can be searched.
  ASSERT_EQ(run_coroutine(e.build_index(kb, [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); })), 3);
  EXPECT_EQ(progress.back(), std::make_pair(std::size_t{3}, std::size_t{3}));
  EXPECT_EQ(e.stats(), Json({{"total_entries", 3}, {"vectorized", 2}, {"unvectorized", 1}, {"index_version", 2}}));
  // Sorted by path, the folder ".versions" comes first.
  Json index = e.index();
  EXPECT_EQ(index["entries"][0]["path"], ".versions/[BV1] - 一/v1.md");
  // The id is read from the file name alone, so the brackets in the folder name don't count.
  EXPECT_EQ(index["entries"][0]["bvid"], "");
  EXPECT_FALSE(index["entries"][0].contains("vector"));
  EXPECT_EQ(index["entries"][2]["path"], "深/层/[BV3] - 三.md");

  // Nothing to index: the index stays as it was.
  EXPECT_EQ(run_coroutine(e.build_index(dir / "missing")), 0);
  // A folder that holds only blank notes counts as nothing to index. Clearing the index in that
  // case would lose everything over a wrong path.
  test::write_file(dir / "empty_kb" / "[BV5] - 空.md", "  ");
  EXPECT_EQ(run_coroutine(e.build_index(dir / "empty_kb")), 0);
  EXPECT_EQ(e.index(), index);

  // A rebuild cut short (its caller gave up while the model was slow) leaves the old index.
  note("[BV4] - 四.md", "四");
  // The reply takes 20 s and the caller waits 300 ms, so the rebuild is abandoned while it is
  // still embedding.
  fake.set_slow_delay(std::chrono::seconds(20));
  fake.fail(ModelFailure::kSlow, FakeModel::kEmbeddings, 5);
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, utils::with_timeout(e.build_index(kb), std::chrono::milliseconds(300)),
                                    boost::asio::use_future);
  io.run();
  // An empty result means that the time ran out, which proves that the rebuild didn't simply
  // finish.
  EXPECT_FALSE(done.get().has_value());
  EXPECT_EQ(e.index(), index);
}

TEST_F(KbSearchTest, AnOldJsonIndexIsImportedOnceAndMovedAside) {
  fs::path legacy = index_file.parent_path() / "kb_vector_index.json";
  // Contains the awkward cases: a gap in the ids, an entry without a vector, and text 7, whose
  // entry is gone. All of it has to come through the import unchanged.
  Json old{{"version", 2},
           {"entries", Json::array({{{"id", "0"}, {"bvid", "BV1"}, {"title", "一"}, {"path", "[BV1] - 一.md"},
                                     {"vector", vec(128, {{0, 0.5}, {1, -0.25}})}},
                                    {{"id", "3"}, {"bvid", ""}, {"title", "无向量"}, {"path", "x.md"}}})},
           {"documents", {{"0", "文本一"}, {"3", "文本三"}, {"7", "已删除条目的文本"}}}};
  // Must be written before the engine first opens its database, as that is when the old index is
  // looked for.
  test::write_file(legacy, old.dump(2));
  KBSearchEngine& e = engine();
  EXPECT_EQ(e.index(), old);
  EXPECT_FALSE(fs::exists(legacy));
  bool kept_aside = false;
  for (const auto& f : fs::directory_iterator(legacy.parent_path()))
    kept_aside |= f.path().filename().string().starts_with("kb_vector_index.json.imported-");
  EXPECT_TRUE(kept_aside);

  next_embedding(vec(128, {{0, 1.0}}));
  // Only the entry with a vector can be found; the other was imported but has nothing to compare.
  EXPECT_EQ(titles(run_coroutine(e.search("q"))), std::vector<std::string>{"一"});
  // New entries take the number of entries as id while it is free (the texts of removed entries
  // hold theirs), and nothing is imported twice.
  ASSERT_TRUE(run_coroutine(e.update_entry(note("[BV2] - 二.md", "二"))));
  ASSERT_TRUE(run_coroutine(e.update_entry(note("[BV4] - 四.md", "四"))));
  // With two entries the first new note takes the free id 2. The second would take 3, which is in
  // use, and gets 8, one past the highest number held, the 7 of the leftover text. A fresh engine
  // reads the index here, so a second import would show up.
  EXPECT_EQ(ids(make_engine("fake-embedding").index()), (std::set<std::string>{"0", "2", "3", "8"}));
}

TEST_F(KbSearchTest, AnUnreadableJsonIndexIsPutAsideAndReadsAsEmpty) {
  fs::path legacy = index_file.parent_path() / "kb_vector_index.json";
  // Cut off in the middle of a vector, as after an interrupted write. The engine has to start
  // empty instead of throwing, and must keep the file under another name.
  test::write_file(legacy, R"({"version": 2, "entries": [{"id": "0", "vector": [1, 2)");
  EXPECT_EQ(engine().stats()["total_entries"], 0);
  EXPECT_FALSE(fs::exists(legacy));
  bool quarantined = false;
  for (const auto& f : fs::directory_iterator(legacy.parent_path()))
    quarantined |= f.path().filename().string().starts_with("kb_vector_index.json.corrupt-");
  EXPECT_TRUE(quarantined);
}

TEST_F(KbSearchTest, ADamagedIndexFileIsSetAsideAndRebuiltFromTheNotesWithProgress) {
  note("[BV1] - 量子力学.md", "量子力学 波函数");
  note("深/[BV2] - 傅里叶.md", "傅里叶变换 频域");
  const std::string damage(4096, 'x');
  test::write_file(index_file, damage);
  std::vector<std::string> told;
  // Collects the messages meant for the user, the only way to see from outside that a rebuild was
  // started and how far it got.
  KBSearchEngine e(ModelClient(model_settings(fake.api_base()), BotState(dir / "Data")),
                   KBSearchOptions{index_file, {}, [&](const std::string& message, const std::string&) { told.push_back(message); }});

  // The first operation that may wait rebuilds the index before it answers.
  const auto hits = run_coroutine(e.search("傅里叶变换 频域"));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].title, "傅里叶");
  EXPECT_EQ(e.stats()["vectorized"], 2);
  std::vector<fs::path> aside;
  for (const auto& f : fs::directory_iterator(index_file.parent_path())) {
    // The database may have companion files for its log and shared memory; these are left out so
    // that one damaged index counts once.
    if (f.path().filename().string().starts_with("kb_vector_index.db.corrupt-") &&
        !f.path().filename().string().ends_with("-wal") && !f.path().filename().string().ends_with("-shm")) {
      aside.push_back(f.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  // The damaged bytes must survive unchanged, so the old file can still be examined or recovered.
  EXPECT_EQ(test::read_file(aside[0]), damage);
  ASSERT_FALSE(told.empty());
  EXPECT_NE(told.front().find("向量索引文件已损坏，已另存为 " + aside[0].filename().string()), std::string::npos) << told.front();
  EXPECT_EQ(told.back(), "[KB] 向量索引构建进度: 2/2");
  // Rebuilt once: later operations go on as usual.
  const std::size_t calls = embedding_calls();
  ASSERT_TRUE(run_coroutine(e.update_entry(kb / "[BV1] - 量子力学.md")));
  // Exactly one more request, the one for this note, shows that the engine doesn't embed all notes
  // again on each operation.
  EXPECT_EQ(embedding_calls(), calls + 1);
}

TEST_F(KbSearchTest, MovedNotesKeepTheirVectorsAndRemovedOnesLeave) {
  KBSearchEngine& e = engine();
  const std::size_t d = 128;
  const fs::path a = indexed(e, "旧类/[BV1] - 甲.md", "甲", vec(d, {{0, 1.0}}));
  const fs::path b = indexed(e, "新类/[BV2] - 乙.md", "乙", vec(d, {{0, 1.0}, {1, 1.0}}));
  const std::size_t calls = embedding_calls();

  // A move onto a note of the same name replaces that note's entry.
  struct Row {
    const char* name;
    fs::path from, to;
    bool moved;
    std::vector<std::string> paths;
  } rows[] = {
      {"renamed in place", a, kb / "旧类/[BV1] - 甲改.md", true, {"旧类/[BV1] - 甲改.md", "新类/[BV2] - 乙.md"}},
      {"no entry there", kb / "别处/无.md", kb / "别处/有.md", false, {"旧类/[BV1] - 甲改.md", "新类/[BV2] - 乙.md"}},
      {"onto another note", kb / "旧类/[BV1] - 甲改.md", b, true, {"新类/[BV2] - 乙.md"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(e.move_entry(r.from, r.to), r.moved) << r.name;
    std::vector<std::string> paths;
    const Json index = e.index();
    for (const auto& entry : index["entries"]) paths.push_back(entry["path"]);
    EXPECT_EQ(paths, r.paths) << r.name;
  }
  next_embedding(vec(d, {{0, 1.0}}));
  const auto hits = run_coroutine(e.search("q"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "新类/[BV2] - 乙.md");
  EXPECT_EQ(hits[0].bvid, "BV2");
  // The replaced note's own vector would score 0.7071, so a full score proves which of the two
  // survived.
  EXPECT_EQ(hits[0].score, 1.0);  // the vector of 甲, moved without a model call
  // The one new request belongs to the search query.
  EXPECT_EQ(embedding_calls(), calls + 1);

  ASSERT_TRUE(e.remove_entry(b.string()));
  EXPECT_EQ(e.stats()["total_entries"], 0);
}

// A note deleted while the engine waited for its embedding (another engine took the file away,
// then removed its entry, as a deletion does) gets no entry afterwards, whether that one note was
// updated or the whole index rebuilt.
TEST_F(KbSearchTest, ANoteDeletedWhileItWasEmbeddedGetsNoEntry) {
  struct Row {
    const char* name;
    bool rebuild;
  };
  for (const Row r : {Row{"update", false}, Row{"rebuild", true}}) {
    SCOPED_TRACE(r.name);
    test::remove_test_tree(kb);
    // Gives each round its own index file, so the second one doesn't start with entries from the
    // first.
    index_file = dir / "Data" / (std::string(r.name) + ".db");
    KBSearchEngine& e = engine();
    // A second engine on the same file stands for the one that deletes. The first isn't told, so
    // it has to find out from the file or the index.
    KBSearchEngine& other = engine();
    const fs::path kept = note("[BV1] - 留下.md", "留下");
    const fs::path gone = indexed(e, "[BV2] - 删掉.md", "删掉", constant_vector(128));
    bool deleted = false;
    // Installed only after the note has been indexed once; earlier, the deletion would already
    // happen during the preparation. It runs while the first engine waits for the reply, which is
    // the gap being tested. The flag limits the deletion to one time.
    fake.intercept([&](const httplib::Request& req, httplib::Response&, std::size_t) {
      if (req.path == FakeModel::kEmbeddings && req.body.find("删掉") != std::string::npos && !deleted) {
        deleted = true;
        fs::remove(gone);
        (void)other.remove_entry(gone.string());
      }
      // Lets the request go on to its usual answer, so the engine does receive a vector and must
      // still discard it.
      return false;
    });
    if (r.rebuild) {
      EXPECT_EQ(run_coroutine(e.build_index(kb)), 1);
    } else {
      EXPECT_FALSE(run_coroutine(e.update_entry(gone)));
    }
    // The handler refers to local variables of this round, so it has to be removed before they go
    // out of scope.
    fake.intercept(nullptr);
    EXPECT_TRUE(deleted);
    std::vector<std::string> paths;
    const Json index = e.index();
    for (const auto& entry : index["entries"]) paths.push_back(entry["path"]);
    // The rebuild keeps the other note, while the single update leaves the index empty, as the
    // deletion had already removed the only entry.
    EXPECT_EQ(paths, r.rebuild ? std::vector<std::string>{kept.filename().string()} : std::vector<std::string>{});
    EXPECT_EQ(e.stats()["total_entries"], r.rebuild ? 1 : 0);
  }
}

// An index that takes no more writes fails the change, and a session's storage watch hears of it.
TEST_F(KbSearchTest, AnIndexWithoutRoomFailsTheChangeAndTellsTheStorageWatch) {
  KBSearchEngine& e = engine();
  const std::size_t d = 128;
  const fs::path a = indexed(e, "类/[BV1] - 甲.md", "甲", vec(d, {{0, 1.0}}));
  std::vector<std::pair<fs::path, int>> told;
  {
    utils::StorageWatch watch([&](const fs::path& file, int error) { told.emplace_back(file, error); });
    // Active only inside this block, so the total can be read normally afterwards.
    test::FullDisk full("kb_vector_index.db");
    // A removal is a write too, so it needs room. It must throw and not return false, which would
    // mean that no such entry exists.
    EXPECT_THROW(e.remove_entry(a.string()), std::exception);
  }
  ASSERT_EQ(told.size(), 1u);
  // The watch gets the index file itself and the system's error number, once per failed change.
  EXPECT_EQ(told[0].first, index_file);
  EXPECT_EQ(told[0].second, ENOSPC);
  // The failed removal must be undone completely, leaving the entry as it was.
  EXPECT_EQ(e.stats()["total_entries"], 1);
}

TEST_F(KbSearchTest, ARestoredIndexReplacesTheIndexEvenAfterAnEarlierImport) {
  // Makes the engine go through the import of an old file first, so a restore can't be skipped
  // with the reason that an import was already done.
  test::write_file(index_file.parent_path() / "kb_vector_index.json", R"({"version": 2, "entries": [], "documents": {}})");
  KBSearchEngine& e = engine();
  const std::size_t d = 128;
  indexed(e, "[BV1] - 备份时.md", "备份时的笔记", vec(d, {{0, 1.0}}));
  const Json backup = e.index();
  indexed(e, "[BV2] - 之后.md", "之后的笔记", vec(d, {{1, 1.0}}));
  // Clearing leaves none of the later note, so the backup alone decides what the index holds
  // afterwards.
  e.clear();

  EXPECT_EQ(e.import_index(backup), 1);
  EXPECT_EQ(e.index(), backup);
  next_embedding(vec(d, {{0, 1.0}}));
  EXPECT_EQ(titles(run_coroutine(e.search("q"))), std::vector<std::string>{"备份时"});
  EXPECT_EQ(make_engine("fake-embedding").index(), backup);  // another engine opens the same index
  // An index without its list of entries is refused before anything is changed, as the comparison
  // after it shows.
  EXPECT_THROW(e.import_index(Json{{"version", 2}}), std::invalid_argument);
  EXPECT_EQ(e.index(), backup);
}

// The file is replaced while a rebuild runs (as a restore or another process's set-aside replaces
// it): the engine opens the new file for what comes meanwhile, and the rebuild still ends with
// every note, in the file that is there at the end.
TEST_F(KbSearchTest, ARebuildOutlastsAReopenOfTheIndexFile) {
  for (const char* name : {"[BV1] - 一.md", "[BV2] - 二.md", "[BV3] - 三.md"}) note(name, "正文");
  // The embedding function has to call the engine, which doesn't exist yet when the function is
  // passed to its constructor; the pointer is filled in before the build starts.
  KBSearchEngine* self = nullptr;
  int embedded = 0;
  KBSearchEngine e(ModelClient(model_settings(fake.api_base()), BotState(dir / "Data")),
                   KBSearchOptions{index_file, [&](std::string) -> awaitable<std::vector<double>> {
                                     // Acts on the second of three notes, so one vector was made
                                     // before the file disappears and one comes after.
                                     if (++embedded == 2) {
                                       // The log and shared memory files go as well, since an old
                                       // log next to a new database doesn't belong to it.
                                       for (const char* side : {"", "-wal", "-shm"}) fs::remove(index_file.string() + side);
                                       EXPECT_EQ(self->stats()["total_entries"], 0) << "the new file is opened";
                                     }
                                     co_return vec(8, {{0, 1.0}});
                                   },
                                   {}});
  self = &e;
  ASSERT_EQ(run_coroutine(e.build_index(kb)), 3);
  EXPECT_EQ(ids(e.index()).size(), 3u);
  // The engine could still hold the rows in a deleted file it has open, so a second engine checks
  // the file at the path.
  EXPECT_EQ(ids(make_engine("fake-embedding").index()).size(), 3u) << "the rows are in the file at the path";
}

TEST_F(KbSearchTest, WithoutAnEmbeddingModelWritesGoOnAndTheIndexSaysSoOnce) {
  BotSettings unconfigured = model_settings(fake.api_base());
  // Without a key no model counts as configured. That differs from a failing one: no request may
  // be sent at all.
  unconfigured.api_key.clear();
  std::vector<std::string> told;
  KBSearchEngine e(ModelClient(unconfigured, BotState(dir / "Data")),
                   KBSearchOptions{index_file, {}, [&](const std::string& message, const std::string&) { told.push_back(message); }});
  for (const char* name : {"[BV1] - 一.md", "[BV2] - 二.md"}) EXPECT_FALSE(run_coroutine(e.update_entry(note(name, "正文"))));
  EXPECT_TRUE(run_coroutine(e.search("正文")).empty());
  // Two updates and a search all run into the missing model, yet the user is told only once and
  // isn't flooded with the same message.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("未配置嵌入模型"), std::string::npos) << told[0];
  EXPECT_EQ(embedding_calls(), 0u);
  // Indexing failed, but the note itself has to stay as written.
  EXPECT_EQ(test::read_file(kb / "[BV1] - 一.md"), "正文");
}

// ---- the process's engine -----------------------------------------------------------------------

class SharedKbSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(core::DATA_DIR());
    fs::remove_all(kb);
    fs::create_directories(core::DATA_DIR());
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = fake.api_base();
    ASSERT_TRUE(core::save_config(cfg));
    // Settings are cached in the process, so without this the values of the previous test would
    // still be in use.
    core::refresh_config();
  }
  void TearDown() override {
    fs::remove_all(core::DATA_DIR());
    core::refresh_config();
  }

  // The environment variables are unset for the test because a value from the developer's machine
  // could override the saved configuration and send requests to a real service.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv embedding{"BILI_AI_MODEL_EMBEDDING", std::nullopt};
  FakeModel fake;
  fs::path kb = core::resolve_knowledge_base_dir();
};

TEST_F(SharedKbSearchTest, EveryCallerGetsTheOneWarmEngineUntilItsSettingsOrFileChange) {
  const auto engine = shared_kb_search();
  EXPECT_EQ(shared_kb_search(), engine);
  EXPECT_EQ(engine->index_file(), vector_index_file());
  test::write_file(kb / "[BV1] - 矩阵.md", "矩阵乘法 线性变换");
  // Goes through the free function, while the search below uses the engine held here. The hit
  // shows that both work on the same index.
  run_coroutine(index_note(kb / "[BV1] - 矩阵.md"));
  EXPECT_EQ(run_coroutine(engine->search("矩阵乘法", 1)).at(0).bvid, "BV1");

  // The folder removed under it (a factory reset): the engine goes on in the new file.
  fs::remove_all(core::DATA_DIR());
  test::write_file(kb / "[BV2] - 傅里叶.md", "傅里叶变换 频域");
  EXPECT_TRUE(run_coroutine(engine->update_entry(kb / "[BV2] - 傅里叶.md")));
  EXPECT_TRUE(fs::exists(vector_index_file()));
  // Only the note written after the removal is counted; entries remembered from the old file would
  // make it 2.
  EXPECT_EQ(engine->stats()["total_entries"], 1);

  ::setenv("BILI_AI_MODEL_EMBEDDING", "other-embedding", 1);
  EXPECT_NE(shared_kb_search(), engine);
}

// ---- other processes ----------------------------------------------------------------------------

std::vector<std::string> split_arg(const std::string& arg) { return utils::split(arg, "|"); }

// "<index file>|<api base>|<note>": indexes one note through the fake model.
int update_role(const std::string& arg) {
  auto parts = split_arg(arg);
  KBSearchEngine e(ModelClient(model_settings(parts[1]), BotState(fs::path(parts[0]).parent_path())),
                   KBSearchOptions{parts[0], {}, {}});
  return run_coroutine(e.update_entry(parts[2])) ? 0 : 2;
}
// Registered during static initialisation, so the role is already known when the child process
// starts up.
const bool kUpdateRole = test::register_child_role("kb-search-update", update_role);

// "<index file>|<kb folder>": rebuilds the index with large vectors made in process.
int rebuild_role(const std::string& arg) {
  auto parts = split_arg(arg);
  KBSearchOptions options{parts[0], [](std::string) -> awaitable<std::vector<double>> { co_return constant_vector(1536); }, {}};
  // The address is never contacted, because the embedding function above makes the vectors itself.
  // That also keeps the child independent of the parent's fake server.
  KBSearchEngine e(ModelClient(model_settings("http://127.0.0.1:9"), BotState(fs::path(parts[0]).parent_path())), options);
  return run_coroutine(e.build_index(parts[1], [](std::size_t, std::size_t) {})) > 0 ? 0 : 2;
}
const bool kRebuildRole = test::register_child_role("kb-search-rebuild", rebuild_role);

int wait_exit(pid_t pid) {
  int status = 0;
  // Returns -1 both when waiting fails and when the child was ended by a signal, so a crash can't
  // pass for exit code 0.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(KbSearchTest, AnotherProcesssUpdateIsSeenAtTheNextSearch) {
  KBSearchEngine& e = engine();
  fs::path first = note("[BV1] - 量子力学入门.md", "量子力学入门");
  ASSERT_TRUE(run_coroutine(e.update_entry(first)));
  // The engine has now searched and may hold vectors in memory, so the child's change can only be
  // seen if it checks the file again.
  EXPECT_EQ(titles(run_coroutine(e.search("量子力学入门"))), std::vector<std::string>{"量子力学入门"});

  fs::path second = note("[BV2] - 量子力学进阶.md", "量子力学进阶");
  ASSERT_EQ(wait_exit(test::spawn_child_role("kb-search-update", index_file.string() + "|" + fake.api_base() + "|" +
                                                                       second.string())),
            0);
  auto hits = run_coroutine(e.search("量子力学进阶"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].title, "量子力学进阶");
  // The query equals the note's text and both are embedded by the same fake model, so the score is
  // exactly 1.
  EXPECT_EQ(hits[0].score, 1.0);
}

TEST_F(KbSearchTest, AWriterKilledMidRebuildLeavesTheLastCommittedIndex) {
  KBSearchEngine& e = engine();
  ASSERT_TRUE(run_coroutine(e.update_entry(note("[BV1] - 旧的.md", "旧的笔记"))));
  Json before = e.index();

  // Enough notes that the new index overflows SQLite's page cache into the log before it commits.
  fs::path big_kb = dir / "big_kb";
  for (int i = 0; i < 4000; ++i) test::write_file(big_kb / ("[BVn" + std::to_string(i) + "] - 新.md"), "新笔记 " + std::to_string(i));
  fs::path wal = index_file;
  wal += "-wal";
  // The log may not exist yet, or may vanish between two looks; both count as size 0 instead of an
  // error.
  auto wal_size = [&] {
    std::error_code ec;
    auto n = fs::file_size(wal, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  // The log may already contain earlier writes, so only its growth from here on says something
  // about the child.
  const std::uintmax_t start = wal_size();
  pid_t pid = test::spawn_child_role("kb-search-rebuild", index_file.string() + "|" + big_kb.string());
  ASSERT_GT(pid, 0);
  bool mid_write = false;
  // Polls for the moment at which the rebuild has written a lot but not committed. The limit of
  // 120 s keeps a child that never writes from blocking the test run.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120); std::chrono::steady_clock::now() < until;) {
    // Waits for 4 MiB of growth. The child's data is far larger, 4000 vectors of 1536 numbers, so
    // at this point the write is still under way.
    if (wal_size() > start + (4u << 20)) {
      ::kill(pid, SIGKILL);
      mid_write = true;
      break;
    }
    int status = 0;
    // The child may finish before the threshold is seen. It is collected here, and pid is set to
    // -1 so that it isn't waited for a second time below.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Collects the killed child, which also makes sure that it is gone before the index is read.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(mid_write) << "the rebuild ended before it could be interrupted";

  // The log contains new rows without a commit. A reader has to ignore them and see the old index
  // in full.
  EXPECT_EQ(e.index(), before);
  EXPECT_EQ(make_engine("fake-embedding").stats()["total_entries"], 1);
  // The dead writer must not leave the index locked or otherwise unusable, so a normal update and
  // search follow.
  ASSERT_TRUE(run_coroutine(e.update_entry(note("[BV2] - 之后.md", "之后的笔记"))));
  EXPECT_EQ(titles(run_coroutine(e.search("之后的笔记", 1))), std::vector<std::string>{"之后"});
}

}  // namespace
}  // namespace mirawen::corvane_bot
