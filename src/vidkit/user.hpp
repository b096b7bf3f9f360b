#pragma once
// A handle on one account of the site (its uid and a Credential) that returns the site's JSON about
// it (space card, uploads, relation counts, dynamics, followings and followers, the logged-in
// account's relation to it) and changes the relation; beside it, operations on the logged-in
// account, a name-to-uid look-up and a nickname check. Each operation is one request; nothing is
// cached in the handle, nothing retries or paces.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/channel_series.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit::user {

// Enumerations; value() gives what goes on the wire.
enum class VideoOrder { PUBDATE, FAVORITE, VIEW };  // "pubdate", "stow", "click"
enum class MedialistOrder { PUBDATE = 1, PLAY = 2, COLLECT = 3 };
enum class AudioOrder { PUBDATE = 1, VIEW = 2, FAVORITE = 3 };
enum class AlbumType { ALL, DRAW, PHOTO, DAILY };  // "all", "draw", "photo", "daily"
enum class ArticleOrder { PUBDATE, FAVORITE, VIEW };  // "publish_time", "fav", "view"
enum class ArticleListOrder { LATEST = 0, VIEW = 1 };
enum class BangumiType { BANGUMI = 1, DRAMA = 2 };
enum class RelationType { SUBSCRIBE = 1, UNSUBSCRIBE = 2, BLOCK = 5, UNBLOCK = 6, REMOVE_FANS = 7 };
enum class BangumiFollowStatus { ALL = 0, WANT = 1, WATCHING = 2, WATCHED = 3 };
enum class HistoryType { ALL, archive, live, article };  // "all", "archive", "live", "article"
enum class HistoryBusinessType { archive, pgc, live, article_list, article };  // article_list: "article-list"
enum class OrderType { desc, asc };
enum class OpusType { ALL, ARTICLE, DYNAMIC };  // "all", "article", "dynamic"

std::string_view value(VideoOrder v);
std::string_view value(AlbumType v);
std::string_view value(ArticleOrder v);
std::string_view value(HistoryType v);
std::string_view value(HistoryBusinessType v);
std::string_view value(OrderType v);
std::string_view value(OpusType v);

class User {
 public:
  explicit User(std::int64_t uid, Credential credential = {});

  std::int64_t get_uid() const { return uid_; }

  // The access id of the user's dynamics page (sent as `w_webid`), or nullopt.
  awaitable<std::optional<std::string>> get_access_id();

  awaitable<Json> get_user_info();
  awaitable<Json> get_user_fav_tag(int pn = 1, int ps = 20);
  awaitable<Json> get_space_notice();
  awaitable<Json> set_space_notice(std::string content = "");
  awaitable<Json> get_relation_info();
  awaitable<Json> get_up_stat();
  awaitable<Json> get_top_videos();
  awaitable<Json> get_masterpiece();
  awaitable<Json> get_user_medal();
  awaitable<Json> get_live_info();
  awaitable<Json> get_videos(int tid = 0, int pn = 1, int ps = 30, std::string keyword = "",
                             VideoOrder order = VideoOrder::PUBDATE);
  awaitable<Json> get_media_list(std::optional<std::int64_t> oid = std::nullopt, int ps = 20, bool direction = false,
                                 bool desc = true, MedialistOrder sort_field = MedialistOrder::PUBDATE, int tid = 0,
                                 bool with_current = false);
  awaitable<Json> get_audios(AudioOrder order = AudioOrder::PUBDATE, int pn = 1, int ps = 30);
  awaitable<Json> get_album(AlbumType biz = AlbumType::ALL, int page_num = 1, int page_size = 30);
  awaitable<Json> get_articles(int pn = 1, ArticleOrder order = ArticleOrder::PUBDATE, int ps = 30);
  awaitable<Json> get_article_list(ArticleListOrder order = ArticleListOrder::LATEST);
  // The older feed: each card's `card` and `extend_json` texts come back parsed.
  awaitable<Json> get_dynamics(std::int64_t offset = 0, bool need_top = false);
  awaitable<Json> get_dynamics_new(std::string offset = "");
  awaitable<Json> get_upower_qa_list(std::int64_t anchor = 0);
  awaitable<Json> get_upower_qa_detail(std::int64_t qa_id);
  awaitable<Json> get_subscribed_bangumi(BangumiType type_ = BangumiType::BANGUMI,
                                         BangumiFollowStatus follow_status = BangumiFollowStatus::ALL, int pn = 1,
                                         int ps = 15);
  awaitable<Json> get_followings(int pn = 1, int ps = 100, bool attention = false, OrderType order = OrderType::desc);
  awaitable<Json> get_all_followings();
  awaitable<Json> get_followers(int pn = 1, int ps = 100, bool desc = true);
  awaitable<Json> get_self_same_followers(int pn = 1, int ps = 50);
  // `since` in milliseconds, cut to its integer part; absent or 0 sends nothing.
  awaitable<Json> top_followers(std::optional<double> since = std::nullopt);
  awaitable<Json> get_overview_stat();
  // The logged-in account's relation to the user; its `attribute` tells whether a follow took.
  awaitable<Json> get_relation();
  awaitable<Json> modify_relation(RelationType relation);
  awaitable<Json> get_channel_list(int pn = 1, int ps = 20);
  awaitable<Json> get_channel_videos_series(std::int64_t sid,
                                            channel_series::ChannelOrder sort = channel_series::ChannelOrder::DEFAULT,
                                            int pn = 1, int ps = 100);
  awaitable<Json> get_channel_videos_season(std::int64_t sid,
                                            channel_series::ChannelOrder sort = channel_series::ChannelOrder::DEFAULT,
                                            int pn = 1, int ps = 100);
  // Every channel of the user, all seasons before all series, read in pages of 20; each one's
  // metadata goes into the channel metadata cache.
  awaitable<std::vector<channel_series::ChannelSeries>> get_channels();
  awaitable<Json> get_cheese();
  awaitable<Json> get_reservation();
  awaitable<Json> get_elec_user_monthly();
  awaitable<Json> get_uplikeimg();
  awaitable<Json> get_opus(OpusType type_ = OpusType::ALL, std::string offset = "");

  Credential credential;

 private:
  // get_access_id, or nullopt when it fails: for the calls that send it as `w_webid`.
  awaitable<std::optional<std::string>> optional_access_id();

  std::int64_t uid_;
};

// Operations on the logged-in account and look-ups without a handle.
// `uid_list` of the names (joined by ","); needs SESSDATA.
awaitable<Json> name2uid(std::vector<std::string> names, Credential credential = {});
awaitable<Json> get_self_info(Credential credential);
awaitable<Json> edit_self_info(std::string birthday, std::string sex, std::string uname, std::string usersign,
                               Credential credential);
awaitable<Json> create_subscribe_group(std::string name, Credential credential);
awaitable<Json> delete_subscribe_group(std::int64_t group_id, Credential credential);
awaitable<Json> rename_subscribe_group(std::int64_t group_id, std::string new_name, Credential credential);
awaitable<Json> set_subscribe_group(std::vector<std::int64_t> uids, std::vector<std::int64_t> group_ids,
                                    Credential credential);
awaitable<Json> get_self_history(int page_num = 1, int per_page_item = 100, Credential credential = {});
awaitable<Json> get_self_history_new(Credential credential, HistoryType _type = HistoryType::ALL, int ps = 20,
                                     std::optional<std::int64_t> view_at = std::nullopt,
                                     std::optional<std::int64_t> max = std::nullopt,
                                     std::optional<HistoryBusinessType> business = std::nullopt);
// The account's coins: the reply's `money` number.
awaitable<double> get_self_coins(Credential credential = {});
awaitable<Json> get_self_special_followings(Credential credential, int pn = 1, int ps = 50);
awaitable<Json> get_self_whisper_followings(Credential credential, int pn = 1, int ps = 50);
awaitable<Json> get_self_friends(Credential credential);
awaitable<Json> get_self_black_list(Credential credential, int pn = 1, int ps = 50);
awaitable<Json> get_toview_list(Credential credential);
awaitable<Json> clear_toview_list(Credential credential);
awaitable<Json> delete_viewed_videos_from_toview(Credential credential);
// (usable, reason): a refusal of the site gives (false, its text), code 0 gives (true, "").
awaitable<std::pair<bool, std::string>> check_nickname(std::string nick_name);
// Both numbers above 0 (else StatementException), then SESSDATA.
awaitable<Json> get_self_notes_info(int page_num, int page_size, Credential credential);
awaitable<Json> get_self_public_notes_info(int page_num, int page_size, Credential credential);
awaitable<Json> get_self_jury_info(Credential credential);
awaitable<Json> get_self_login_log(Credential credential);
awaitable<Json> get_self_moral_log(Credential credential);
awaitable<Json> get_self_experience_log(Credential credential);

}  // namespace mirawen::vidkit::user
