/*
 * Checks the vote operations against a fake site that records each request. One table runs the
 * successful calls and compares method, path, query and body; another runs calls that must be
 * refused and expects that nothing was sent. The recorded requests pile up within a test, so each
 * row clears them before its call.
 */
#include "vidkit/vote.hpp"

#include "vidkit/utils/picture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_vote.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <optional>

namespace mirawen::vidkit::vote {
namespace {

using test::FakeVotePaths;
using test::FormFields;

class VoteTest : public testing::Test {
 protected:
  void SetUp() override { test::install_vote_routes(site, {{11, "周末去哪"}}); }

  // Two text options, built the way callers edit a list.
  static VoteChoices two_options() {
    VoteChoices choices;
    // After 删掉我 is removed, 看展 has to move from index 2 to index 1; the create row below relies on
    // that in its "info[options][1][desc]" field.
    choices.add_choice("爬山").add_choice("删掉我").add_choice("看展");
    choices.remove_choice(1);
    return choices;
  }

  // The bili_jct value comes back as both csrf fields in the expected bodies.
  const Credential account{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  // Declared after site because its initialiser calls into it; swapping the two would use site
  // before it is built.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(VoteTest, EveryOperationSendsItsEntryAndFields) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    FormFields query;  // members that must be in the query
    FormFields form;   // the whole body, in order
  };
  Vote vote(11, account);
  // Filled by the create row when the loop runs it and checked after the loop, so it has to
  // outlive the table.
  std::optional<Vote> created;
  Picture cat;
  cat.url = "https://i0.hdslb.com/cat.png";
  VoteChoices pictures;
  // Covers the ways to give a picture: a Picture object, none and a plain address. The option
  // without one must send no img_url field at all, hence the gap at index 1 in the expected form.
  pictures.add_choice("猫", cat).add_choice("狗").add_choice("鱼", "https://i0.hdslb.com/fish.png");
  // The calls are stored here and run later in the loop; they capture by reference, so the objects
  // above must stay alive until then.
  const Row rows[] = {
      {"get_info", [&] { EXPECT_EQ(test::run_coroutine(vote.get_info())["info"]["title"], "周末去哪"); }, "GET",
       FakeVotePaths::kInfo, {{"vote_id", "11"}}, {}},
      {"create_vote: no description, no picture field",
       [&] { created = test::run_handle(create_vote("去哪", VoteType::TEXT, 2, 259200, two_options(), account)); },
       "POST", FakeVotePaths::kCreate, {},
       {{"info[title]", "去哪"}, {"info[type]", "0"}, {"info[choice_cnt]", "2"}, {"info[duration]", "259200"},
        {"info[options][0][desc]", "爬山"}, {"info[options][1][desc]", "看展"}, {"csrf", "jct"},
        {"csrf_token", "jct"}}},
      {"update_vote: description, vote id and one picture",
       [&] {
         test::run_coroutine(vote.update_vote("猫狗", VoteType::IMAGE, 1, 604800, pictures, std::string("选一个")));
       },
       "POST", FakeVotePaths::kUpdate, {},
       {{"info[title]", "猫狗"}, {"info[desc]", "选一个"}, {"info[type]", "1"}, {"info[choice_cnt]", "1"},
        {"info[duration]", "604800"}, {"info[vote_id]", "11"}, {"info[options][0][desc]", "猫"},
        {"info[options][0][img_url]", "https://i0.hdslb.com/cat.png"}, {"info[options][1][desc]", "狗"},
        {"info[options][2][desc]", "鱼"}, {"info[options][2][img_url]", "https://i0.hdslb.com/fish.png"},
        {"csrf", "jct"}, {"csrf_token", "jct"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    row.call();
    const auto sent = site.requests_to(row.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    // The query may hold more than the row lists, whereas the body below has to match in full and
    // in order. A GET row therefore also proves that its body is empty.
    for (const auto& [k, v] : row.query) EXPECT_EQ(sent[0].param(k), v) << k;
    EXPECT_EQ(test::form_fields(sent[0]), row.form);
  }
  ASSERT_TRUE(created);
  // The test never passes 9001, so the id must come from the site's answer. The new handle also
  // has to carry on the account it was created with.
  EXPECT_EQ(created->get_vote_id(), 9001);
  EXPECT_EQ(created->credential().sessdata, "sess");
}

TEST_F(VoteTest, InformationIsReadWithoutTheAccountAndItsTitleIsKept) {
  Vote vote(11, account);
  EXPECT_EQ(test::run_coroutine(vote.get_title()), "周末去哪");
  // The second call is answered from the kept title, so the site sees one request.
  EXPECT_EQ(test::run_coroutine(vote.get_title()), "周末去哪");
  const auto sent = site.requests_to(FakeVotePaths::kInfo);
  ASSERT_EQ(sent.size(), 1u);
  // The cookie is there but empty, although the vote holds an account with "sess".
  EXPECT_EQ(sent[0].cookies.at("SESSDATA"), "");
}

TEST_F(VoteTest, RefusalsComeBeforeAnyRequest) {
  // two_options() holds two choices, so a choice_cnt of 3 is the smallest that must be refused.
  const std::string too_many = "invalid_argument: choice_cnt 大于 choices 选项数";
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string refusal;
  };
  const Row rows[] = {
      {"update without SESSDATA",
       [] {
         Vote vote(11, Credential({.bili_jct = "jct"}));
         test::run_coroutine(vote.update_vote("t", VoteType::TEXT, 1, 1, two_options()));
       },
       "no sessdata"},
      {"update: one more than the options",
       [&] {
         Vote vote(11, account);
         test::run_coroutine(vote.update_vote("t", VoteType::TEXT, 3, 1, two_options()));
       },
       too_many},
      {"create: one more than the options",
       [&] { test::run_handle(create_vote("t", VoteType::TEXT, 3, 1, two_options(), account)); }, too_many},
      {"create: the entry needs the account",
       [] { test::run_handle(create_vote("t", VoteType::TEXT, 1, 1, two_options(), Credential())); },
       "no sessdata"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    EXPECT_EQ(test::refusal_of(row.call), row.refusal);
    // Looks at all requests to the site, not just those to the vote paths.
    EXPECT_TRUE(site.requests().empty());
  }

  VoteChoices choices = two_options();
  // Two options leave 0 and 1 as valid indexes, so 2 is the first beyond the end. The refused
  // removal must leave the list as it was, which the next line checks.
  EXPECT_THROW(choices.remove_choice(2), std::out_of_range);
  EXPECT_EQ(choices.get_choices()["info[options][1][desc]"], "看展");
}

}  // namespace
}  // namespace mirawen::vidkit::vote
