#pragma once
// The agent's concern of uploaders: the memory of the uploaders whose videos it watched
// (`known_ups` of bot_memory.json) with a running score each, favourite uploaders, the follow that
// comes only after repeated good impressions and a look at the uploader's page, and the browse of
// a favourite or remembered uploader's uploads as a target.

#include "brain/agent_record.hpp"
#include "utils/outcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::brain {

class BrainUpsMixin : public virtual AgentRecord {
 public:
  // ---- memory
  void record_up_impression(const std::string& up_name, std::int64_t uid, double score);
  // Makes sure an entry exists, adding a missing uid (0 = unknown).
  void remember_up(const std::string& up_name, std::int64_t uid = 0);
  // In the order first remembered.
  std::vector<std::string> get_known_up_names() const;
  // Marks the uploader as a favourite; a uid joins `up_follow.favorite_up_uid_list` of config.json.
  void favorite_up(const std::string& up_name, std::int64_t uid = 0);
  // Each favourite as {name, uid, every entry field}, in memory order.
  std::vector<Json> get_favorite_ups() const;
  bool is_favorite_up(const std::string& up_name) const;

  // ---- follow and browse
  // True when the account now follows the uploader (also when it already did); false when nothing
  // happened or the follow went to the approval inbox.
  awaitable<utils::Outcome> maybe_follow_up(std::int64_t up_uid, std::string up_name, double score);
  // Done when a recent page inspection exists or a fresh one succeeded.
  awaitable<utils::Outcome> _inspect_up_before_follow(std::int64_t up_uid, std::string up_name);
  // A target from an uploader's uploads, or nothing. A forced uid (not 0) skips the cool-down and
  // the draws.
  awaitable<std::optional<Json>> maybe_browse_up_videos(std::int64_t force_up_uid = 0, std::string up_name_hint = "");
  void _reset_daily_follows();

 private:
  std::vector<std::int64_t>& favorite_uid_list();
};

// The content label of an uploader's sampled uploads (their titles and descriptions, lower-cased):
// up to two labels joined by "、", else "综合内容创作者".
std::string up_content_label(const std::string& lowered_text);

}  // namespace mirawen::brain
