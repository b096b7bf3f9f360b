/*
 * Deals with texts whose sending was never confirmed, through the outbox over the work records in
 * the data folder. One function asks the site what became of them and logs the result; the other
 * only reads the records and puts the remainder into words. An outbox built with a null site
 * serves for that reading, so counting and naming need no login.
 */
#include "brain/left_sending.hpp"

#include "api/auth.hpp"
#include "brain/outbox.hpp"
#include "core/user_data.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <variant>

namespace mirawen::brain {
namespace {

// Texts a stop names one by one; the rest are counted.
constexpr std::size_t kNamedTexts = 5;
constexpr std::size_t kShownCodePoints = 20;

// A text with no recorded target gets the general word; a target that is neither a talker nor a
// thread is named as a bullet comment.
std::string kind_of(const Outbox::Left& left) {
  if (!left.to) return "内容";
  if (std::holds_alternative<ToTalker>(*left.to)) return "私信";
  if (std::holds_alternative<ToThread>(*left.to)) return "评论回复";
  return "弹幕";
}

}  // namespace

awaitable<void> settle_left_sending(std::string who) {
  std::string failure;
  std::size_t settled = 0;
  try {
    WorkItems items(core::DATA_DIR());
    const std::optional<Json> cookies = api::load_cookie_file();
    const vidkit::Credential credential = vidkit::Credential::from_cookies(cookies ? *cookies : Json::object());
    if (!credential.has_sessdata()) {
      const std::size_t left = Outbox(items, nullptr).left_sending().size();
      if (left > 0) failure = "未登录B站，" + std::to_string(left) + " 条发送暂时无法在站上确认";
    } else {
      Outbox outbox(items, site_outbox(credential));
      settled = (co_await outbox.settle_left()).size();
    }
  } catch (const std::exception& e) {
    // A cancellation has to reach the caller; other failures become a warning.
    if (utils::is_cancellation(e)) throw;
    failure = utils::failure_words(e);
  }
  if (!failure.empty()) {
    utils::log(who + "：未能在站上确认之前留下的发送，稍后再确认: " + failure, "WARN");
  } else if (settled > 0) {
    utils::log(who + "：已在站上确认之前留下的 " + std::to_string(settled) + " 条发送", "INFO");
  }
}

std::string left_sending_words() {
  WorkItems items(core::DATA_DIR());
  const std::vector<Outbox::Left> left = Outbox(items, nullptr).left_sending();
  if (left.empty()) return "";
  std::vector<std::string> named;
  for (std::size_t i = 0; i < left.size() && i < kNamedTexts; ++i) {
    const std::string& text = left[i].text;
    // Length and cut both count code points, so a multi-byte character is not split.
    const bool cut = utils::cp_len(text) > kShownCodePoints;
    named.push_back(kind_of(left[i]) + "「" + utils::cp_cut(text, kShownCodePoints) + (cut ? "…" : "") + "」");
  }
  std::string words = utils::join(named, "、");
  // The number is the total, not the remainder: of seven texts, five are named and the line ends
  // with 7.
  if (left.size() > kNamedTexts) words += " 等 " + std::to_string(left.size()) + " 条";
  return words + " 仍在确认是否已发出，下次启动时在站上确认";
}

}  // namespace mirawen::brain
