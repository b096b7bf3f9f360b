#include "vidkit/channel_series.hpp"

#include "vidkit/user.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace mirawen::vidkit::channel_series {
namespace {

constexpr int kDeletePageSize = 20;

struct MetaCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Json>> entries;
};

MetaCache& meta_cache() {
  static MetaCache cache;
  return cache;
}

std::string cache_key(ChannelSeriesType type, std::int64_t id) {
  return std::to_string(static_cast<int>(type)) + "-" + std::to_string(id);
}

awaitable<std::int64_t> own_mid(const Credential& credential) {
  const Json info = co_await user::get_self_info(credential);
  co_return info.at("mid").get<std::int64_t>();
}

Json joined(const std::vector<std::int64_t>& aids) { return join(",", Json(aids)); }

}  // namespace

std::string_view value(ChannelOrder order) { return order == ChannelOrder::CHANGE ? "true" : "false"; }

void cache_channel_meta(ChannelSeriesType type, std::int64_t id, Json meta) {
  auto entry = std::make_shared<const Json>(std::move(meta));
  MetaCache& cache = meta_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries[cache_key(type, id)] = std::move(entry);
}

std::shared_ptr<const Json> cached_channel_meta(ChannelSeriesType type, std::int64_t id) {
  MetaCache& cache = meta_cache();
  std::lock_guard lock(cache.mutex);
  const auto it = cache.entries.find(cache_key(type, id));
  return it == cache.entries.end() ? nullptr : it->second;
}

ChannelSeries::ChannelSeries(std::int64_t uid, std::optional<ChannelSeriesType> type, std::int64_t id,
                             Credential credential_)
    : credential(std::move(credential_)), uid_(uid), type_(type.value_or(ChannelSeriesType::SERIES)), id_(id) {
  raise_for_statement(id != -1 && type.has_value());
  meta_ = cached_channel_meta(type_, id_);
}

awaitable<void> ChannelSeries::fetch_meta() {
  // The list's public metadata: sent without the account's cookies, whatever the handle holds.
  Json meta;
  if (type_ == ChannelSeriesType::SEASON) {
    const Json data = co_await call_entry("user", "channel_series.season_info", {{"season_id", id_}}, nullptr);
    meta = data.at("info");
    meta["mid"] = meta.at("upper").at("mid");
  } else {
    const Json data = co_await call_entry("user", "channel_series.info", {{"series_id", id_}}, nullptr);
    meta = data.at("meta");
  }
  uid_ = meta.at("mid").get<std::int64_t>();
  meta_ = std::make_shared<const Json>(std::move(meta));
}

awaitable<Json> ChannelSeries::get_meta() {
  if (!meta_ || meta_->empty()) co_await fetch_meta();
  co_return *meta_;
}

awaitable<user::User> ChannelSeries::get_owner() {
  if (uid_ == -1) co_await fetch_meta();
  co_return user::User(uid_, credential);
}

awaitable<Json> ChannelSeries::get_videos(ChannelOrder order, int pn, int ps) {
  if (uid_ == -1) co_await fetch_meta();
  user::User owner(uid_, credential);
  if (type_ == ChannelSeriesType::SEASON) co_return co_await owner.get_channel_videos_season(id_, order, pn, ps);
  co_return co_await owner.get_channel_videos_series(id_, order, pn, ps);
}

awaitable<Json> create_channel_series(std::string name, std::vector<std::int64_t> aids,
                                      std::vector<std::string> keywords, std::string description,
                                      Credential credential) {
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  const std::int64_t mid = co_await own_mid(credential);
  co_return co_await call_entry("user", "channel_series.create", {{"csrf", credential.bili_jct.value_or("")}},
                                {{"mid", mid},
                                 {"aids", joined(aids)},
                                 {"name", name},
                                 {"keywords", join(",", Json(keywords))},
                                 {"description", description}},
                                credential);
}

awaitable<Json> del_channel_series(std::int64_t series_id, Credential credential) {
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  ChannelSeries series(-1, ChannelSeriesType::SERIES, series_id, credential);
  const std::int64_t total = (co_await series.get_meta()).at("total").get<std::int64_t>();
  const std::int64_t mid = co_await own_mid(credential);
  user::User self(mid, credential);
  Json aids = Json::array();
  const std::int64_t pages = (total + kDeletePageSize - 1) / kDeletePageSize;
  for (std::int64_t pn = 1; pn <= pages; ++pn) {
    const Json page =
        co_await self.get_channel_videos_series(series_id, ChannelOrder::DEFAULT, static_cast<int>(pn), kDeletePageSize);
    const auto it = page.find("aids");
    if (it != page.end() && it->is_array()) aids.insert(aids.end(), it->begin(), it->end());
  }
  // The site reads every field of this POST from its query.
  co_return co_await call_entry("user", "channel_series.del_channel_series",
                                {{"csrf", credential.bili_jct.value_or("")},
                                 {"mid", mid},
                                 {"series_id", series_id},
                                 {"aids", join(",", aids)}},
                                nullptr, credential);
}

awaitable<Json> add_aids_to_series(std::int64_t series_id, std::vector<std::int64_t> aids, Credential credential) {
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  const std::int64_t mid = co_await own_mid(credential);
  co_return co_await call_entry("user", "channel_series.add_channel_aids_series", nullptr,
                                {{"mid", mid}, {"series_id", series_id}, {"aids", joined(aids)}}, credential);
}

awaitable<Json> del_aids_from_series(std::int64_t series_id, std::vector<std::int64_t> aids, Credential credential) {
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  const std::int64_t mid = co_await own_mid(credential);
  co_return co_await call_entry("user", "channel_series.del_channel_aids_series",
                                {{"csrf", credential.bili_jct.value_or("")}},
                                {{"mid", mid}, {"series_id", series_id}, {"aids", joined(aids)}}, credential);
}

awaitable<Json> set_follow_channel_season(std::int64_t season_id, bool status, Credential credential) {
  co_return co_await call_entry("channel-series", status ? "operate.fav" : "operate.unfav", nullptr,
                                {{"season_id", season_id}}, credential);
}

}  // namespace mirawen::vidkit::channel_series
