/*
 * Looks up a video tag by id or name and remembers whichever of the two was missing. The
 * similar-tag and subscription requests need an id, so they go through `get_tag_id`, which sends
 * the information request first when only a name is known.
 */
#include "vidkit/video_tag.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::video_tag {

Tag::Tag(std::optional<std::int64_t> tag_id, std::optional<std::string> tag_name, Credential credential_)
    : credential(std::move(credential_)), tag_id_(tag_id), tag_name_(std::move(tag_name)) {}

awaitable<Json> Tag::get_tag_info() {
  // An id of 0 counts as missing, so the name is used and the id in the reply then replaces the 0.
  const bool by_id = tag_id_ && *tag_id_ != 0;
  if (!by_id && !tag_name_) throw ArgsException("初始化时 tag_id 和 tag_name 至少要提供一个。");
  Json info = co_await call_entry("video_tag", "info.tag_info",
                                  by_id ? Json{{"tag_id", *tag_id_}} : Json{{"tag_name", *tag_name_}}, nullptr);
  if (!by_id) tag_id_ = info.at("tag_id").get<std::int64_t>();
  if (!tag_name_) tag_name_ = info.at("tag_name").get<std::string>();
  co_return info;
}

awaitable<std::int64_t> Tag::get_tag_id() {
  if (!tag_id_ || *tag_id_ == 0) co_await get_tag_info();
  co_return *tag_id_;
}

awaitable<std::string> Tag::get_tag_name() {
  if (!tag_name_) co_await get_tag_info();
  co_return *tag_name_;
}

awaitable<Json> Tag::get_similar_tags() {
  const std::int64_t id = co_await get_tag_id();
  co_return co_await call_entry("video_tag", "info.get_similar", {{"tag_id", id}}, nullptr);
}

// Shared by subscribing and unsubscribing, which differ only in `entry`. Credentials are checked
// first, before any request is sent to find the id.
awaitable<Json> Tag::subscription(std::string entry) {
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  const std::int64_t id = co_await get_tag_id();
  co_return co_await call_entry("video", entry, nullptr, {{"tag_id", id}}, credential);
}

awaitable<Json> Tag::subscribe_tag() { co_return co_await subscription("operate.subscribe_tag"); }
awaitable<Json> Tag::unsubscribe_tag() { co_return co_await subscription("operate.unsubscribe_tag"); }

}  // namespace mirawen::vidkit::video_tag
