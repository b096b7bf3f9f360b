#pragma once
// The approval inbox: account actions the agent proposes instead of performing them, decided and
// executed from the web panel, with an audit log of every decision and outcome.
//
// Files in the Data folder given to the inbox: approval_review_inbox.json (the rows, oldest first;
// every read-change-write goes through the store kit, so the agent, the monitor and the panel never
// undo each other's rows), approval_review_audit.jsonl (one JSON object per line, each appended
// with one write), like_review_inbox.json (the older like inbox, read once for the migration),
// bilibili_cookies.json (the account id of a proposal) and config.json (the notice switch).
// Proposals carry only the data the executor needs, never credentials.

#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::services {

struct ReviewActionType {
  std::string_view type;
  std::string_view label;
  std::string_view scope;  // "platform" or "local"
  bool default_on;         // needs approval when the configuration does not say
  bool disabled;           // listed, never proposed nor executed
};

inline constexpr std::array<ReviewActionType, 10> ACTION_TYPES{{
    {"video_like", "视频点赞", "platform", true, false},
    {"follow_up", "关注 UP 主", "platform", true, false},
    {"unfollow_user", "取消关注用户", "platform", true, false},
    {"send_danmaku", "发送弹幕", "platform", true, false},
    {"public_comment", "公开评论/回复", "platform", true, true},
    {"private_reply", "私信回复", "platform", true, false},
    {"coin", "投币", "platform", true, false},
    {"favorite", "收藏视频", "platform", true, false},
    {"knowledge_write", "写入知识库", "local", false, false},
    {"file_export", "生成或导出文件", "local", false, false},
}};

inline constexpr std::string_view REVIEW_INBOX_FILE = "approval_review_inbox.json";
inline constexpr std::string_view REVIEW_AUDIT_FILE = "approval_review_audit.jsonl";
inline constexpr std::string_view LEGACY_LIKE_INBOX_FILE = "like_review_inbox.json";
inline constexpr std::string_view ACCOUNT_SWITCH_REASON = "Bilibili account changed";

// {enabled: true, desktop_notification: true, action_types: the table's defaults}.
Json default_review_settings();
// The defaults overlaid by `config.approval_review` when that is a map: the two switches turn off
// only for a stored false; a stored `action_types` entry of a known type counts by its truth.
Json review_settings(const Json& config);
// Review on and the type's switch on; false for a type not in the table.
bool requires_review(const Json& config, std::string_view action_type);
// requires_review on config.json read afresh, right before the action, so that a switch saved by
// the panel or the console applies to a running agent; a known type needs review when the file
// cannot be read (the stricter value).
bool requires_review_now(std::string_view action_type);

class ActionReviewInbox {
 public:
  explicit ActionReviewInbox(std::filesystem::path data_dir);
  virtual ~ActionReviewInbox() = default;

  // The new row, or nothing when a pending row has the same dedupe key (the type and the payload
  // in sorted spaced JSON when none is given). Throws std::invalid_argument for an unknown type and
  // std::runtime_error when the inbox cannot be written.
  std::optional<Json> propose(std::string_view action_type, std::string_view title, std::string_view summary = "");
  std::optional<Json> propose(std::string_view action_type, std::string_view title, std::string_view summary,
                              const Json& payload, const Json& metadata, std::string_view dedupe_key = "");

  // All rows, newest first, filtered by status and type when given.
  std::vector<Json> list(std::optional<std::string> status = std::nullopt,
                         std::optional<std::string> action_type = std::nullopt);
  // A row that waits for a decision (pending, or "not_sent": an approved text that did not go out)
  // takes `status` and `decided_at`; a copy, or nothing when no such row has the id.
  std::optional<Json> decide(std::string_view id, std::string_view status);
  // Merges `fields` (a map) into the row whatever its status; a copy, or nothing. An outcome
  // ("executed", "failed", "not_sent", or "unknown": a text that may have reached the site) is
  // audited.
  std::optional<Json> update(std::string_view id, const Json& fields);
  // Cancels every pending row; the number cancelled.
  std::size_t cancel_pending_for_account_switch(std::string_view previous_uid, std::string_view next_uid);

  // The last `limit` (clamped to 1..1000) audit entries, newest first.
  std::vector<Json> audit(int limit = 200);
  // Empties the audit log; the number of lines it held (0 when it could not be written).
  std::size_t clear_audit();

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  // Read-change-write of the row list (migrating the older inbox first when there is no inbox).
  void change_rows(const std::function<bool(Json& rows)>& fn);
  void append_audit(const std::string& event, const Json& row, const Json& details);

  std::filesystem::path data_dir_;
  std::shared_ptr<utils::SharedDocument> doc_;
};

// The older facade: files a `video_like` row for a video.
class LikeReviewInbox : public ActionReviewInbox {
 public:
  using ActionReviewInbox::ActionReviewInbox;
  using ActionReviewInbox::propose;
  std::optional<Json> propose(std::string_view bvid, std::string_view title, std::string_view up_name, double score,
                              std::string_view reason, std::string_view url = "");
};

}  // namespace mirawen::services
