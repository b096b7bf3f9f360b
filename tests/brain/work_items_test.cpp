// The work-item record's sending state: a reply whose request may have left is never given back as
// new, and its taker settles it by what the site shows.

#include "brain/work_items.hpp"

#include "core/user_data.hpp"
#include "vidkit/exceptions.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace mirawen::brain {
namespace {

std::string item_key() { return WorkItems::comment_key(Json(4401)); }

// The item claimed by a holder of this process, its reply marked sending, and the claim given back
// as a stopped channel gives it back.
void stop_while_sending(int attempts_before) {
  const std::string key = item_key();
  WorkItems channel(core::DATA_DIR());
  WorkItems::ClaimOptions options;
  options.earlier.attempts = attempts_before;
  ASSERT_EQ(channel.claim(key, "comment_scan", options).result, ClaimResult::kClaimed);
  ASSERT_TRUE(channel.sending(key, "这期讲的是矩阵乘法"));
  channel.release(key);
}

TEST(WorkItemsTest, AReplyStoppedWhileSendingIsSettledByWhatTheSiteShowsBeforeAnythingIsSentAgain) {
  struct Row {
    const char* name;
    int attempts_before;
    std::optional<bool> on_site;
    LeftReply left;
    ItemState after;
    int attempts_after;
  };
  const Row rows[] = {
      {"the reply is on the site", 0, true, LeftReply::kAnswered, ItemState::kAnswered, 0},
      {"it is not", 0, false, LeftReply::kResend, ItemState::kClaimed, 1},
      {"it is not, and that was the last try", 2, false, LeftReply::kGivenUp, ItemState::kGivenUp, 3},
      {"the site could not be read", 0, std::nullopt, LeftReply::kUnknown, ItemState::kSending, 0},
  };
  const std::string key = item_key();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(core::DATA_DIR() / WORK_ITEMS_FILE_NAME);
    stop_while_sending(row.attempts_before);
    EXPECT_EQ(WorkItems(core::DATA_DIR()).look(key).state, ItemState::kSending);

    WorkItems taker(core::DATA_DIR());
    const Claim claim = taker.claim(key, "at_notification");
    ASSERT_EQ(claim.result, ClaimResult::kClaimed);
    EXPECT_EQ(claim.item.state, ItemState::kSending);
    EXPECT_EQ(claim.item.sending_text, "这期讲的是矩阵乘法");
    {
      HeldItems held(taker, key);
      EXPECT_EQ(held.settle_sending(row.on_site), row.left);
      EXPECT_EQ(taker.look(key).state, row.after);
      EXPECT_EQ(taker.look(key).attempts, row.attempts_after);
    }
    // What is left open after the taker is done: sending stays sending, a reply to send again fails.
    const ItemView left = WorkItems(core::DATA_DIR()).look(key);
    EXPECT_EQ(left.state, row.after == ItemState::kClaimed ? ItemState::kFailed : row.after);
  }
}

// Only the site's own refusal ends a try as failed; whatever else stopped a post leaves the reply's
// fate to a look at the site.
TEST(WorkItemsTest, OnlyAnAnswerCarryingTheSitesCodeRefusesAReply) {
  struct Row {
    const char* name;
    std::shared_ptr<std::exception> error;
    bool refused;
  };
  const Json rate_limit = Json::parse(R"({"code": -799, "message": "请求过于频繁，请稍后再试"})");
  const Json gone = Json::parse(R"({"code": 12006, "message": "没有该评论"})");
  const Json without_code = Json::parse(R"({"message": "0", "data": null})");
  const Row rows[] = {
      {"the rate limit", std::make_shared<vidkit::ResponseCodeException>(-799, "请求过于频繁", rate_limit), true},
      {"a gone comment", std::make_shared<vidkit::ResponseCodeException>(12006, "没有该评论", gone), true},
      {"an answer without a code", std::make_shared<vidkit::ResponseCodeException>(-1, "API 返回数据未含 code 字段", without_code),
       false},
      {"a refusal without the answer", std::make_shared<vidkit::ResponseCodeException>(-799, "请求过于频繁"), false},
      {"a server error", std::make_shared<vidkit::NetworkException>(502, "Bad Gateway"), false},
      {"a time-out", std::make_shared<std::runtime_error>("curl: (28) Operation timed out after 20000 milliseconds"), false},
      {"a closed connection", std::make_shared<std::runtime_error>("curl: (52) Empty reply from server"), false},
  };
  for (const auto& row : rows) EXPECT_EQ(vidkit::site_refused(*row.error), row.refused) << row.name;

  struct Answer {
    const char* name;
    const char* body;
    bool refused;
  };
  const Answer answers[] = {
      {"accepted", R"({"code": 0, "data": {"rpid": 1}})", false},
      {"refused", R"({"code": 12025, "message": "评论内容包含敏感信息"})", true},
      {"no code", R"({"data": {}})", false},
      {"not an object", R"([1, 2])", false},
  };
  for (const auto& answer : answers) {
    EXPECT_EQ(vidkit::site_refused(Json::parse(answer.body)), answer.refused) << answer.name;
  }
}

}  // namespace
}  // namespace mirawen::brain
