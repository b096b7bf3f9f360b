#pragma once
// A handle on one of the site's video tags: look-up by id or name, similar tags, subscription.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mirawen::vidkit::video_tag {

class Tag {
 public:
  // Whichever of id and name is missing is filled by the first information request.
  explicit Tag(std::optional<std::int64_t> tag_id = std::nullopt, std::optional<std::string> tag_name = std::nullopt,
               Credential credential = {});

  // Asks by id when one is known, else by name; neither: ArgsException. Sent without cookies.
  awaitable<Json> get_tag_info();
  awaitable<std::int64_t> get_tag_id();
  awaitable<std::string> get_tag_name();
  awaitable<Json> get_similar_tags();
  // Need SESSDATA and bili_jct.
  awaitable<Json> subscribe_tag();
  awaitable<Json> unsubscribe_tag();

  Credential credential;

 private:
  awaitable<Json> subscription(std::string entry);

  std::optional<std::int64_t> tag_id_;
  std::optional<std::string> tag_name_;
};

}  // namespace mirawen::vidkit::video_tag
