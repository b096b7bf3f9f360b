/*
 * Checks opus posts: telling articles from plain posts, rendering Markdown, listing pictures and
 * acting through the matching dynamic. Small builders assemble the detail JSON that the fake site
 * returns, and the tests then compare a handle's answers with the requests recorded. The link
 * caches are shared between handles, so each test starts from an empty pool. Several tests count
 * requests to show that one detail reply serves many calls.
 */
#include "vidkit/opus.hpp"

#include "vidkit/dynamic.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/fake_site_article.hpp"
#include "support/fake_site_dynamic.hpp"

#include <string>

namespace mirawen::vidkit::opus_test {
namespace {

using opus::Opus;
using P = test::FakeArticlePaths;
using D = test::FakeDynamicPaths;

// A comment_type of 12 marks a post that belongs to an article, with rid as its cvid; the tests
// use 11 for plain posts. rid is passed as text because the reply carries it that way.
Json detail(int comment_type, const std::string& rid, Json modules = Json::array()) {
  return {{"item", {{"basic", {{"comment_type", comment_type}, {"rid_str", rid}}}, {"modules", std::move(modules)}}}};
}

Json content(Json paragraphs) { return {{"module_content", {{"paragraphs", std::move(paragraphs)}}}}; }
Json paragraph(int type, Json body, int align = 0) {
  // update merges the top-level keys of body into the paragraph, so a body holding para_type or
  // align would override the arguments.
  Json p = {{"para_type", type}, {"align", align}};
  p.update(body);
  return p;
}

// Skips the front matter. The separator is 7 characters long: two newlines, three dashes, two
// newlines. The text must contain it; the opening --- has no blank line before it and so does not
// match.
std::string body_of(const std::string& markdown) { return markdown.substr(markdown.find("\n\n---\n\n") + 7); }

// Both fakes attach to one server: the first answers the detail request, the second the likes,
// favourites and reactions that go through the dynamic.
class OpusTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    with_cache_pool([](CachePool& pool) { pool = {}; });
  }

  test::FakeArticleSite fake{server};
  test::FakeDynamicSite dynamics{server};
};

TEST_F(OpusTest, AnArticlesPostFillsTheLinkCachesOnce) {
  fake.add_opus(500, detail(12, "123"));
  fake.add_opus(501, detail(11, "0"));
  Opus post(500);
  EXPECT_TRUE(run(post.is_article()));
  EXPECT_EQ(run(post.get_rid()), 123);
  // One detail reply fills both directions, 500 to 123 and 123 to 500, as well as the opus flag.
  with_cache_pool([](CachePool& pool) {
    EXPECT_EQ(pool.dynamic2article.at(500), 123);
    EXPECT_EQ(pool.article2dynamic.at(123), 500);
    EXPECT_TRUE(pool.dynamic_is_opus.at(500));
  });
  EXPECT_EQ(sent(P::kOpusDetail).size(), 1u);
  EXPECT_EQ(sent(P::kOpusDetail).at(0).param("timezone_offset"), "-480");

  // Another handle of the same id answers from the caches.
  Opus again(500, logged_in());
  EXPECT_TRUE(run(again.is_article()));
  // The closure is a named local because the coroutine reads its captures while running, and they
  // must live until run returns.
  const auto cvid = [&]() -> awaitable<std::int64_t> { co_return (co_await again.turn_to_article()).get_cvid(); };
  EXPECT_EQ(run(cvid()), 123);
  EXPECT_EQ(sent(P::kOpusDetail).size(), 1u);

  Opus plain(501);
  EXPECT_FALSE(run(plain.is_article()));
  try {
    // The temporary closure lasts to the end of the full expression, which includes the whole of
    // run.
    run([&]() -> awaitable<void> { co_await plain.turn_to_article(); }());
    ADD_FAILURE() << "a plain post turned into an article";
  } catch (const ArgsException& e) {
    EXPECT_EQ(e.msg(), "提供的动态无对应专栏");
  }
  // Logged in, so the refusal comes from the post having no article.
  EXPECT_THROW(run(Opus(501, logged_in()).add_coins()), ArgsException);
}

TEST_F(OpusTest, AnUnknownIdFailsEveryCallFromOneRequest) {
  Opus missing(9);
  // The second round must fail the same way without asking again: the handle keeps the outcome of
  // its first request, failure included.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)run(missing.get_info());
      ADD_FAILURE() << "an unknown id was accepted";
    } catch (const ArgsException& e) {
      EXPECT_EQ(e.msg(), "传入的 opus_id 不正确");
    }
  }
  EXPECT_THROW(run(missing.markdown()), ArgsException);
  EXPECT_EQ(sent(P::kOpusDetail).size(), 1u);
}

TEST_F(OpusTest, MarkdownRendersEachParagraphKind) {
  struct Row {
    const char* name;
    Json paragraph;
    std::string text;
  };
  // Building from a vector gives a JSON array even for a single element, where nested braces could
  // be read differently.
  const auto text = [](std::vector<Json> nodes) { return Json{{"text", {{"nodes", Json(std::move(nodes))}}}}; };
  const auto pics = [](std::vector<Json> list) { return Json{{"pic", {{"pics", Json(std::move(list))}}}}; };
  // Each text node ends in one blank and each picture in a blank and a newline; the paragraph then
  // adds two newlines. Code loses a language- prefix if there is one, and its entities are
  // decoded, so a &lt; b becomes a < b. An unlisted type gives only the closing newlines, and
  // align 1 puts the paragraph between center tags.
  const Row rows[] = {
      {"emoji wins over the link",
       paragraph(1, text({{{"rich",
                            {{"text", "[笑]"}, {"jump_url", "https://a"}, {"emoji", {{"icon_url", "//i0.hdslb.com/e.png"}}}}}}})),
       "<img width=50px height=50px src=https://i0.hdslb.com/e.png>  \n\n"},
      {"links and words",
       paragraph(1, text({{{"rich", {{"text", "链接"}, {"jump_url", "//b23.tv/x"}}}},
                          {{"word", {{"words", "粗"}, {"style", {{"bold", true}}}}}},
                          {{"word", {{"words", "细"}}}}})),
       "[链接](https://b23.tv/x) **粗** 细 \n\n"},
      {"pictures", paragraph(2, pics({{{"url", "u1"}, {"width", 1}}, {{"url", "u2"}}})), "![](u1) \n![](u2) \n\n\n"},
      {"code with prefix", paragraph(7, {{"code", {{"lang", "language-sql"}, {"content", "a &lt; b"}}}}),
       "``` sql\na < b\n```\n\n\n\n"},
      {"code without prefix", paragraph(7, {{"code", {{"lang", "lua"}, {"content", "x"}}}}), "``` lua\nx\n```\n\n\n\n"},
      {"unlisted type", paragraph(5, Json::object()), "\n\n"},
      {"centred", paragraph(5, Json::object(), 1), "<center>\n\n\n\n</center>\n\n"},
  };
  std::int64_t id = 600;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row takes a new id, from 601 up, so no row can be answered from what an earlier one
    // left behind.
    fake.add_opus(++id, detail(11, "0",
                               Json::array({{{"module_title", {{"text", "题"}}}}, content(Json::array({row.paragraph}))})));
    Opus post(id);
    EXPECT_EQ(body_of(run(post.markdown())), "# 题\n\n" + row.text);
  }
  // Without a title module the heading line is still written, with nothing after the #.
  fake.add_opus(700, detail(11, "0", Json::array({{{"module_author", {{"name", "a"}}}}})));
  Opus untitled(700);
  const std::string markdown = run(untitled.markdown());
  EXPECT_EQ(body_of(markdown), "# \n\n");
  // The front matter is the detail itself as YAML. rid_str is quoted so that it stays text rather
  // than becoming a number.
  EXPECT_TRUE(markdown.starts_with("---\nitem:\n  basic:\n    comment_type: 11\n    rid_str: \"0\"\n"));
}

// Two content modules are given and only the last counts, so "old" must not appear. Within it the
// text paragraph is skipped and the pictures keep their order.
TEST_F(OpusTest, PicturesOfTheLastContentModule) {
  const auto pics = [](std::vector<Json> list) { return Json{{"pic", {{"pics", Json(std::move(list))}}}}; };
  fake.add_opus(800, detail(11, "0",
                            Json::array({content(Json::array({paragraph(2, pics({{{"url", "old"}}}))})),
                                         content(Json::array({paragraph(1, {{"text", {{"nodes", Json::array()}}}}),
                                                              paragraph(2, pics({{{"url", "a"}}, {{"url", "b"}}}))}))})));
  Opus post(800);
  EXPECT_EQ(run(post.get_images_raw_info()), Json::parse(R"([{"url":"a"},{"url":"b"}])"));
}

TEST_F(OpusTest, LikesAndFavouritesGoThroughTheDynamic) {
  Opus post(900, logged_in());
  // Withdrawing a like sends a request too, with the opus id used as dynamic_id.
  run(post.set_like(false));
  ASSERT_EQ(sent(D::kLike).size(), 1u);
  EXPECT_EQ(sent(D::kLike).at(0).param("dynamic_id"), "900");
  run(post.set_favorite());
  EXPECT_EQ(sent(D::kFavorite).size(), 1u);
  run(post.get_reaction());
  EXPECT_EQ(sent(D::kReaction).at(0).param("id"), "900");
  EXPECT_EQ(post.turn_to_dynamic().get_dynamic_id(), 900);
}

}  // namespace
}  // namespace mirawen::vidkit::opus_test
