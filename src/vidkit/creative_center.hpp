#pragma once
// The creator centre of the logged-in account: its statistics (overview, video, fan and article
// figures), its uploads, drafts and article collections, and the comments and bullet comments on
// its own works. Every operation gives the reply's data unchanged; the entries' own flags decide
// which cookies they need.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/video_zone.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// <sys/ttydefaults.h>, which the socket headers pull in, defines CTIME as a macro; the enumerator
// below keeps the site's name.
#undef CTIME

namespace mirawen::vidkit::video {
class Video;
}

namespace mirawen::vidkit::creative_center {

// Enumerations; value() gives what goes on the wire where it is a text.
enum class GraphPeriod { YESTERDAY = -1, WEEK = 0, MONTH = 1, THREE_MONTH = 2, TOTAL = 3 };
enum class FanGraphPeriod { YESTERDAY = -1, WEEK = 0, MONTH = 1, THREE_MONTH = 2 };
enum class GraphType { PLAY, VISITOR, FAN, LIKE, FAV, SHARE, COMMENT, DAMKU, COIN, ELEC };
enum class FanGraphType { ALL_FANS, NEW_FANS, FOLLOW, UNFOLLOW };
enum class ArticleInfoType { READ = 1, COMMENT = 2, SHARE = 3, COIN = 4, FAV = 5, LIKE = 6 };
enum class Copyright { ALL = 0, ORIGINAL = 1, REPRINT = 2 };
enum class UploadManagerOrder { CLICK, STOW, SENDDATE, DM_COUNT, COMMENT_COUNT };
enum class UploadManagerStatus { ALL, PUBED, IS_PUBING, NOT_PUBED };
enum class UploadManagerSort { CREATED_TIME = 1, LIKE = 2, COMMENT = 3, FAV = 5, COIN = 6 };
enum class UploadManagerArticleStatus { ALL = 0, IS_PUBING = 1, PUBED = 2, NOT_PUBED = 3 };
enum class ArchiveType { VIDEO = 1, ARTICLE = 12, AUDIO = 14 };
enum class CommentManagerOrder { RECENTLY = 1, LIKE = 2, REPLY = 3 };
enum class DanmakuMode { ROLL = 1, BOTTOM = 4, TOP = 5, REVERSE = 6, ADVANCED = 7, CODE = 8, BAS = 9 };
enum class DanmakuPool { NORMAL = 0, SUBTITLE = 1, SPECIAL = 2 };
enum class DanmakuOrder { CTIME, LIKE_COUNT };
enum class DanmakuSort { DESC, ASC };
enum class DanmakuType { ALL = 0, PROTECT = 2 };

std::string_view value(GraphType v);            // "play", "visitor", ..., DAMKU "dm", ..., "elec"
std::string_view value(FanGraphType v);         // "all_fans", NEW_FANS "fan", "follow", "unfollow"
std::string_view value(UploadManagerOrder v);   // "click", "stow", "senddate", "dm_count", COMMENT_COUNT "scores"
std::string_view value(UploadManagerStatus v);  // ALL "is_pubing,pubed,not_pubed", "pubed", ...
std::string_view value(DanmakuOrder v);         // "ctime", "like_count"
std::string_view value(DanmakuSort v);          // "desc", "asc"

// One id or several, sent as decimal ids joined by ",".
using IdOrIds = std::variant<std::int64_t, std::vector<std::int64_t>>;
// A zone member or a zone number.
using ZoneId = std::variant<video_zone::VideoZoneTypes, std::int64_t>;

awaitable<Json> get_compare(Credential credential);
awaitable<Json> get_graph(Credential credential, GraphPeriod period = GraphPeriod::WEEK,
                          GraphType graph_type = GraphType::PLAY);
awaitable<Json> get_overview(Credential credential, GraphPeriod period = GraphPeriod::WEEK);
awaitable<Json> get_video_survey(Credential credential);
awaitable<Json> get_video_playanalysis(Credential credential, Copyright copyright = Copyright::ALL);
awaitable<Json> get_video_source(Credential credential);
awaitable<Json> get_fan_overview(Credential credential, FanGraphPeriod period = FanGraphPeriod::WEEK);
awaitable<Json> get_fan_graph(Credential credential, FanGraphPeriod period = FanGraphPeriod::WEEK,
                              FanGraphType graph_type = FanGraphType::ALL_FANS);
awaitable<Json> get_article_overview(Credential credential);
awaitable<Json> get_article_graph(Credential credential, ArticleInfoType graph_type = ArticleInfoType::READ);
awaitable<Json> get_article_rank(Credential credential, ArticleInfoType rank_type = ArticleInfoType::READ);
awaitable<Json> get_article_source(Credential credential);

awaitable<Json> get_video_draft_upload_manager_info(Credential credential);
// `is_interative`: list the interactive videos (`interactive` 2) instead of the plain ones (1).
awaitable<Json> get_video_upload_manager_info(Credential credential, bool is_interative = false, int pn = 1,
                                              int ps = 10, UploadManagerOrder order = UploadManagerOrder::CLICK,
                                              std::optional<ZoneId> tid = std::nullopt,
                                              UploadManagerStatus status = UploadManagerStatus::ALL);
awaitable<Json> get_article_upload_manager_info(
    Credential credential, UploadManagerArticleStatus status = UploadManagerArticleStatus::ALL,
    UploadManagerSort sort = UploadManagerSort::CREATED_TIME, int pn = 1);
awaitable<Json> get_article_list_upload_manager_info(Credential credential);

awaitable<Json> get_comments(Credential credential, std::optional<std::int64_t> oid = std::nullopt,
                             std::optional<std::string> keyword = std::nullopt,
                             ArchiveType type = ArchiveType::VIDEO,
                             CommentManagerOrder order = CommentManagerOrder::RECENTLY, int filter = -1, int pn = 1,
                             int ps = 10, bool charge_plus_filter = false);
awaitable<Json> del_comments(Credential credential, IdOrIds oid, IdOrIds rpid, ArchiveType type = ArchiveType::VIDEO);

awaitable<Json> get_recently_danmakus(Credential credential, int pn = 1, int ps = 50);

// The filters of a bullet-comment search on one work. Absent values are not sent.
struct DanmakuSearch {
  DanmakuType select_type = DanmakuType::ALL;
  ArchiveType archive_type = ArchiveType::VIDEO;
  std::optional<IdOrIds> mids = std::nullopt;  // sender ids
  std::optional<std::string> keyword = std::nullopt;
  std::optional<std::int64_t> progress_from = std::nullopt;  // positions in the work, sent unchanged
  std::optional<std::int64_t> progress_to = std::nullopt;
  // Local date and time, sent as day-month-year hours:minutes:seconds ("05-03-2024 18:07:09").
  std::optional<std::chrono::local_seconds> ctime_from = std::nullopt;
  std::optional<std::chrono::local_seconds> ctime_to = std::nullopt;
  std::vector<DanmakuMode> modes = {};  // none: not sent
  std::vector<DanmakuPool> pools = {};  // none: not sent
  std::optional<std::string> attrs = std::nullopt;
  DanmakuOrder order = DanmakuOrder::CTIME;
  DanmakuSort sort = DanmakuSort::DESC;
  int pn = 1;
  int ps = 50;
  bool cp_filter = false;
};
awaitable<Json> get_danmakus(Credential credential, std::int64_t oid, DanmakuSearch search = {});

// `state`: 1 delete, 2 protect, 3 remove protection; absent: not sent.
awaitable<Json> edit_danmaku_state(Credential credential, std::int64_t oid, IdOrIds dmids,
                                   std::optional<int> state = std::nullopt);
awaitable<Json> del_danmaku(Credential credential, std::int64_t oid, IdOrIds dmids);
// Moves the bullet comments into the subtitle pool (`pool` 1), or with false back to the normal one.
awaitable<Json> edit_danmaku_pool(Credential credential, std::int64_t oid, IdOrIds dmids, bool is_subtitle = true);

// The account's editing view of one of its uploads and the upload's parts, with the video's credential.
awaitable<Json> get_archive_edits(const video::Video& video);
awaitable<Json> get_archive_parts(const video::Video& video);

}  // namespace mirawen::vidkit::creative_center
