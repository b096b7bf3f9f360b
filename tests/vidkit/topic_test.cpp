/*
 * Runs topic and emoji operations against a fake site and checks what reaches it: method, path,
 * query and form body. The fixture supplies an account, the site with its routes, and the mapping
 * of host names to it. Both tests are tables of deferred calls: the loop clears the recorded
 * requests, runs one call and looks up what arrived at that row's path. The second table expects a
 * refusal with nothing sent.
 */
#include "vidkit/emoji.hpp"
#include "vidkit/topic.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_topic.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <map>

namespace mirawen::vidkit {
namespace {

using test::FakeTopicPaths;
using test::FormFields;
using Query = std::multimap<std::string, std::string>;

class TopicEmojiTest : public testing::Test {
 protected:
  void SetUp() override { test::install_topic_routes(site); }

  // The bili_jct value comes back as csrf and csrf_token in the form of each POST below.
  const Credential account{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  // Must stay after site: members are built in declaration order and this initialiser uses it. On
  // teardown the mapping is then undone before the site goes.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(TopicEmojiTest, EveryOperationSendsItsEntryAndFields) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    Query query;      // the whole query
    // Unlike the query, a multimap sorted by key, the body is compared in the order it was sent.
    FormFields form;  // the whole body, in order
  };
  // The task is moved because an awaitable cannot be copied. Its request goes out once
  // run_coroutine drives it, not when the operation is called.
  auto run = [](awaitable<Json> task) { test::run_coroutine(std::move(task)); };
  // Declared before the rows, whose lambdas hold it by reference.
  topic::Topic topic(5566, account);
  // An empty offset sends the same query as no offset at all. The like rows expect up_mid 7 though
  // the call passes no such value; it has to come from the account.
  const Row rows[] = {
      {"hot topics", [&] { run(topic::get_hot_topics()); }, "GET", FakeTopicPaths::kHot, {{"page_size", "33"}}, {}},
      {"topic search", [&] { run(topic::search_topic("原神", 10, 2)); }, "GET", FakeTopicPaths::kSearch,
       {{"keywords", "原神"}, {"page_size", "10"}, {"page_num", "2"}}, {}},
      {"topic card", [&] { run(topic.get_info()); }, "GET", FakeTopicPaths::kInfo, {{"topic_id", "5566"}}, {}},
      {"posts without offset", [&] { run(topic.get_cards()); }, "GET", FakeTopicPaths::kCards,
       {{"topic_id", "5566"}, {"page_size", "100"}, {"sort_by", "2"}, {"source", "Web"}}, {}},
      {"posts with an empty offset", [&] { run(topic.get_cards(20, std::string())); }, "GET",
       FakeTopicPaths::kCards, {{"topic_id", "5566"}, {"page_size", "20"}, {"sort_by", "2"}, {"source", "Web"}}, {}},
      {"newest posts after an offset",
       [&] { run(topic.get_cards(20, std::string("1700000000"), topic::TopicCardsSortBy::NEW)); }, "GET",
       FakeTopicPaths::kCards,
       {{"topic_id", "5566"}, {"page_size", "20"}, {"sort_by", "3"}, {"source", "Web"}, {"offset", "1700000000"}},
       {}},
      {"like as the own account", [&] { run(topic.like()); }, "POST", FakeTopicPaths::kLike, {},
       {{"topic_id", "5566"}, {"action", "like"}, {"business", "topic"}, {"up_mid", "7"}, {"csrf", "jct"},
        {"csrf_token", "jct"}}},
      {"cancel like", [&] { run(topic.like(false)); }, "POST", FakeTopicPaths::kLike, {},
       {{"topic_id", "5566"}, {"action", "cancel_like"}, {"business", "topic"}, {"up_mid", "7"}, {"csrf", "jct"},
        {"csrf_token", "jct"}}},
      {"favourite", [&] { run(topic.set_favorite()); }, "POST", FakeTopicPaths::kFavAdd, {},
       {{"topic_id", "5566"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"unfavourite: the cancel entry", [&] { run(topic.set_favorite(false)); }, "POST", FakeTopicPaths::kFavCancel,
       {}, {{"topic_id", "5566"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"emoji list", [&] { run(emoji::get_emoji_list("dynamic")); }, "GET", FakeTopicPaths::kEmojiList,
       {{"business", "dynamic"}}, {}},
      {"emoji detail of one id", [&] { run(emoji::get_emoji_detail(7)); }, "GET", FakeTopicPaths::kEmojiDetail,
       {{"ids", "7"}, {"business", "reply"}}, {}},
      {"emoji detail of ids joined", [&] { run(emoji::get_emoji_detail(std::vector<std::int64_t>{1, 2, 3})); },
       "GET", FakeTopicPaths::kEmojiDetail, {{"ids", "1,2,3"}, {"business", "reply"}}, {}},
      {"all emoji", [&] { run(emoji::get_all_emoji("reply", account)); }, "GET", FakeTopicPaths::kEmojiAll,
       {{"business", "reply"}}, {}},
      {"add a package", [&] { run(emoji::add_emoji(12, account)); }, "POST", FakeTopicPaths::kEmojiAdd, {},
       {{"package_id", "12"}, {"business", "reply"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Like and cancel like share a path, so without clearing the second would find two requests
    // and fail the count.
    site.clear_requests();
    row.call();
    const auto sent = site.requests_to(row.path);
    // Counts requests to this path alone, so a preparatory request to another path does not
    // disturb it. It is an ASSERT because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    // Whole maps are compared, so an extra or missing parameter fails as well.
    EXPECT_EQ(test::url_query(sent[0]), row.query);
    EXPECT_EQ(test::form_fields(sent[0]), row.form);
  }
}

// Each row names the path its operation would contact first. For like that is the account's own
// information, not the like entry.
TEST_F(TopicEmojiTest, AccountOperationsRefuseBeforeTheirRequest) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* path;
  };
  // Built without an account, unlike the topic in the test above.
  topic::Topic anonymous(5566);
  const Row rows[] = {
      {"all emoji without account", [] { test::run_coroutine(emoji::get_all_emoji()); }, FakeTopicPaths::kEmojiAll},
      {"add without account", [] { test::run_coroutine(emoji::add_emoji(12)); }, FakeTopicPaths::kEmojiAdd},
      {"like without account: the own information is not asked either",
       [&] { test::run_coroutine(anonymous.like()); }, FakeTopicPaths::kSelf},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    // The text shows that the missing sessdata stopped the call, not an error from the site.
    EXPECT_EQ(test::refusal_of(row.call), "no sessdata");
    EXPECT_TRUE(site.requests_to(row.path).empty());
    // Checked in addition because the like row's path is the lookup, and the like itself must not
    // go out either.
    EXPECT_TRUE(site.requests_to(FakeTopicPaths::kLike).empty());
  }
}

}  // namespace
}  // namespace mirawen::vidkit
