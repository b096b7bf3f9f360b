#pragma once
// The agent's concern of cover vision, the interest judgement and the comment context. It also
// holds the switches that decide whether the agent sends images to the model at all.

#include "brain/agent_record.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::brain {

struct InterestVerdict {
  bool interested = false;
  std::vector<std::string> matched;  // interest keywords, no repeats, first-seen order
  std::string reason;
};

// The most bytes of one comment picture that are fetched.
inline constexpr std::size_t kMaxCommentImageBytes = 6 * 1024 * 1024;

class BrainInteractMixin : public virtual AgentRecord {
 public:
  // The live opt-in to image input (`vision.multimodal_enabled`, off by default).
  static bool _multimodal_enabled();
  // True when no image of any kind (cover, comment picture, frame, grid) may be sent.
  static bool _is_vision_globally_disabled();

  // The cover impression: (description of at most 15 characters, score); score 0 when none was made.
  awaitable<std::pair<std::string, double>> analyze_vision(std::string cover_url);
  // `tags` is one comma-separated text.
  awaitable<InterestVerdict> judge_interest_with_ai(std::string title, std::string up_name, std::string cover_desc,
                                                    double cover_score, std::string tags = "",
                                                    std::string category = "", std::string description = "");
  // (context text, list of {id, user, user_id, content, pic_info}) of the video's hot comments.
  awaitable<std::pair<std::string, Json>> _get_comments_context(std::int64_t aid);

  // The addresses to try for a comment picture, the given one first.
  static std::vector<std::string> _comment_image_urls(const std::string& url);
  // Whether a comment picture may be fetched: https on the site's image hosts.
  static bool _comment_image_allowed(const std::string& url);
  // (bytes, MIME type); throws when every try failed or the address is not allowed.
  awaitable<std::pair<std::string, std::string>> _download_comment_image(std::string comment_id, int index,
                                                                         std::string url);
  // The joined descriptions of the pictures, or empty text.
  awaitable<std::string> _analyze_comment_images(std::string comment_id, std::vector<std::string> urls,
                                                 std::string comment_text);
};

}  // namespace mirawen::brain
