/*
 * Plays the site's side of the outbox for tests. Each write takes the next scripted outcome off a
 * queue and becomes either an answer or the exception for that failure, while looks return
 * whatever the test put in `seen`. The helpers run the outbox's coroutines to their end through
 * run_coroutine and leave their results in the record under the Data folder. The clock override
 * shifts the time that record goes by.
 */
#include "support/outbox_fakes.hpp"

#include "core/user_data.hpp"
#include "support/run_coroutine.hpp"
#include "utils/store_kit.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <variant>

namespace mirawen::test {
namespace {

// These are libcurl's result codes for the three failures.
constexpr int kCouldNotConnect = 7;
constexpr int kTimedOut = 28;
constexpr int kEmptyReply = 52;

}  // namespace

awaitable<brain::PreparedWrite> ScriptedOutboxSite::prepare(brain::Destination to) {
  if (prepare_fails) throw vidkit::NetworkException(502, "Bad Gateway");
  co_return brain::PreparedWrite{std::holds_alternative<brain::ToVideo>(to) ? Json{{"cid", 1}} : Json(), newest};
}

awaitable<Json> ScriptedOutboxSite::write(brain::Destination, Json, std::string text) {
  // Counted before the script is read, so writes that fail or were not scripted count as begun
  // too.
  ++began;
  if (writes.empty()) throw vidkit::HttpError(kCouldNotConnect, "Couldn't connect to server");
  const Write next = writes.front();
  // Taken off before the outcome is played, so one that throws is used up as well and a retry
  // meets the next.
  writes.pop_front();
  switch (next) {
    // The id is the count after storing. A text stored by kLostAfter takes a number too: accepted,
    // lost after, accepted gives the ids "1" and "3".
    case Write::kAccepted: stored.push_back(text); co_return Json{{"msg_key", std::to_string(stored.size())}};
    case Write::kRefused:
      throw vidkit::ResponseCodeException(21024, "内容不合规", Json{{"code", 21024}, {"message", "内容不合规"}});
    case Write::kGone:
      throw vidkit::ResponseCodeException(12006, "没有该评论", Json{{"code", 12006}, {"message", "没有该评论"}});
    case Write::kNeverLeft: throw vidkit::HttpError(kCouldNotConnect, "Couldn't connect to server");
    case Write::kLostAfter: stored.push_back(text); throw vidkit::HttpError(kEmptyReply, "Empty reply from server");
    case Write::kLostBefore: throw vidkit::HttpError(kTimedOut, "Operation timed out");
  }
  throw std::logic_error("unscripted write");
}

std::string ScriptedOutboxSite::text_id(const brain::Destination&, const Json& answer) const {
  return answer.value("msg_key", std::string());
}

bool ScriptedOutboxSite::can_look(const brain::Destination& to) const {
  return !std::holds_alternative<brain::ToVideo>(to);
}

awaitable<std::vector<brain::SeenText>> ScriptedOutboxSite::ours(brain::Destination, brain::ReadBack) {
  // Checked first, so a refused look does not use up one of `looks_fail`.
  if (look_refused) throw vidkit::ResponseCodeException(12006, "没有该评论", Json{{"code", 12006}, {"message", "没有该评论"}});
  if (looks_fail > 0) {
    --looks_fail;
    throw vidkit::HttpError(kTimedOut, "Operation timed out");
  }
  // Stored texts are not copied into `seen`; a test that wants a look to find one puts it there.
  co_return seen;
}

ScriptedOutbox::ScriptedOutbox()
    : site(std::make_shared<ScriptedOutboxSite>()),
      items(std::make_unique<brain::WorkItems>(core::DATA_DIR())),
      outbox(std::make_unique<brain::Outbox>(*items, site)) {}

brain::Held hold(ScriptedOutbox& box, const std::string& key, const std::string& channel,
                 brain::WorkItems::ClaimOptions options) {
  brain::Taken taken = run_coroutine(box.outbox->take(key, channel, std::move(options)));
  if (!taken.held) throw std::runtime_error("the item " + key + " could not be claimed");
  return std::move(*taken.held);
}

void leave_sending(const std::string& key, const brain::Destination& to, const std::string& text,
                   brain::WorkItems::ClaimOptions options, std::int64_t newest) {
  ScriptedOutbox box;
  box.site->newest = newest;
  box.site->writes = {ScriptedOutboxSite::Write::kLostBefore};
  box.site->looks_fail = 1;
  brain::Held held = hold(box, key, "test", std::move(options));
  const brain::PostOutcome left = run_coroutine(box.outbox->post(held, to, text));
  // A failed ASSERT returns from this function only; the calling test runs on.
  ASSERT_TRUE(left.unknown()) << "the text of " << key << " was not left sending";
}

RecordClock::RecordClock() {
  // The lambda shares the counter with this object, so a later step forward takes effect without
  // setting the clock again.
  utils::detail::set_now_for_tests([ahead = ahead_] { return std::chrono::system_clock::now() + *ahead; });
}

RecordClock::~RecordClock() { utils::detail::set_now_for_tests(nullptr); }

void RecordClock::past_the_settle_window() {
  // As a process other than the one that marked them counts it.
  *ahead_ += std::chrono::seconds(
      static_cast<int>(brain::Outbox::kSettleWindowSeconds + 2 * brain::Outbox::kClockMarginSeconds) + 1);
}

}  // namespace mirawen::test
