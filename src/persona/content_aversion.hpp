#pragma once
// Two guards of the agent's viewing: what the user dislikes (content_aversions.json: reported
// uploaders, click-bait phrases, disliked tags) and how varied the recent viewing is across ten
// fixed content groups (the filter-bubble detector).

#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::persona {

// The click-bait phrases a report looks for in a title, in order.
const std::vector<std::string>& clickbait_phrases();
// The ten content groups in order, each with the keywords that map a category to it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& category_groups();

struct AversionScore {
  double score = 0.0;
  std::vector<std::string> reasons;  // only the reasons that raised the score
};

class AversionSystem {
 public:
  AversionSystem();

  // Uploader ids are given as text (numbers as their digits).
  bool is_blacklisted_up(const std::string& up_uid);
  AversionScore get_aversion_score(const std::string& title = "", const std::vector<std::string>& tags = {},
                                   const std::string& up_uid = "");
  // The video id and the tags are accepted and not stored.
  void report_aversion(const std::string& bvid, const std::string& title, const std::string& reason = "",
                       const std::vector<std::string>& tags = {}, const std::string& up_uid = "", const std::string& up_name = "");
  // Tags with an aversion of at least 0.6, then the names of uploaders reported at least 3 times.
  std::vector<std::string> get_safe_search_exclusions();
  // The document, defaults filled in.
  Json document();

 private:
  std::shared_ptr<utils::SharedDocument> doc_;
};

class InfoCocoonDetector {
 public:
  InfoCocoonDetector();
  ~InfoCocoonDetector();

  // `views`: maps with `category`, `tags` (list) and `title`. The current interests are not used.
  Json analyze(const Json& views);
  Json analyze(const Json& views, const Json& current_interests);
  // The boundary-breaking lists of the dominant groups that have one, else the default list.
  static std::vector<std::string> get_breakout_keywords(const std::vector<std::string>& dominant_groups);
  // The last result (an empty map before the first analysis).
  const Json& metrics() const { return *metrics_; }

 private:
  std::unique_ptr<Json> metrics_;
};

}  // namespace mirawen::persona
