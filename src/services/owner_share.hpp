#pragma once
// Opt-in sharing of learned videos with the configured owner by private message: a policy (score,
// kind, chance, daily limit, duplicates, cool-down) decides, the injected sender delivers (so with
// approval review on the message becomes a proposal), and owner_share_state.json remembers what was
// shared. Every change of the state file is one read-change-write under the store kit's
// cross-process lock with an atomic write, so the agent recording a share and the panel writing a
// review outcome never undo each other and a torn file never resets the daily count.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace mirawen::services {

inline constexpr std::string_view OWNER_SHARE_STATE_FILE = "owner_share_state.json";
inline constexpr std::size_t OWNER_SHARE_KEEP_ITEMS = 100;

// Delivers a private message to the receiver: a result map (`queued` true for a proposal, `sent`
// false with `message` or `code` for a refusal) or a throw.
using OwnerShareSender = std::function<awaitable<Json>(std::int64_t receiver_id, std::string text)>;

class OwnerShareService {
 public:
  // Defaults: owner_share_state.json in the Data folder and core::load_config.
  explicit OwnerShareService(std::optional<std::filesystem::path> state_file = std::nullopt,
                             std::function<Json()> config_loader = {});

  // {status "skipped"|"failed" with reason, or "queued"|"sent" with message}.
  awaitable<Json> share_learned_video(OwnerShareSender sender, std::string bvid, std::string title,
                                      std::string video_url, double score, std::string learning_topic = "",
                                      std::string thought = "");
  // {enabled, configured, today_count, daily_limit, last_sent_at, recent (the last 10 items)}.
  Json status();
  // The newest queued item of the video takes `status` (and `detail` when given); true when written.
  [[nodiscard]] bool mark_review_result(std::string_view bvid, std::string_view status, std::string_view detail = "");
  // {date, count, last_sent_at, items}, filled where the file is missing, unreadable or partial.
  Json get_state();

  const std::filesystem::path& state_file() const { return state_file_; }

 private:
  Json settings();
  // Adds one item (and counts it unless failed) in one read-change-write.
  void record(std::string_view bvid, std::string_view title, std::int64_t receiver, std::string_view status,
              std::string_view detail);

  std::filesystem::path state_file_;
  std::function<Json()> config_loader_;
};

// The note of the panel's test share, from the tool box's video inspection: (note, materials,
// source "ai" or "link_only"). Throws std::runtime_error "未读到足够的视频资料，已取消发送" when the
// title and description and one more material were not read.
awaitable<std::tuple<std::string, Json, std::string>> compose_test_share_message(Json evidence);

}  // namespace mirawen::services
