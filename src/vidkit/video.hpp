#pragma once
// The handle on one video: its two ids (BV id and aid, always the same video), the account's
// credential and one remembered copy of the video's information. Operations build one request from
// the endpoint table `video`: information and look-ups, account actions, and its bullet comments.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/text_write_key.hpp"
#include "vidkit/utils/danmaku.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mirawen::vidkit::bangumi {
class Episode;
}

namespace mirawen::vidkit::video {

using bangumi::Episode;

// An appeal reason: its tid, and for two reasons the extra form field and its value.
struct VideoAppealReasonType {
  int tid;
  std::optional<std::pair<std::string, std::string>> extra;

  static VideoAppealReasonType OTHER() { return {1, {}}; }
  static VideoAppealReasonType ILLEGAL() { return {2, {}}; }
  static VideoAppealReasonType PRON() { return {3, {}}; }
  static VideoAppealReasonType VULGAR() { return {4, {}}; }
  static VideoAppealReasonType GAMBLED_SCAMS() { return {5, {}}; }
  static VideoAppealReasonType VIOLENT() { return {6, {}}; }
  static VideoAppealReasonType PERSONAL_ATTACK() { return {7, {}}; }
  static VideoAppealReasonType PLAGIARISM(std::string bvid) { return {8, {{"撞车对象", std::move(bvid)}}}; }
  static VideoAppealReasonType LEAD_WAR() { return {9, {}}; }
  static VideoAppealReasonType CANNOT_CHARGE() { return {10, {}}; }
  static VideoAppealReasonType UNREAL_COPYRIGHT(std::string source) { return {52, {{"出处", std::move(source)}}}; }
  static VideoAppealReasonType BAD_FOR_YOUNGS() { return {10000, {}}; }
  static VideoAppealReasonType CLICKBAIT() { return {10013, {}}; }
  static VideoAppealReasonType POLITICAL_RUMORS() { return {10014, {}}; }
  static VideoAppealReasonType SOCIAL_RUMORS() { return {10015, {}}; }
  static VideoAppealReasonType UNREAL_EVENT() { return {10017, {}}; }
  static VideoAppealReasonType ILLEGAL_POPULARIZE() { return {10018, {}}; }
  static VideoAppealReasonType ILLEGAL_OTHER() { return {10019, {}}; }
  static VideoAppealReasonType DANGEROUS() { return {10020, {}}; }
  static VideoAppealReasonType DISCOMFORT() { return {10021, {}}; }
  static VideoAppealReasonType OTHER_NEW() { return {10022, {}}; }
  static VideoAppealReasonType COOPERATE_INFRINGEMENT() { return {10023, {}}; }
  static VideoAppealReasonType INFRINGEMENT() { return {10024, {}}; }
  static VideoAppealReasonType ILLEGAL_URL() { return {10025, {}}; }
  static VideoAppealReasonType VIDEO_INFRINGEMENT() { return {10026, {}}; }
};

enum class DanmakuOperatorType { DELETE = 1, PROTECT = 2, UNPROTECT = 3 };

// A calendar day (history bullet comments) or month (their index).
struct DmDate {
  int year;
  int month;
  int day = 1;
};

class Video {
 public:
  // The BV id wins over the aid; neither: ArgsException.
  explicit Video(std::optional<std::string> bvid = std::nullopt, std::optional<std::int64_t> aid = std::nullopt,
                 Credential credential = {});
  virtual ~Video() = default;

  virtual void set_bvid(const std::string& bvid);
  virtual void set_aid(std::int64_t aid);
  // Every operation reaches the ids through these two; a derived handle may fetch them first.
  virtual awaitable<std::string> get_bvid() const;
  virtual awaitable<std::int64_t> get_aid() const;

  awaitable<Json> get_info();
  awaitable<Json> get_detail();
  awaitable<std::int64_t> get_up_mid();
  awaitable<bool> is_episode();
  // StatementException("视频不属于番剧") when the video is no episode. Defined with the episode
  // handle in the bangumi area, which builds on this one.
  awaitable<Episode> turn_to_episode();
  awaitable<std::int64_t> get_cid(int page_index);
  awaitable<Json> get_tags(std::optional<int> page_index = 0, std::optional<std::int64_t> cid = std::nullopt);
  awaitable<Json> get_chargers();
  awaitable<Json> get_pages();
  awaitable<Json> get_video_snapshot(std::optional<std::int64_t> cid = std::nullopt, bool json_index = false,
                                     bool pvideo = true);
  awaitable<Json> get_related();
  awaitable<Json> get_relation();
  awaitable<Json> has_liked();
  awaitable<Json> get_pay_coins();
  awaitable<Json> has_favoured();
  awaitable<Json> is_forbid_note();
  awaitable<Json> get_private_notes_list();
  awaitable<Json> get_public_notes_list(int pn, int ps);
  awaitable<Json> get_ai_conclusion(std::optional<std::int64_t> cid = std::nullopt,
                                    std::optional<int> page_index = std::nullopt,
                                    std::optional<std::int64_t> up_mid = std::nullopt);
  awaitable<Json> get_online(std::optional<std::int64_t> cid = std::nullopt, int page_index = 0);
  awaitable<Json> get_player_info(std::optional<std::int64_t> cid, std::optional<std::int64_t> epid = std::nullopt);
  // The player reply's `subtitle`, null when it has none.
  awaitable<Json> get_subtitle(std::optional<std::int64_t> cid);
  awaitable<Json> get_pbp(std::optional<int> page_index = std::nullopt, std::optional<std::int64_t> cid = std::nullopt);
  // The playback reply of a page (read it with VideoDownloadURLDataDetecter); the cid wins over the
  // page index. `html5`: the MP4 stream that can be fetched without the account's cookies.
  awaitable<Json> get_download_url(std::optional<int> page_index = std::nullopt,
                                   std::optional<std::int64_t> cid = std::nullopt, bool html5 = false);

  awaitable<Json> like(bool status = true);
  // 1 or 2 coins; the credential is checked before the count.
  awaitable<Json> pay_coin(int num = 1, bool like = false);
  awaitable<Json> share();
  awaitable<Json> triple();
  awaitable<Json> add_tag(std::string name);
  awaitable<Json> delete_tag(std::int64_t tag_id);
  awaitable<Json> appeal(std::variant<VideoAppealReasonType, int> reason, std::string detail);
  // The lists are checked before the credential.
  awaitable<Json> set_favorite(std::vector<std::int64_t> add_media_ids = {},
                               std::vector<std::int64_t> del_media_ids = {});
  awaitable<Json> submit_subtitle(std::string lan, Json data, bool submit, bool sign,
                                  std::optional<int> page_index = std::nullopt,
                                  std::optional<std::int64_t> cid = std::nullopt);
  awaitable<Json> add_to_toview();
  awaitable<Json> delete_from_toview();
  awaitable<Json> report_watch_history(int progress = 0, std::optional<int> page_index = 0,
                                       std::optional<std::int64_t> cid = std::nullopt);
  awaitable<Json> report_start_watching(std::optional<int> page_index = 0);

  // ---- bullet comments ----
  awaitable<Json> get_danmaku_view(std::optional<int> page_index = std::nullopt,
                                   std::optional<std::int64_t> cid = std::nullopt);
  awaitable<std::vector<Danmaku>> get_danmakus(std::optional<int> page_index = 0,
                                               std::optional<DmDate> date = std::nullopt,
                                               std::optional<std::int64_t> cid = std::nullopt,
                                               std::optional<int> from_seg = std::nullopt,
                                               std::optional<int> to_seg = std::nullopt);
  awaitable<std::vector<SpecialDanmaku>> get_special_dms(std::optional<int> page_index = 0,
                                                         std::optional<std::int64_t> cid = std::nullopt);
  awaitable<Json> get_history_danmaku_index(std::optional<DmDate> date, std::optional<int> page_index = std::nullopt,
                                            std::optional<std::int64_t> cid = std::nullopt);
  awaitable<Json> has_liked_danmakus(std::vector<std::int64_t> ids, std::optional<int> page_index = std::nullopt,
                                     std::optional<std::int64_t> cid = std::nullopt);
  awaitable<Json> send_danmaku(TextWriteKey, std::optional<Danmaku> danmaku,
                               std::optional<int> page_index = std::nullopt,
                               std::optional<std::int64_t> cid = std::nullopt);
  awaitable<std::string> get_danmaku_xml(std::optional<int> page_index = std::nullopt,
                                         std::optional<std::int64_t> cid = std::nullopt);
  // `dmid` is sent as given (the direct client passes a comment's text id).
  awaitable<Json> like_danmaku(std::optional<std::string> dmid, bool status = true,
                               std::optional<int> page_index = std::nullopt,
                               std::optional<std::int64_t> cid = std::nullopt);
  awaitable<Json> operate_danmaku(std::vector<std::int64_t> dmids, std::optional<DanmakuOperatorType> type_,
                                  std::optional<int> page_index = std::nullopt,
                                  std::optional<std::int64_t> cid = std::nullopt);
  awaitable<Json> recall_danmaku(std::int64_t dmid = 0, std::optional<int> page_index = std::nullopt,
                                 std::optional<std::int64_t> cid = std::nullopt);
  awaitable<Json> get_danmaku_snapshot();

  Credential credential;

 protected:
  // A derived handle that learns its ids from the site (an episode) builds without them.
  struct NoIds {};
  Video(NoIds, Credential credential);
  // Drops the remembered information (the handle now names another video).
  void forget_info() { info_.reset(); }

 private:
  // The episode id of the season play page the video redirects to (turn_to_episode's checks).
  awaitable<std::int64_t> redirect_epid();
  // get_bvid and get_aid, awaited before every request.
  awaitable<std::pair<std::string, std::int64_t>> ids() const;
  awaitable<Json> info();
  // The cid given, else the page's; neither: ArgsException.
  awaitable<std::int64_t> page_cid(std::optional<int> page_index, std::optional<std::int64_t> cid);

  std::string bvid_;
  std::int64_t aid_ = 0;
  std::shared_ptr<const Json> info_;
};

// The video, page and uploader a cid belongs to (sent without a credential).
awaitable<Json> get_cid_info(std::int64_t cid);

}  // namespace mirawen::vidkit::video
