/*
 * Maintains a JSON library made of two lists, folders and items, where an item points to its
 * folder by folder_id and not by name. Reads and writes reduce the stored document to those two
 * lists first, so the rest of the code can index entries without checking their shape. A video
 * comes in through add_video, which looks up the folder, checks for a duplicate and appends inside
 * one update callback. auto_collect_video puts the conditions from the settings in front of it,
 * and backfill_from_history merges history rows into one card per bvid before sending each card
 * down that same path.
 */
#include "services/local_favorites.hpp"

#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "utils/random.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::services {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<utils::SharedDocument> library_doc(const OptionalFolder& data_dir) {
  return utils::SharedDocument::open((data_dir ? *data_dir : core::DATA_DIR()) / LOCAL_FAVORITES_FILE);
}

// A missing key, a value that is not a list or a document that is not a map gives an empty list.
// The contains test must come before the const [] lookup, which is undefined for an absent key.
Json map_entries(const Json& doc, const char* key) {
  Json out = Json::array();
  if (!doc.is_object() || !doc.contains(key) || !doc[key].is_array()) return out;
  for (const auto& e : doc[key]) {
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

// Builds a fresh map from two keys, so anything else stored at the top level is gone after the
// next write.
Json normalized_favorites(const Json& doc) { return {{"folders", map_entries(doc, "folders")}, {"items", map_entries(doc, "items")}}; }

// A value as text: texts as they are, null as empty, anything else as its JSON text.
std::string favorites_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "" : v.dump();
}

std::string member_text(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? favorites_text_of(obj[key]) : "";
}

std::string clean_cut(const std::string& s, std::size_t n) { return utils::cp_cut(utils::fix_utf8(s), n); }

Json number_or_zero(const Json& video, const char* key) {
  if (!video.contains(key) || video[key].is_null()) return 0;
  return video[key];
}

double score_of(const Json& v) {
  if (!v.is_object() || !v.contains("score") || !v["score"].is_number()) return 0.0;
  return v["score"].get<double>();
}

// Starts from the defaults and overrides them key by key. auto_collect_video reads the result with
// typed get calls, so min_score is taken over just when it is a number: "9" as text leaves 8.0 in
// place.
Json settings_of(const Json& config) {
  Json s = {{"auto_collect_enabled", true}, {"min_score", 8.0}, {"folder_name", DEFAULT_FAVORITES_FOLDER}, {"require_interest_match", true}};
  if (!config.is_object() || !config.contains("local_favorites") || !config["local_favorites"].is_object()) return s;
  const Json& stored = config["local_favorites"];
  for (const char* key : {"auto_collect_enabled", "require_interest_match"}) {
    if (stored.contains(key)) s[key] = core::detail::truthy(stored[key]);
  }
  if (stored.contains("min_score") && stored["min_score"].is_number()) s["min_score"] = stored["min_score"].get<double>();
  if (stored.contains("folder_name")) s["folder_name"] = favorites_text_of(stored["folder_name"]);
  return s;
}

bool has_value(const Json& row, const char* key) {
  if (!row.contains(key) || row[key].is_null()) return false;
  return !(row[key].is_string() && row[key].get_ref<const std::string&>().empty());
}

}  // namespace

Json read_library(const OptionalFolder& data_dir) { return normalized_favorites(library_doc(data_dir)->read()); }

void write_library(const Json& library, const OptionalFolder& data_dir) {
  auto doc = library_doc(data_dir);
  if (!doc->update([&](Json& d) {
        d = normalized_favorites(library);
        return true;
      })) {
    throw std::runtime_error("无法写入本地收藏: " + doc->path().string());
  }
}

bool update_library(const std::function<bool(Json& library)>& change, const OptionalFolder& data_dir) {
  return library_doc(data_dir)->update([&](Json& d) {
    // The callback edits a copy, so changes made before it answers false never reach the document.
    Json lib = normalized_favorites(d);
    if (!change(lib)) return false;
    d = normalized_favorites(lib);
    return true;
  });
}

Json new_folder(std::string_view name) {
  return {{"id", utils::uuid4_hex().substr(0, 12)},
          {"name", clean_cut(std::string(utils::strip(name)), 60)},
          {"created_at", utils::now_iso(utils::IsoPrecision::kSeconds)},
          {"managed_by", "local_ai_and_user"}};
}

Json add_video(std::string_view folder_name, const Json& video, std::string_view source, const OptionalFolder& data_dir) {
  std::string bvid(utils::strip(member_text(video, "bvid")));
  if (!bvid.starts_with("BV")) return {{"added", false}, {"reason", "invalid_bvid"}};
  std::string wanted = utils::casefold(utils::strip(folder_name));

  Json result;
  auto doc = library_doc(data_dir);
  bool ok = doc->update([&](Json& d) {
    Json lib = normalized_favorites(d);
    // Points into lib["folders"]. push_back may move the elements, so for a new folder the pointer
    // is taken after the insertion, and nothing may be added to that list while it is in use.
    Json* folder = nullptr;
    for (auto& f : lib["folders"]) {
      if (utils::casefold(member_text(f, "name")) == wanted) {
        folder = &f;
        break;
      }
    }
    if (!folder) {
      lib["folders"].push_back(new_folder(folder_name));
      folder = &lib["folders"].back();
    }
    std::string folder_id = member_text(*folder, "id");
    for (const auto& item : lib["items"]) {
      // A duplicate is the same bvid in the same folder; the video may also sit in another one.
      // Answering false drops lib and leaves d as it was.
      if (member_text(item, "folder_id") == folder_id && member_text(item, "bvid") == bvid) {
        result = {{"added", false}, {"reason", "duplicate"}, {"folder", *folder}};
        return false;
      }
    }
    std::string cover = member_text(video, "cover");
    if (cover.empty()) cover = member_text(video, "pic");
    std::string src = source.empty() ? std::string(AUTO_COLLECT_SOURCE) : std::string(source);
    Json item = {
        {"folder_id", folder_id},
        {"bvid", bvid},
        {"added_at", utils::now_iso(utils::IsoPrecision::kSeconds)},
        {"source", clean_cut(src, 40)},
        {"title", clean_cut(member_text(video, "title"), 200)},
        {"up", clean_cut(member_text(video, "up"), 100)},
        {"cover", clean_cut(cover, 1000)},
        {"duration", number_or_zero(video, "duration")},
        {"score", number_or_zero(video, "score")},
        {"category", clean_cut(member_text(video, "category"), 80)},
        {"interest_reason", clean_cut(member_text(video, "interest_reason"), 500)},
        {"url", std::string(vidkit::MAIN_HOST) + "/video/" + bvid},
    };
    // Copies the item and the folder before the next two lines move item and lib away.
    result = {{"added", true}, {"folder", *folder}, {"item", item}};
    lib["items"].push_back(std::move(item));
    d = std::move(lib);
    return true;
  });
  // A duplicate arrives here too, so this relies on update answering false for a failed write and
  // not for an unchanged document.
  if (!ok) throw std::runtime_error("无法写入本地收藏: " + doc->path().string());
  return result;
}

Json auto_collect_video(const Json& config, const Json& video, bool interested, const OptionalFolder& data_dir) {
  Json s = settings_of(config);
  if (!s["auto_collect_enabled"].get<bool>()) return {{"added", false}, {"reason", "disabled"}};
  // A score equal to the limit passes: 8.0 against 8.0 is collected, 7.9 is not. Missing or
  // non-numeric scores count as 0.
  if (score_of(video) < s["min_score"].get<double>()) return {{"added", false}, {"reason", "score"}};
  if (s["require_interest_match"].get<bool>() && !interested) return {{"added", false}, {"reason", "interest"}};
  std::string folder(utils::strip(s["folder_name"].get<std::string>()));
  return add_video(folder.empty() ? DEFAULT_FAVORITES_FOLDER : folder, video, AUTO_COLLECT_SOURCE, data_dir);
}

int backfill_from_history(const Json& config, const Json& history, const OptionalFolder& data_dir) {
  struct Card {
    Json video;
    bool rejected = false;
    bool showed_interest = false;
  };
  std::vector<Card> cards;
  if (history.is_object() && history.contains("videos") && history["videos"].is_array()) {
    for (const auto& row : history["videos"]) {
      if (!row.is_object()) continue;
      std::string bvid(utils::strip(member_text(row, "bvid")));
      if (!bvid.starts_with("BV")) continue;
      auto it = std::find_if(cards.begin(), cards.end(), [&](const Card& c) { return c.video["bvid"] == bvid; });
      if (it == cards.end()) {
        cards.push_back({{{"bvid", bvid}, {"score", 0}}});
        it = cards.end() - 1;
      }
      for (const char* key : {"title", "up", "pic", "cover", "duration", "category", "interest_reason"}) {
        if (has_value(row, key)) it->video[key] = row[key];
      }
      // Keeps the highest score: rows with 6.5, 8.2 and 7.0 leave 8.2. The fields above take the
      // last row that has a value instead.
      if (row.contains("score") && row["score"].is_number() && row["score"].get<double>() > score_of(it->video)) {
        it->video["score"] = row["score"];
      }
      std::string result = member_text(row, "result");
      for (const char* word : {"跳过", "不匹配", "拦截"}) {
        if (result.find(word) != std::string::npos) it->rejected = true;
      }
      std::string action = member_text(row, "action");
      if (action == "fav" || action == "like") it->showed_interest = true;
    }
  }
  int added = 0;
  for (const auto& card : cards) {
    // A refusal in one row outweighs a like in another. The flag matters just when
    // require_interest_match is on.
    bool interested = (!member_text(card.video, "interest_reason").empty() || card.showed_interest) && !card.rejected;
    // Runs one update per card, so a write failure that throws midway leaves the earlier cards
    // stored. Duplicates are not counted.
    if (auto_collect_video(config, card.video, interested, data_dir)["added"] == true) ++added;
  }
  return added;
}

}  // namespace mirawen::services
