#pragma once
// An uploader's lists of videos: a series (the older kind) or a season (the newer collection).
// ChannelSeries is a handle on one list with its metadata, owner and videos; beside it the account's
// operations on its own series and on following a season. The user area lists a user's channels as
// handles and fills the process-wide metadata cache that handles read when they are built.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::vidkit::user {
class User;
}

namespace mirawen::vidkit::channel_series {

enum class ChannelSeriesType { SERIES = 0, SEASON = 1 };
// The order of a list's videos: the site's default, or ascending ("false", "true" on the wire).
enum class ChannelOrder { DEFAULT, CHANGE };
std::string_view value(ChannelOrder order);

// The process-wide metadata cache, keyed by the type's value, "-" and the id ("1-4021" for season
// 4021). Entries are never removed or refreshed.
void cache_channel_meta(ChannelSeriesType type, std::int64_t id, Json meta);
std::shared_ptr<const Json> cached_channel_meta(ChannelSeriesType type, std::int64_t id);

class ChannelSeries {
 public:
  // Id -1 or no type: StatementException("未满足条件"). The metadata comes from the cache when it
  // holds this list.
  explicit ChannelSeries(std::int64_t uid = -1, std::optional<ChannelSeriesType> type = ChannelSeriesType::SERIES,
                         std::int64_t id = -1, Credential credential = {});

  ChannelSeriesType get_type() const { return type_; }
  std::int64_t get_id() const { return id_; }

  // The metadata, fetched (without account cookies) when absent or empty.
  awaitable<Json> get_meta();
  // The owner, after fetching the metadata when the owner uid is not yet known.
  awaitable<user::User> get_owner();
  // One page of the list's videos, from the owner's season or series listing.
  awaitable<Json> get_videos(ChannelOrder order = ChannelOrder::DEFAULT, int pn = 1, int ps = 100);

  Credential credential;

 private:
  awaitable<void> fetch_meta();

  std::int64_t uid_;
  ChannelSeriesType type_;
  std::int64_t id_;
  std::shared_ptr<const Json> meta_;
};

// The account's own series; each checks SESSDATA and bili_jct before any request and reads the
// account's mid with one request.
awaitable<Json> create_channel_series(std::string name, std::vector<std::int64_t> aids = {},
                                      std::vector<std::string> keywords = {}, std::string description = "",
                                      Credential credential = {});
// Sends every video of the series (read in pages of 20) with the delete.
awaitable<Json> del_channel_series(std::int64_t series_id, Credential credential);
awaitable<Json> add_aids_to_series(std::int64_t series_id, std::vector<std::int64_t> aids, Credential credential);
awaitable<Json> del_aids_from_series(std::int64_t series_id, std::vector<std::int64_t> aids, Credential credential);
// Follows (true) or unfollows a season.
awaitable<Json> set_follow_channel_season(std::int64_t season_id, bool status = true, Credential credential = {});

}  // namespace mirawen::vidkit::channel_series
