#pragma once
// The interest engine: decides cheaply, before any model is asked, whether a video fits the user's
// interests (pass, block or undecided), and keeps its keywords, exclusion words, the tags of
// watched videos and its settings in interest_engine.json. The file goes through the store kit:
// every change starts from the document as it is on disk, so edits saved meanwhile by the console
// or the web panel are kept, and readers see them at once.

#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::services {

inline constexpr std::string_view ENGINE_VERSION = "2.0";

// The defaults of interest_engine.json.
const Json& default_engine_config();

struct MatchResult {
  std::optional<bool> passed;  // true: pass, false: block, empty: undecided (ask the model)
  std::vector<std::string> matched_keywords;
  std::string match_reason;
  std::map<std::string, double> scores;
  double total_score = 0.0;
};

// What `match` looks at of a video. The tags are one text (callers join them with commas); the
// cover impression is accepted and does not affect the result.
struct VideoFacts {
  std::string title{};
  std::string tags{};
  std::string description{};
  std::string up_name{};
  std::string category{};
  std::string cover_impression{};
  double cover_score = 0.0;
  double ai_quality_score = 7.0;
};

class InterestEngine {
 public:
  // The Data folder's interest_engine.json, or `path`. Migrates the legacy list beside it when
  // the file is missing or does not parse.
  InterestEngine();
  explicit InterestEngine(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return doc_->path(); }
  // The whole document: the file deep-merged over the defaults.
  Json document();
  // Sets `updated_at` and writes the document; false on a file-system error.
  [[nodiscard]] bool save();

  Json settings();
  std::string proxy_mode();
  Json interests_list();
  std::vector<std::string> negative_keywords();
  bool scoring_enabled();
  double serendipity_rate();
  std::vector<std::string> history_tags();
  std::vector<std::string> get_keywords();
  std::size_t get_interest_count();

  [[nodiscard]] bool add_interest(std::string_view keyword, const std::string& weight = "medium",
                    const std::vector<std::string>& synonyms = {}, bool auto_suggested = false);
  [[nodiscard]] bool remove_interest(std::string_view keyword);
  // Compares the keyword exactly and stores the weight unchecked.
  [[nodiscard]] bool update_weight(std::string_view keyword, const std::string& weight);
  [[nodiscard]] bool add_negative(std::string_view word);
  [[nodiscard]] bool remove_negative(std::string_view word);

  MatchResult match(const VideoFacts& video);
  bool should_serendipity();

  // `profile` offers `surface_interests` (or `L1`), `deep_motivations` and `declining`; a surface
  // map that holds a `tags` map is read through it. Returns the number of keywords added.
  int sync_from_psycho(const Json& profile);

  void record_watched(std::string_view tags, std::string_view category);

  bool should_suggest_keywords();
  std::string generate_suggest_prompt(const std::vector<std::string>& recent_titles);
  // Throws std::invalid_argument for a suggestion that is not text.
  int apply_ai_suggestions(const Json& suggestions);

  Json get_stats();
  void display_settings();

  // Read-change-write of the whole merged document for its editors: `fn` answers whether it
  // changed anything; true only when it did and the file was written (with `updated_at` stamped).
  [[nodiscard]] bool edit(const std::function<bool(Json& doc)>& fn);

 private:
  void migrate_legacy_list();

  std::shared_ptr<utils::SharedDocument> doc_;
};

// What the console hands to sync_from_psycho from a stored psycho_profile.json document: its
// `surface_interests` and `deep_motivations` as stored, and as declining topics the `declining`
// of the last evolution period.
Json psycho_sync_source(const Json& psycho_doc);

// The process-wide engine, created on first use; reset_engine drops it.
std::shared_ptr<InterestEngine> get_engine();
void reset_engine();

}  // namespace mirawen::services
