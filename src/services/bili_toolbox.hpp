#pragma once
// The chat agents' tool box: look-ups on the site (own status and uploads, a sender's uploads and
// public card, followers and followings, search, home feed, one video's metadata, comments and
// subtitles) and in the local stores (viewing history, local favourites, comment log, the private
// conversation memory, the knowledge base), the plan runner that runs the tools a plan names, and
// the owner-only account actions and model-judged follow decisions it dispatches.
//
// A failing look-up answers {error} instead of its result and never stops a plan. Each account
// action is carried out at once or filed in the approval inbox, and its result map says which.
// Settings (the owner, the agent switches, the approval switches) are loaded afresh from
// config.json at each use, so a change saved by the panel applies at once.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::persona {
class PrivateContextDB;
}

namespace mirawen::services {

inline constexpr std::string_view SOCIAL_FOLLOW_LOG_FILE = "agent_social_follow_log.json";
inline constexpr std::size_t SOCIAL_FOLLOW_LOG_KEEP = 200;

// The site's public video page of a BV id, and a user's space page.
std::string video_page_url(std::string_view bvid);
std::string user_space_url(std::string_view uid);

// The named options of the follow judgement.
struct SocialJudgeOptions {
  std::string source = "private_message";
  std::string display_name;
  std::string context;
  std::string requested_uid;
};

class BiliToolbox {
 public:
  explicit BiliToolbox(vidkit::Credential credential = {}, std::int64_t uid = 0,
                       persona::PrivateContextDB* context_db = nullptr);

  // Runs the tools the plan names (a plan that is not a map counts as empty); a BV id in the
  // message always starts an inspection. Only a site failure of a direct video action passes.
  awaitable<Json> run_plan(Json plan, std::string message_text, Json talker_id);

  // ---- look-ups --------------------------------------------------------------------------------
  awaitable<Json> self_status(bool include_private = false);
  awaitable<Json> my_videos(int limit = 5);
  awaitable<Json> user_videos(Json user_id, int limit = 5);
  // The public card; its three reads run together and a failing one only marks it `partial`.
  awaitable<Json> sender_public_context(Json user_id, std::string name_hint = "", bool include_dynamics = true);
  awaitable<Json> video_details(std::string bvid);
  awaitable<Json> recent_watched(int limit = 8);
  awaitable<Json> local_favorites(int limit = 8);
  awaitable<Json> recent_comments(int limit = 10);
  awaitable<Json> private_history(Json talker_id, int limit = 16);
  awaitable<Json> knowledge_search(std::string query, int limit = 5);
  awaitable<Json> followers_search(std::string keyword = "", int limit = 10);
  awaitable<Json> followings_search(std::string keyword = "", int limit = 10);
  awaitable<Json> video_search(std::string query, int limit = 5);
  awaitable<Json> creator_search(std::string query, int limit = 5);
  awaitable<Json> recommend_videos(int limit = 5);

  // The file's JSON, or `fallback` on any read or decode failure or when the types differ.
  static Json _read_json(const std::filesystem::path& path, const Json& fallback);
  // The first "BV" + 10 letters or digits in the value's text, else empty.
  static std::string _normalize_bvid(const Json& value);
  static std::string _dynamic_excerpt(const Json& item);

  // ---- account actions and follow decisions -----------------------------------------------------
  // The configured owner uid, trimmed and not empty, equals the talker id as trimmed text (read
  // afresh and strictly: no owner while the settings cannot be read).
  bool is_owner(const Json& talker_id) const;
  // `action`: "video_like", "favorite" or "coin".
  static bool _action_explicitly_requested(std::string_view message_text, std::string_view action);
  static bool _has_social_relation_request(std::string_view message_text);

  awaitable<Json> request_video_action(std::string action, std::string bvid, std::string reason,
                                       std::string message_text, Json talker_id);
  // An empty map when there is nothing to judge.
  awaitable<Json> consider_social_relation(std::string message_text, Json talker_id, SocialJudgeOptions options = {});
  awaitable<Json> request_social_relation(std::string action, Json target_uid, Json talker_id, std::string message_text,
                                          std::string reason, std::string source = "private_message",
                                          std::string display_name = "", const Json* profile = nullptr);
  awaitable<Json> social_profile(Json user_id);

  const vidkit::Credential& credential() const { return credential_; }
  std::int64_t uid() const { return uid_; }

 private:
  awaitable<Json> _relation_search(std::string kind, std::string keyword, int limit);

  vidkit::Credential credential_;
  std::int64_t uid_;
  persona::PrivateContextDB* context_db_;
};

// Rows of today's proactive follows in the log (`data_dir` default: the Data folder).
int social_follow_count_today(const std::filesystem::path& data_dir);

// One of today's proactive follows, taken before the follow is made so that two processes at the
// limit cannot both pass it.
struct [[nodiscard]] FollowReservation {
  bool granted = false;     // false: `limit` rows of today were there already, or `log_failed`
  bool log_failed = false;  // the log could not be read, counted or written: the cap fails closed
  std::string time;         // the row's time; empty unless granted
};
// Under the store kit's lock: appends a proactive-follow row when fewer than `limit` rows of today
// are there (no limit: always), keeping the newest 200. A log that cannot be read (or was just set
// aside as unparsable, or is no list) or written grants nothing.
FollowReservation reserve_social_follow(const std::filesystem::path& data_dir, std::int64_t target_uid,
                                        std::string_view source, std::optional<std::int64_t> limit = std::nullopt);
// Takes back the row of a reservation whose follow did not come about.
void release_social_follow(const std::filesystem::path& data_dir, std::int64_t target_uid, const FollowReservation& taken);

}  // namespace mirawen::services
