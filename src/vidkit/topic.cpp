#include "vidkit/topic.hpp"

#include "vidkit/user.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::topic {

awaitable<Json> Topic::get_info() {
  co_return co_await call_entry("topic", "info.info", {{"topic_id", topic_id_}}, nullptr, credential_);
}

awaitable<Json> Topic::get_cards(int ps, std::optional<std::string> offset, TopicCardsSortBy sort_by) {
  Json params = {
      {"topic_id", topic_id_}, {"page_size", ps}, {"sort_by", static_cast<int>(sort_by)}, {"source", "Web"}};
  if (offset && !offset->empty()) params["offset"] = *offset;
  co_return co_await call_entry("topic", "info.cards", std::move(params), nullptr, credential_);
}

awaitable<Json> Topic::like(bool status) {
  const Json self = co_await user::get_self_info(credential_);
  co_return co_await call_entry("topic", "operate.like", nullptr,
                                {{"topic_id", topic_id_},
                                 {"action", status ? "like" : "cancel_like"},
                                 {"business", "topic"},
                                 {"up_mid", self.at("mid")}},
                                credential_);
}

awaitable<Json> Topic::set_favorite(bool status) {
  co_return co_await call_entry("topic", status ? "operate.add_favorite" : "operate.cancel_favorite", nullptr,
                                {{"topic_id", topic_id_}}, credential_);
}

awaitable<Json> get_hot_topics(int numbers) {
  co_return co_await call_entry("topic", "info.dynamic_page_topics", {{"page_size", numbers}}, nullptr);
}

awaitable<Json> search_topic(std::string keyword, int ps, int pn) {
  co_return co_await call_entry("topic", "info.search", {{"keywords", keyword}, {"page_size", ps}, {"page_num", pn}},
                                nullptr);
}

}  // namespace mirawen::vidkit::topic
