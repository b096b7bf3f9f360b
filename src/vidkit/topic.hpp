#pragma once
// Topics of the dynamics page: hot topics, topic search, and a topic's card, its posts, like and
// favourite.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mirawen::vidkit::topic {

// The order of the posts under a topic.
enum class TopicCardsSortBy { NEW = 3, HOT = 2, RECOMMEND = 1 };

class Topic {
 public:
  explicit Topic(std::int64_t topic_id, Credential credential = {})
      : topic_id_(topic_id), credential_(std::move(credential)) {}

  std::int64_t get_topic_id() const { return topic_id_; }
  const Credential& credential() const { return credential_; }

  awaitable<Json> get_info();
  // One page of posts; the reply's offset text leads to the next page. An empty `offset` is left out.
  awaitable<Json> get_cards(int ps = 100, std::optional<std::string> offset = std::nullopt,
                            TopicCardsSortBy sort_by = TopicCardsSortBy::HOT);
  // Likes (or with `status` false unlikes) as the own account, whose id is asked first (SESSDATA).
  awaitable<Json> like(bool status = true);
  // Adds the topic to (or with `status` false removes it from) the favourites.
  awaitable<Json> set_favorite(bool status = true);

 private:
  std::int64_t topic_id_;
  Credential credential_;
};

awaitable<Json> get_hot_topics(int numbers = 33);
awaitable<Json> search_topic(std::string keyword, int ps = 20, int pn = 1);

}  // namespace mirawen::vidkit::topic
