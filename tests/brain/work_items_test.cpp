// The work-item record's sending state: a reply whose request may have left is never given back as
// new, and its taker settles it by what the site shows.

#include "brain/work_items.hpp"

#include "core/user_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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

}  // namespace
}  // namespace mirawen::brain
