/*
 * Checks category look-ups, the flattened category list and the request for recommended articles.
 * The look-up tests replace the category tree with a small one full of repeated ids and names,
 * while the data test reads the shipped tree. A look-up answers with a pair of main category and
 * child, which names() folds into one string for comparison. The recommendation test runs against
 * a fake site instead.
 */
#include "vidkit/article_category.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_site_article_category.hpp"
#include "support/run_coroutine.hpp"

#include <set>

namespace mirawen::vidkit::article_category {
namespace {

using test::FakeArticleCategoryPaths;

// Ids and names shared across levels (also between a main category and its own child), so the walk
// order decides every look-up.
const Json kTree = Json::parse(R"([
  {"id": 1, "name": "动画", "children": [{"id": 10, "name": "杂谈"}, {"id": 11, "name": "游戏"}]},
  {"id": 2, "name": "游戏", "children": [{"id": 20, "name": "单机", "extra": "kept"}, {"id": 1, "name": "旧动画"}]},
  {"id": 3, "name": "笔记", "children": [{"id": 3, "name": "读书"}, {"id": 30, "name": "笔记"}]}
])");

class ArticleCategoryTest : public testing::Test {
 protected:
  void SetUp() override { detail::override_tree_for_tests(kTree.dump()); }
  // The override lives outside the fixture, so without this step the shipped-tree test could read
  // kTree.
  void TearDown() override { detail::override_tree_for_tests(std::nullopt); }
};

// A missing half shows as "-": a main category gives "游戏/-", a child "动画/游戏" and no match "-/-".
std::string names(const CategoryPair& pair) {
  return (pair.first ? (*pair.first)["name"].get<std::string>() : "-") + "/" +
         (pair.second ? (*pair.second)["name"].get<std::string>() : "-");
}

// The walk visits ids 1, 10, 11, then 2, 20, 1, then 3, 3, 30 and stops at the first match.
// Testing all main categories first would turn the name 游戏 into "游戏/-".
TEST_F(ArticleCategoryTest, LookUpsTestEachMainCategoryBeforeItsChildren) {
  const std::pair<std::int64_t, const char*> by_id[] = {
      {1, "动画/-"},  // a main category, although a later one holds a child with the same id
      {11, "动画/游戏"}, {20, "游戏/单机"}, {2, "游戏/-"}, {3, "笔记/-"}, {30, "笔记/笔记"}, {99, "-/-"},
  };
  for (const auto& [id, expected] : by_id) EXPECT_EQ(names(get_category_info_by_id(id)), expected) << id;
  const std::pair<const char*, const char*> by_name[] = {
      {"游戏", "动画/游戏"},  // the earlier main category's child wins over the later main category
      {"单机", "游戏/单机"}, {"笔记", "笔记/-"}, {"没有", "-/-"},
  };
  for (const auto& [name, expected] : by_name) EXPECT_EQ(names(get_category_info_by_name(name)), expected) << name;
  // The records are the file's own, with their further members.
  EXPECT_EQ((*get_category_info_by_id(20).second)["extra"], "kept");
  // A main category found by look-up keeps its children, unlike its entry in the flat list.
  EXPECT_EQ(get_category_info_by_id(2).first->at("children").size(), 2u);
}

TEST_F(ArticleCategoryTest, TheFlatListCarriesEachChildsFather) {
  const Json flat = get_categories_list();
  // Three main categories and two children under each.
  ASSERT_EQ(flat.size(), 3u + 6u);
  Json father;
  // This relies on order: a main category stands before its children, so father holds the latest
  // main entry when a child is compared.
  for (const auto& entry : flat) {
    if (entry.contains("father")) {
      EXPECT_EQ(entry["father"], father) << entry;
    } else {
      EXPECT_FALSE(entry.contains("children")) << entry;
      father = entry;
    }
  }
  // Index 4 follows from the walk: 1, 10 and 11 take positions 0 to 2, and 2 takes position 3.
  EXPECT_EQ(flat[4], (Json{{"id", 20}, {"name", "单机"}, {"extra", "kept"}, {"father", {{"id", 2}, {"name", "游戏"}}}}));
  EXPECT_EQ(get_categories_list_sub(), kTree);
}

TEST_F(ArticleCategoryTest, ABrokenTreeFailsTheLookUps) {
  detail::override_tree_for_tests("[{\"id\": 1,");
  EXPECT_THROW(get_category_info_by_id(1), nlohmann::json::parse_error);
  detail::override_tree_for_tests(R"([{"id": 1, "name": "没有子分类"}])");
  // Id 2 forces the walk past the main category into its absent children; id 1 would match before
  // they are needed.
  EXPECT_THROW(get_category_info_by_id(2), nlohmann::json::out_of_range);
  EXPECT_THROW(get_categories_list(), nlohmann::json::out_of_range);
}

TEST(ArticleCategoryDataTest, TheShippedTreeIsWellFormedAndIdsAreUnique) {
  const Json tree = get_categories_list_sub();
  ASSERT_TRUE(tree.is_array());
  ASSERT_FALSE(tree.empty());
  std::set<std::int64_t> ids;
  for (const auto& entry : get_categories_list()) {
    EXPECT_TRUE(entry.at("id").is_number_integer()) << entry;
    EXPECT_TRUE(entry.at("name").is_string()) << entry;
    // insert() reports false in second when the id is already in the set.
    EXPECT_TRUE(ids.insert(entry["id"].get<std::int64_t>()).second) << "id twice: " << entry;
  }
  EXPECT_EQ(names(get_category_info_by_id(tree[0]["children"][0]["id"].get<std::int64_t>())),
            tree[0]["name"].get<std::string>() + "/" + tree[0]["children"][0]["name"].get<std::string>());
}

TEST(ArticleCategoryRecommendTest, SendsTheCategoryOrderAndPageWithoutAccount) {
  test::FakeSite site;
  const auto hosts = site.map_hosts();
  test::install_article_category_routes(site);
  EXPECT_EQ(test::run_coroutine(get_category_recommend_articles(4, ArticleOrder::LIKE, 2, 10))[0]["category_id"], 4);
  test::run_coroutine(get_category_recommend_articles());
  const auto sent = site.requests_to(FakeArticleCategoryPaths::kRecommends);
  ASSERT_EQ(sent.size(), 2u);
  using Query = std::multimap<std::string, std::string>;
  // LIKE goes out as sort 2. The call without arguments sends category 0, page 1, 20 entries and
  // sort 0.
  EXPECT_EQ(sent[0].query, (Query{{"cid", "4"}, {"pn", "2"}, {"ps", "10"}, {"sort", "2"}}));
  EXPECT_EQ(sent[1].query, (Query{{"cid", "0"}, {"pn", "1"}, {"ps", "20"}, {"sort", "0"}}));
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].cookies.at("SESSDATA"), "");
}

}  // namespace
}  // namespace mirawen::vidkit::article_category
