#pragma once
// The reply safety guard: decides whether the agent may answer a message, send a reply it
// wrote, or comment under a video, by looking for sensitive political keywords, attempts to
// override the model's instructions, and replies that leak internal context. It never changes a
// text and never sends anything.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace mirawen::security {

// The built-in political terms that block on a single hit. Every one of them is also in the
// default blocked-keyword list of the configuration.
const std::vector<std::string>& HIGH_RISK_KEYWORDS();

struct ReviewResult {
  bool allowed = true;
  std::string reason;
  std::vector<std::string> hits;
};

struct DetectionResult {
  bool detected = false;
  std::vector<std::string> hits;
};

// The applied settings (sections `reply_safety` and `prompt_injection` of the configuration).
struct ReplySafetySettings {
  bool enabled = true;
  bool block_on_incoming = true;
  bool block_on_outgoing = true;
  bool block_political_video_comments = true;
  std::vector<std::string> blocked_keywords;
  bool injection_enabled = true;
  std::vector<std::string> injection_terms;  // trimmed, lower-cased, non-empty
  // Tiers of `blocked_keywords`, in configured order: the words that are in HIGH_RISK_KEYWORDS
  // block on a single hit, the others only when two of them hit.
  std::vector<std::string> high_risk_keywords;
  std::vector<std::string> common_keywords;
};

class ReplySafetyGuard {
 public:
  // Reads the process's in-memory configuration document.
  ReplySafetyGuard();
  // Reads the given configuration map; an empty map falls back to the in-memory document for
  // this first reading (recheck() then applies the empty map again).
  explicit ReplySafetyGuard(const Json& config);

  // Re-applies the settings: from the stored file, freshly loaded, or from the explicit map.
  void recheck();
  // The settings as stored now (config.json read afresh), for the review right before a public
  // action, so that a change saved by the panel or the console applies to a running agent; when
  // the file cannot be read, the in-memory settings with every switch on (the stricter value).
  static ReplySafetyGuard stored_now();

  const ReplySafetySettings& settings() const { return settings_; }

  ReviewResult review(std::string_view incoming, std::string_view outgoing) const;
  ReviewResult review_video_for_comment(std::string_view title = {}, std::string_view up_name = {},
                                        std::string_view subtitle_text = {},
                                        std::string_view comments_text = {}) const;
  DetectionResult detect_injection(std::string_view text) const;
  DetectionResult detect_leak(std::string_view text) const;
  // Every configured word contained in the text, whatever its tier (for logs and tests).
  std::vector<std::string> find_hits(std::string_view text) const;
  bool should_block(std::string_view text) const;
  // The reply maps (a JSON list) whose `text` is not blocked.
  Json filter_replies(const Json& replies) const;
  // The stricter pre-check of a video's title and description; follows only its own switch.
  bool is_video_comment_safe(std::string_view title, std::string_view description) const;

 private:
  std::vector<std::string> find_blocking_hits(std::string_view text) const;

  std::shared_ptr<const Json> explicit_config_;  // null: the process's configuration
  ReplySafetySettings settings_;
};

}  // namespace mirawen::security
