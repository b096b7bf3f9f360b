#pragma once
// What the agent watched, as the panel shows it: one card per video of `history_videos.json`,
// merged from its entries, with filters and counts; the panel's own cache of public video
// metadata (`watch_history_metadata.json`), fetched only on request, without cookies.

#include "utils/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::web_panel {

// A value as trimmed text: texts as they are, numbers as their JSON text, anything else empty.
std::string trimmed_text(const Json& v);
// trimmed_text of `obj`'s member `key`; empty when it is missing or `obj` is not an object.
std::string member_text(const Json& obj, const char* key);

inline constexpr std::string_view WATCH_HISTORY_METADATA_FILE = "watch_history_metadata.json";
inline constexpr std::string_view HISTORY_VIDEOS_FILE_NAME = "history_videos.json";

// The first "BV" + ten letters or digits (any case, between word boundaries) in a BV id or a video
// address, as "BV" + the ten characters as written; empty when there is none.
std::string _safe_watch_bvid(std::string_view text);
// "--:--" for 0 (or unreadable), M:SS below an hour, H:MM:SS from an hour.
std::string _watch_history_duration_label(const Json& seconds);
// An ISO time as "%Y-%m-%d %H:%M" (a trailing "Z" is UTC); an unreadable text its first 16
// characters; an empty one "--".
std::string _watch_history_time(std::string_view iso);
// The site's video page address of a BV id.
std::string watch_video_url(std::string_view bvid);

// The items ordered by the text of `key`, largest first; equal texts keep their order.
Json sorted_by_text_descending(Json items, const char* key);
// Every card, newest first. `kb_dir` is walked once to mark the videos archived as notes.
Json _watch_history_cards(const std::filesystem::path& data_dir, const std::filesystem::path& kb_dir);

// The query of GET /api/watch-history, from its raw parameters.
struct WatchHistoryQuery {
  long long offset = 0;
  long long limit = 36;
  std::string q;
  std::string filter = "all";
};
WatchHistoryQuery parse_watch_history_query(const std::string& offset, const std::string& limit, std::string q,
                                            std::string filter);
// Whether a card passes a filter ("all" and unknown names: always).
bool watch_card_passes(const Json& card, std::string_view filter);
// {ok, total, offset, limit, items, counts} over the given cards.
Json watch_history_page(const Json& cards, const WatchHistoryQuery& query);

// One video's public metadata from the site's view route (no cookies, 5 s): a metadata entry, or
// an empty object on any failure. Never throws.
Json _fetch_watch_history_metadata(std::string_view bvid);

struct MetadataFetchCount {
  int fetched = 0;
  int failed = 0;
};
// The first `maximum` distinct valid BV ids that are not cached yet, fetched by at most 3 workers;
// the cache is written once when any fetch succeeded.
MetadataFetchCount _cache_watch_history_metadata(const std::filesystem::path& data_dir,
                                                 const std::vector<std::string>& bvids, std::size_t maximum = 8);
// The first 12 distinct valid BV ids, fetched again whether cached or not, by 3 workers; the
// cache is written once when any fetch succeeded.
MetadataFetchCount enrich_watch_history_metadata(const std::filesystem::path& data_dir, const std::vector<std::string>& bvids);
// The first `maximum` distinct valid BV ids of a list of texts and addresses.
std::vector<std::string> distinct_watch_bvids(const std::vector<std::string>& texts, std::size_t maximum);

}  // namespace mirawen::web_panel
