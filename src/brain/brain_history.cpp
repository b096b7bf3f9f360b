/*
 * Keeps the viewing history as one JSON document in memory and writes it whole after a change to
 * its entries. Adding an interaction and recording a view both append to the same array, which is
 * trimmed from the front before the save. Choosing a revisit saves nothing: it filters by score,
 * revisit count and cooldown, then picks an entry, and the cooldown starts only once
 * mark_revisited is called for that video. The methods dereference history_videos, so the document
 * must be loaded before they run.
 */
#include "brain/brain_history.hpp"

#include "brain/brain_runtime.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "utils/helpers.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace mirawen::brain {
namespace {

// The cooldown check reads this text back with parse_iso_datetime, so the two formats must stay
// compatible.
std::string now_text(TimePoint t) { return utils::local_iso(t); }

// A view stored without a score holds null here and counts as 0.0, so a positive minimum score
// keeps it out of the revisits.
double score_of(const Json& entry) {
  auto it = entry.find("score");
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::int64_t revisits_of(const Json& entry) {
  auto it = entry.find("revisit_count");
  return it != entry.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

bool never_revisited(const Json& entry) {
  auto it = entry.find("last_revisit");
  return it == entry.end() || it->is_null();
}

// Indexing creates a missing "videos" member, and a value of another type is replaced by an empty
// array, so callers can iterate and append without checking. The reference points into the
// document itself.
Json& videos_of(Json& doc) {
  Json& videos = doc["videos"];
  if (!videos.is_array()) videos = Json::array();
  return videos;
}

// New entries go to the back, so the oldest are dropped: with 201 entries the range from begin to
// end - 200 holds exactly one.
void keep_last(Json& videos) {
  if (videos.size() > BrainHistoryMixin::kMaxEntries)
    videos.erase(videos.begin(), videos.end() - static_cast<std::ptrdiff_t>(BrainHistoryMixin::kMaxEntries));
}

// Only null and the empty string count as absent; 0 and false are real values.
bool given(const Json& value) { return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty()); }

}  // namespace

// A document that can't be loaded or isn't an object becomes an empty history. A "videos" member
// of the wrong type passes through here and is corrected later by videos_of.
Json BrainHistoryMixin::_load_history_videos() {
  auto doc = detail::load_state_file(core::HISTORY_VIDEOS_FILE());
  if (!doc || !doc->is_object()) return Json{{"videos", Json::array()}};
  if (!doc->contains("videos")) (*doc)["videos"] = Json::array();
  return std::move(*doc);
}

void BrainHistoryMixin::_save_history_videos() {
  // A failure is logged by save_state_file; the list stays in memory and the next save writes it whole.
  (void)detail::save_state_file(core::HISTORY_VIDEOS_FILE(), *history_videos);
}

void BrainHistoryMixin::add_history_video(const std::string& bvid, const std::string& title, const std::string& up,
                                          const Json& aid, const std::string& action, double score,
                                          const std::string& pic) {
  if (score < core::frozen_settings().get<core::Setting::REVISIT_MIN_SCORE>()) return;
  Json& videos = videos_of(*history_videos);
  // The object check must come first, because value() throws on other JSON types. The Json()
  // default makes a missing field compare as null, which equals no string. A duplicate returns
  // before the save, so the stored entry and the file stay untouched.
  for (const auto& entry : videos) {
    if (entry.is_object() && entry.value("bvid", Json()) == bvid && entry.value("action", Json()) == action) return;
  }
  videos.push_back(Json{{"bvid", bvid},
                        {"title", title},
                        {"up", up},
                        {"aid", aid},
                        {"action", action},
                        {"score", score},
                        {"pic", pic},
                        {"time", now_text(now())},
                        {"revisit_count", 0},
                        {"last_revisit", nullptr}});
  keep_last(videos);
  _save_history_videos();
}

// Unlike add_history_video, this applies no minimum score. It builds a complete entry first, then
// either appends it or merges it into the stored view.
void BrainHistoryMixin::record_watched_video(const std::string& bvid, const std::string& title, const std::string& up,
                                             const Json& aid, const WatchedVideo& values) {
  // The stripped id is both stored and searched for, so stray spaces can't produce a second view
  // entry; a blank id records nothing.
  const std::string id(utils::strip(bvid));
  if (id.empty()) return;
  Json fresh{{"bvid", id},
             {"title", title},
             {"up", up},
             {"aid", given(aid) ? aid : Json(0)},
             {"action", "view"},
             {"pic", values.pic},
             {"duration", values.duration},
             {"source", values.source},
             {"result", values.result},
             {"interest_reason", values.interest_reason},
             {"score", values.score ? Json(*values.score) : Json()},
             {"time", now_text(now())},
             {"revisit_count", 0},
             {"last_revisit", nullptr}};
  Json& videos = videos_of(*history_videos);
  // This pointer aims into the array, which an append could reallocate; it is used only in the
  // branch that appends nothing.
  Json* stored = nullptr;
  for (auto& entry : videos) {
    if (entry.is_object() && entry.value("bvid", Json()) == id && entry.value("action", Json()) == "view") {
      stored = &entry;
      break;
    }
  }
  if (!stored) {
    videos.push_back(std::move(fresh));
  } else {
    // An empty interest_reason or a null score leaves the stored value alone, while a non-empty
    // result replaces it. The null last_revisit is skipped too, so watching again doesn't erase
    // the time the cooldown is measured from.
    for (const auto& [key, value] : fresh.items()) {
      if (given(value)) (*stored)[key] = value;
    }
  }
  keep_last(videos);
  _save_history_videos();
}

// Collects the eligible entries, then usually takes the best one never revisited and otherwise
// draws by weight. The result is a copy, so changing it doesn't alter the history.
std::optional<Json> BrainHistoryMixin::get_revisit_candidate() {
  const auto& settings = core::frozen_settings();
  const double min_score = settings.get<core::Setting::REVISIT_MIN_SCORE>();
  const std::int64_t max_per_video = settings.get<core::Setting::REVISIT_MAX_PER_VIDEO>();
  const auto cooldown = std::chrono::minutes(settings.get<core::Setting::REVISIT_PER_VIDEO_COOLDOWN_MINUTES>());
  const TimePoint at = now();

  // Pointers into the history array, valid because nothing is added or removed before the return.
  std::vector<const Json*> rested;
  for (const auto& entry : videos_of(*history_videos)) {
    if (!entry.is_object() || score_of(entry) < min_score || revisits_of(entry) >= max_per_video) continue;
    bool is_rested = never_revisited(entry);
    if (!is_rested) {
      const Json& last = entry["last_revisit"];
      auto when = last.is_string() ? utils::parse_iso_datetime(last.get<std::string>()) : std::nullopt;
      // A timestamp that isn't a string or can't be parsed counts as rested, so a damaged entry
      // isn't blocked for good.
      is_rested = !when || at - when->time_point() >= cooldown;
    }
    if (is_rested) rested.push_back(&entry);
  }
  if (rested.empty()) return std::nullopt;

  const Json* best_fresh = nullptr;
  for (const Json* entry : rested) {
    // The strict comparison keeps the older entry when scores tie.
    if (never_revisited(*entry) && (!best_fresh || score_of(*entry) > score_of(*best_fresh))) best_fresh = entry;
  }
  // About three times in ten the draw below decides even though a fresh entry exists, which gives
  // already revisited videos a chance.
  if (best_fresh && dice.random() < 0.7) return *best_fresh;

  // Each revisit lowers an entry's weight. Score 8 with no revisits weighs 8, score 9 with two
  // weighs 9 / 3 = 3, so the total is 11; r = 9.5 passes the first running sum of 8 and selects
  // the second entry.
  double total = 0;
  for (const Json* entry : rested) total += score_of(*entry) / (1.0 + static_cast<double>(revisits_of(*entry)));
  // Reached when the minimum score admits entries of 0, which leave no weight to draw from.
  if (total <= 0) return std::nullopt;
  const double r = dice.uniform(0, total);
  double running = 0;
  for (const Json* entry : rested) {
    running += score_of(*entry) / (1.0 + static_cast<double>(revisits_of(*entry)));
    if (running >= r) return *entry;
  }
  return *rested.back();
}

// A missing or non-numeric count is taken as 0 and becomes 1. An unknown video changes nothing and
// writes no file.
void BrainHistoryMixin::mark_revisited(const std::string& bvid) {
  for (auto& entry : videos_of(*history_videos)) {
    if (!entry.is_object() || entry.value("bvid", Json()) != bvid) continue;
    entry["revisit_count"] = revisits_of(entry) + 1;
    entry["last_revisit"] = now_text(now());
    _save_history_videos();
    return;
  }
}

}  // namespace mirawen::brain
