// The reading of the account's texts for a look: in a comment's thread and in a conversation, from
// the newest back to the place asked in the site's order (or the time, where none is known) however
// much others wrote since, and never "nothing there" when a page could not be read.

#include "brain/reply_lookup.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

namespace mirawen::brain {
namespace {

constexpr std::int64_t kAccount = 7;
constexpr std::int64_t kComment = 5001;
constexpr double kMark = 1'760'000'000;

// A thread as the site lists it, oldest first, each reply's id its place (from 1): `older` replies
// of others an hour before the mark, the account's reply when `ours`, then `newer` replies of others
// after it.
struct Thread {
  std::vector<Json> replies;
  std::vector<int> pages_read;
  int unreadable_page = 0;  // this page's read fails

  Thread(int older, bool ours, int newer) {
    for (int i = 0; i < older; ++i) add(100 + i, kComment, kMark - 3600);
    if (ours) add(kAccount, kComment, kMark + 1);
    for (int i = 0; i < newer; ++i) add(300 + i, kComment, kMark + 60);
  }
  void add(std::int64_t mid, std::int64_t parent, double ctime) {
    replies.push_back(Json{{"rpid", static_cast<std::int64_t>(replies.size()) + 1},
                           {"member", {{"mid", mid}}},
                           {"parent", parent},
                           {"ctime", static_cast<std::int64_t>(ctime)}});
  }
  std::function<awaitable<Json>(int)> reader() {
    return [this](int page) -> awaitable<Json> {
      pages_read.push_back(page);
      if (page == unreadable_page) throw std::runtime_error("code=-412");
      Json listed = Json::array();
      const auto first = static_cast<std::size_t>(page - 1) * REPLY_THREAD_PAGE_SIZE;
      for (std::size_t i = first; i < replies.size() && i < first + REPLY_THREAD_PAGE_SIZE; ++i) listed.push_back(replies[i]);
      co_return Json{{"page", {{"count", replies.size()}}}, {"replies", listed}};
    };
  }
};

TEST(ReplyLookup, AReplyIsFoundOnAnyPageAndNotThereOnlyOnceEveryPageBackToTheMarkWasRead) {
  struct Row {
    const char* name;
    int older;
    bool ours;
    int newer;
    ReadBack back;  // the older replies end at the mark
    int unreadable_page;
    std::optional<bool> found;  // nothing: the look throws
    std::vector<int> pages_read;
  };
  const Row rows[] = {
      {"on the first page", 3, true, 2, {3, 0}, 0, true, {1}},
      {"on a middle page, others replied since", 25, true, 20, {25, 0}, 0, true, {1, 3, 2}},
      {"on the last page", 45, true, 0, {45, 0}, 0, true, {1, 3}},
      {"not there: the look ends at the page reaching the mark", 45, false, 30, {45, 0}, 0, false, {1, 4, 3}},
      {"not there, a mark that kept no place: back to its time", 45, false, 30, {0, kMark}, 0, false, {1, 4, 3}},
      {"not there, no mark: every page", 45, false, 30, {}, 0, false, {1, 4, 3, 2}},
      {"a page that cannot be read", 25, true, 20, {25, 0}, 3, std::nullopt, {1, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Thread thread(row.older, row.ours, row.newer);
    thread.unreadable_page = row.unreadable_page;
    std::optional<bool> found;
    try {
      found = !test::run_coroutine(replies_in_thread(thread.reader(), kAccount, kComment, row.back)).empty();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(found, row.found);
    EXPECT_EQ(thread.pages_read, row.pages_read);
  }
}

// However many pages others wrote since the mark, a look reads them all rather than give up.
TEST(ReplyLookup, ALookReadsAsFarBackAsTheMarkHoweverManyPages) {
  Thread thread(1, false, 60 * REPLY_THREAD_PAGE_SIZE);
  EXPECT_TRUE(test::run_coroutine(replies_in_thread(thread.reader(), kAccount, kComment, {1, 0})).empty());
  EXPECT_EQ(thread.pages_read.size(), 61u);
}

// The newest reply of a thread: the last page's, read after the first page gave the count.
TEST(ReplyLookup, TheNewestReplyOfAThreadIsOnItsLastPage) {
  Thread empty(0, false, 0), short_one(3, false, 0), long_one(45, true, 0);
  EXPECT_EQ(test::run_coroutine(newest_in_thread(empty.reader())), 0);
  EXPECT_EQ(test::run_coroutine(newest_in_thread(short_one.reader())), 3);
  EXPECT_EQ(short_one.pages_read, std::vector<int>{1});
  EXPECT_EQ(test::run_coroutine(newest_in_thread(long_one.reader())), 46);
  EXPECT_EQ(long_one.pages_read, (std::vector<int>{1, 3}));
}

// The account's reply to another comment of the thread, or another user's reply to this one, is not it.
TEST(ReplyLookup, OnlyTheAccountsReplyUnderTheCommentCounts) {
  Thread thread(0, false, 0);
  thread.add(kAccount, kComment + 1, kMark + 1);
  thread.add(kAccount + 1, kComment, kMark + 1);
  thread.replies.push_back(Json{{"mid", std::to_string(kAccount)}, {"parent", std::to_string(kComment)}, {"ctime", 0}});
  const std::vector<Json> found = test::run_coroutine(replies_in_thread(thread.reader(), kAccount, kComment, {}));
  EXPECT_EQ(found, std::vector<Json>{thread.replies.back()});
}

// A conversation as the site lists it, newest first in pages of 30: `older` messages an hour
// before the mark, the account's message when `ours`, then `newer` ones after it.
struct Conversation {
  std::vector<Json> messages;  // oldest first
  std::vector<std::optional<std::int64_t>> ends_asked;
  bool numbered = true;        // the messages carry their sequence numbers
  bool unreadable_back = false;

  Conversation(int older, bool ours, int newer) {
    for (int i = 0; i < older; ++i) add("早些的话", kMark - 3600);
    if (ours) add("我们的回复", kMark + 1);
    for (int i = 0; i < newer; ++i) add("后来的话", kMark + 60);
  }
  void add(const char* text, double at) {
    messages.push_back(Json{{"msg_seqno", 1000 + static_cast<std::int64_t>(messages.size())},
                            {"timestamp", static_cast<std::int64_t>(at)},
                            {"text", text}});
  }
  std::function<awaitable<Json>(std::optional<std::int64_t>)> reader() {
    return [this](std::optional<std::int64_t> end) -> awaitable<Json> {
      ends_asked.push_back(end);
      if (end && unreadable_back) throw std::runtime_error("curl: (28) timed out");
      std::size_t stop = messages.size();
      if (end) stop = static_cast<std::size_t>(*end - 1000);
      Json listed = Json::array();
      for (std::size_t i = stop; i-- > 0 && listed.size() < 30;) {
        Json m = messages[i];
        if (!numbered) m.erase("msg_seqno");
        listed.push_back(m);
      }
      co_return Json{{"messages", listed}, {"has_more", stop > listed.size() ? 1 : 0}};
    };
  }
};

TEST(ReplyLookup, AMessageIsFoundPagesBackAndNotThereOnlyWhenTheConversationWasReadBackToTheMark) {
  struct Row {
    const char* name;
    int older;
    bool ours;
    int newer;
    ReadBack back;  // the older messages end at the mark
    bool numbered;
    bool unreadable_back;
    std::optional<bool> found;
    std::size_t reads;
  };
  const Row rows[] = {
      {"among the newest", 5, true, 3, {1004, 0}, true, false, true, 1},
      {"more than a page of messages since", 5, true, 45, {1004, 0}, true, false, true, 2},
      {"not there: ends at the page reaching the mark", 70, false, 45, {1069, 0}, true, false, false, 2},
      {"not there, a mark that kept no place: back to its time", 70, false, 45, {0, kMark}, true, false, false, 2},
      {"not there: the conversation has no more", 0, false, 45, {}, true, false, false, 2},
      {"the next page cannot be read", 5, true, 45, {1004, 0}, true, true, std::nullopt, 2},
      {"no way back to the next page", 5, true, 45, {1004, 0}, false, false, std::nullopt, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation conversation(row.older, row.ours, row.newer);
    conversation.numbered = row.numbered;
    conversation.unreadable_back = row.unreadable_back;
    std::optional<bool> found;
    try {
      found = !test::run_coroutine(messages_in_conversation(
                                       conversation.reader(),
                                       [](const Json& m) { return m.value("text", "") == "我们的回复"; }, row.back))
                   .empty();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(found, row.found);
    EXPECT_EQ(conversation.ends_asked.size(), row.reads);
  }
  Conversation empty(0, false, 0), long_one(70, false, 45);
  EXPECT_EQ(test::run_coroutine(newest_in_conversation(empty.reader())), 0);
  EXPECT_EQ(test::run_coroutine(newest_in_conversation(long_one.reader())), 1114);
}

}  // namespace
}  // namespace mirawen::brain
