// The routes of what the agent watched: the watch-history cards with their filters, the removal
// of local history records, the metadata enrichment, and the local favourites library.

#include "services/local_favorites.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/watch_history.hpp"

#include <algorithm>
#include <map>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

// Accepts nothing but the JSON boolean true. A missing key, the text "true" or the number 1 all
// count as unconfirmed, so a loosely built request cannot start a removal.
bool confirmed(const Json& body) {
  auto it = body.find("confirmed");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Treats a missing key, null and the empty text alike as no value, while 0 does count as one. That
// differs from meaningful(), and it lets a favourite's score of 0 still replace the score on its
// history card.
bool has_value(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// A non-zero number, or a non-empty text: what the stored metadata means by a value.
bool meaningful(const Json& v) {
  // Zero is no value here, so a cached count or duration of 0 does not overwrite what a card
  // already shows. Callers read through value(key, Json()), which turns a missing key into null
  // and so into false on the last line.
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.is_null();
}

// ---- favourites ----------------------------------------------------------------------------------

// The displayed card of one favourite item: its history card (or one built from the metadata and
// the item), then the item's own score and reason, then the cached public metadata on top.
Json favorite_card(const std::string& bvid, const Json& item, const Json* history_card, const Json& meta) {
  // Static, because the reference below may stay bound to it. With metadata that is not an object,
  // the lookups in this method then find nothing instead of failing on a wrong type.
  static const Json empty = Json::object();
  const Json& m = meta.is_object() ? meta : empty;
  // Picks the first non-empty text, in the order the values are listed, or else the fallback. With
  // no cached title and the item title "A" it gives "A"; with both empty, the BV id serves as the
  // title.
  auto first = [&](std::initializer_list<std::string> values, const std::string& fallback) {
    for (const auto& v : values) {
      if (!v.empty()) return v;
    }
    return fallback;
  };
  Json card;
  // The history card is copied, since the pointer leads into the card list that
  // favorites_payload() still holds and may use again for the same video in another folder.
  if (history_card) {
    card = *history_card;
  } else {
    // Without a history card, the cached metadata goes before the item's own fields. m is const,
    // and operator[] on a const object needs the key to exist, so each m[...] here comes after a
    // value() or contains() test.
    card = {{"bvid", bvid},
            {"title", first({member_text(m, "title"), member_text(item, "title")}, bvid)},
            {"up", first({member_text(m, "up"), member_text(item, "up")}, "未知 UP")},
            {"cover", first({member_text(m, "pic"), member_text(item, "cover")}, "")},
            {"duration", meaningful(m.value("duration", Json())) ? _watch_history_duration_label(m["duration"])
                                                                 : _watch_history_duration_label(item.value("duration", Json()))},
            {"category", first({member_text(m, "category"), member_text(item, "category")}, "")},
            {"url", watch_video_url(bvid)}};
    // Counts that are not cached are stored as null, so a built card still carries these four
    // keys.
    for (const char* key : {"view_count", "like_count", "coin_count", "favorite_count"}) {
      card[key] = m.contains(key) ? m[key] : Json(nullptr);
    }
  }
  // The item's own score and reason replace those of the history card, but only when present; an
  // item without them leaves the history card's values standing.
  if (has_value(item, "score")) card["score"] = item["score"];
  if (std::string reason = member_text(item, "interest_reason"); !reason.empty()) card["interest_reason"] = reason;
  // Runs for both kinds of card, so a history card is refreshed from the cache as well. The cover
  // and duration stand apart from the loop below because the cache names the cover "pic" and the
  // duration must be turned into a label.
  if (meaningful(m.value("pic", Json()))) card["cover"] = m["pic"];
  if (meaningful(m.value("duration", Json()))) card["duration"] = _watch_history_duration_label(m["duration"]);
  for (const char* key : {"category", "view_count", "like_count", "coin_count", "favorite_count", "title", "up"}) {
    // Only a meaningful value replaces the card's own: a cached view_count of 0 or an empty title
    // leaves what the card had.
    if (meaningful(m.value(key, Json()))) card[key] = m[key];
  }
  card["favorite_added_at"] = _watch_history_time(member_text(item, "added_at"));
  std::string source = member_text(item, "source");
  card["favorite_source"] = source.empty() ? "用户管理" : source;
  return card;
}

// Builds the whole answer from disk on each call: the library, the history cards and the metadata
// cache are read again, so a handler that calls this after its write shows the new state.
Json favorites_payload(const fs::path& data_dir, const fs::path& kb_dir) {
  Json library = services::read_library(data_dir);
  Json cards = _watch_history_cards(data_dir, kb_dir);
  std::map<std::string, const Json*> by_id;
  // The map holds pointers into `cards`, so that array must not be changed or moved while by_id is
  // in use. emplace keeps the first card if two share a BV id.
  for (const Json& card : cards) by_id.emplace(card["bvid"].get<std::string>(), &card);
  Json meta_cache = read_json(data_dir / WATCH_HISTORY_METADATA_FILE, Json::object());
  if (!meta_cache.is_object()) meta_cache = Json::object();

  Json folders = Json::array();
  for (const Json& folder : library["folders"]) {
    const std::string folder_id = member_text(folder, "id");
    Json items = Json::array();
    for (const Json& item : library["items"]) {
      // Items are matched to folders by scanning the full item list for each folder. An item whose
      // folder_id names no listed folder therefore appears nowhere in the answer.
      if (member_text(item, "folder_id") != folder_id) continue;
      // The stored id is put through the same check as a posted one. An item whose id does not
      // pass is left out of both the list and its count, but stays in the library.
      std::string bvid = _safe_watch_bvid(member_text(item, "bvid"));
      if (bvid.empty()) continue;
      auto known = by_id.find(bvid);
      items.push_back(favorite_card(bvid, item, known == by_id.end() ? nullptr : known->second,
                                    meta_cache.value(bvid, Json::object())));
    }
    // Sorts by the time text that favorite_card() wrote, not by the raw added_at of the item, so
    // the cards have to be built first.
    items = sorted_by_text_descending(std::move(items), "favorite_added_at");
    Json out = folder;
    // The count must be taken before the next line moves the items away. It covers the items
    // shown, after those with an unusable id were dropped.
    out["count"] = items.size();
    out["items"] = std::move(items);
    folders.push_back(std::move(out));
  }
  return {{"folders", folders}, {"available_count", cards.size()}};
}

// The library must already hold a "folders" array, as it is const here and a missing key cannot be
// looked up with operator[]. The id is compared exactly, with no trimming or change of case.
bool folder_exists(const Json& library, const std::string& folder_id) {
  return std::any_of(library["folders"].begin(), library["folders"].end(),
                     [&](const Json& f) { return member_text(f, "id") == folder_id; });
}

// Only the stored id is normalised here; the bvid passed in must already have gone through
// _safe_watch_bvid(), or an equal video could be missed. The same video in another folder does not
// count.
bool folder_holds(const Json& library, const std::string& folder_id, const std::string& bvid) {
  return std::any_of(library["items"].begin(), library["items"].end(), [&](const Json& item) {
    return member_text(item, "folder_id") == folder_id && _safe_watch_bvid(member_text(item, "bvid")) == bvid;
  });
}

// Makes an item with just these four fields; title, cover and counts are left to the metadata
// cache, which favorite_card() reads at display time. The source is cut to 40 code points, as it
// can come from the request.
Json new_item(const std::string& folder_id, const std::string& bvid, const std::string& source) {
  return {{"folder_id", folder_id},
          {"bvid", bvid},
          {"added_at", utils::now_iso(utils::IsoPrecision::kSeconds)},
          {"source", utils::cp_cut(source, 40)}};
}

}  // namespace

void Panel::Impl::register_history_routes() {
  // Both paths are captured by value in the handlers, because the handlers run long after this
  // method has returned and its locals are gone.
  const fs::path history_file = options.data_dir / HISTORY_VIDEOS_FILE_NAME;
  const fs::path meta_file = options.data_dir / WATCH_HISTORY_METADATA_FILE;

  server.Get("/api/watch-history", [this](const httplib::Request& req, httplib::Response& res) {
    WatchHistoryQuery query = parse_watch_history_query(req.get_param_value("offset"), req.get_param_value("limit"),
                                                        req.get_param_value("q"), req.get_param_value("filter"));
    send_json(res, watch_history_page(_watch_history_cards(options.data_dir, active_knowledge_base_dir(config_file)), query));
  });

  server.Post("/api/watch-history/remove", [this, history_file, meta_file](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    // The confirmation is tested before anything else, so an unconfirmed request is refused
    // without the history file being read.
    if (!confirmed(body)) return send_refusal(res, 400, "请先确认删除本地视频记忆");
    std::string bvid = _safe_watch_bvid(body_text(body, "bvid"));
    if (bvid.empty()) return send_refusal(res, 400, "无效的视频 BV 号");
    Json history = read_json(history_file, Json::object());
    int removed = 0;
    if (history.is_object() && history.contains("videos") && history["videos"].is_array()) {
      Json kept = Json::array();
      // Rebuilds the list without the video. A video may have several records, and each whose
      // normalised id matches is dropped and counted: three records of one id give removed = 3.
      // Entries that are not objects are kept as they are.
      for (const Json& entry : history["videos"]) {
        if (entry.is_object() && _safe_watch_bvid(member_text(entry, "bvid")) == bvid) {
          ++removed;
        } else {
          kept.push_back(entry);
        }
      }
      history["videos"] = std::move(kept);
    }
    // Tested before the write, so a request for an unknown video leaves the file untouched.
    if (removed == 0) return send_refusal(res, 404, "本地视频记忆不存在");
    if (!write_json(history_file, history)) return send_refusal(res, 500, "本地视频记忆写入失败");
    Json cache = read_json(meta_file, Json::object());
    // A best-effort cache: an entry left for a removed video is never shown and costs nothing.
    if (cache.is_object() && cache.erase(bvid) > 0) (void)write_json(meta_file, cache);
    log.log_line("[HISTORY] 已删除本地视频记忆: " + bvid + " (" + std::to_string(removed) + " 条记录)");
    send_json(res, {{"ok", true}, {"removed", removed}, {"message", "已删除本地视频记忆"}});
  });

  server.Post("/api/watch-history/remove-unmatched", [this, history_file](const httplib::Request& req, httplib::Response& res) {
    if (!confirmed(lenient_json_body(req))) return send_refusal(res, 400, "请先确认清理本地不匹配记录");
    Json history = read_json(history_file, Json::object());
    if (!history.is_object()) history = Json::object();
    int removed = 0;
    Json kept = Json::array();
    if (history.contains("videos") && history["videos"].is_array()) {
      for (const Json& entry : history["videos"]) {
        std::string result = member_text(entry, "result");
        // An entry goes when its result contains one of these phrases anywhere, so text before or
        // after the phrase does not matter. Entries with no such phrase in their result are kept.
        bool unmatched = result.find("兴趣不匹配") != std::string::npos || result.find("已跳过") != std::string::npos ||
                         result.find("避雷策略拦截") != std::string::npos;
        if (unmatched) {
          ++removed;
        } else {
          kept.push_back(entry);
        }
      }
      history["videos"] = std::move(kept);
    }
    // Written even when nothing matched, so a repeated clean-up answers ok with removed = 0
    // instead of a 404. The metadata cache is left alone here, unlike in the removal of a single
    // video.
    if (!write_json(history_file, history)) return send_refusal(res, 500, "本地视频记忆写入失败");
    log.log_line("[HISTORY] 已清理本地不匹配记录: " + std::to_string(removed) + " 条");
    send_json(res, {{"ok", true}, {"removed", removed}, {"message", "已清理 " + std::to_string(removed) + " 条本地不匹配记录"}});
  });

  server.Post("/api/watch-history/enrich", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    std::vector<std::string> texts;
    if (body.contains("bvids") && body["bvids"].is_array()) {
      for (const Json& v : body["bvids"]) texts.push_back(trimmed_text(v));
    }
    // Asks for just one distinct id, which is enough to know whether the list holds anything
    // usable; the full list goes to the enrichment below. A missing or wrongly typed "bvids" ends
    // here too, as texts is then empty.
    if (distinct_watch_bvids(texts, 1).empty()) return send_refusal(res, 400, "没有可补全的视频记录");
    MetadataFetchCount count = enrich_watch_history_metadata(options.data_dir, texts);
    log.log_line("[HISTORY] 补全观看历史资料: 成功 " + std::to_string(count.fetched) + " 条，失败 " +
                 std::to_string(count.failed) + " 条");
    // The cards are built after the enrichment, so the answer can already show what was fetched.
    // Failed fetches are reported as a number and do not turn the answer into a refusal.
    send_json(res, {{"ok", true},
                    {"fetched", count.fetched},
                    {"failed", count.failed},
                    {"items", _watch_history_cards(options.data_dir, active_knowledge_base_dir(config_file))}});
  });
}

void Panel::Impl::register_favorites_routes() {
  auto payload = [this] { return favorites_payload(options.data_dir, active_knowledge_base_dir(config_file)); };
  // The payload is read when the answer is put together, not when the route is registered, so
  // callers must finish their writes first. update() lets the payload's folders and
  // available_count replace keys of the same name.
  auto with_payload = [payload](Json answer) {
    answer.update(payload());
    return answer;
  };
  // First `maximum` distinct BV ids of the items (of one folder, or all) that are not cached yet.
  auto cache_items = [this](const std::string* folder_id, std::size_t maximum) {
    // Reads the library itself instead of taking the caller's copy, so items added just before the
    // call are included. A null folder_id stands for the whole library.
    Json library = services::read_library(options.data_dir);
    std::vector<std::string> texts;
    for (const Json& item : library["items"]) {
      if (!folder_id || member_text(item, "folder_id") == *folder_id) texts.push_back(member_text(item, "bvid"));
    }
    return _cache_watch_history_metadata(options.data_dir, texts, maximum);
  };

  server.Get("/api/favorites", [this, with_payload, cache_items](const httplib::Request& req, httplib::Response& res) {
    Json library = services::read_library(options.data_dir);
    // Only a library without items is filled from the history. The local copy is not used after
    // this point; with_payload() reads the library again and so picks up what the backfill wrote.
    if (library["items"].empty()) {
      services::backfill_from_history(read_json(config_file, Json::object()),
                                      read_json(options.data_dir / HISTORY_VIDEOS_FILE_NAME, Json::object()),
                                      options.data_dir);
    }
    std::string enrich = req.get_param_value("enrich");
    // Fetching is opt-in by "1" or "true" and takes at most 8 ids in one request, which bounds how
    // much a plain page load can wait for. The count of failures is not reported here.
    if (enrich == "1" || enrich == "true") cache_items(nullptr, 8);
    send_json(res, with_payload({{"ok", true}}));
  });

  server.Post("/api/favorites/folders", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name(utils::strip(body_text(lenient_json_body(req), "name")));
    if (name.empty()) return send_refusal(res, 400, "收藏夹名称不能为空");
    Json folder;
    bool duplicate = false;
    bool written = services::update_library(
        [&](Json& library) {
          // Names are compared without regard to case, so "Music" is refused while "music" exists.
          // The comparison runs inside the edit, on the same library the new folder would be added
          // to.
          const std::string wanted = utils::casefold(name);
          for (const Json& f : library["folders"]) {
            if (utils::casefold(member_text(f, "name")) == wanted) {
              duplicate = true;
              return false;
            }
          }
          folder = services::new_folder(name);
          library["folders"].push_back(folder);
          return true;
        },
        options.data_dir);
    // Tested before `written`, because the duplicate branch also returns false from the edit, and
    // the client should get a 409 for the name, not a 500 for a failed write.
    if (duplicate) return send_refusal(res, 409, "已有同名收藏夹");
    if (!written) return send_refusal(res, 500, "收藏夹写入失败");
    send_json(res, {{"ok", true}, {"folder", folder}, {"message", "已创建收藏夹“" + folder["name"].get<std::string>() + "”"}});
  });

  server.Put(R"(/api/favorites/folders/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string folder_id = req.matches[1];
    std::string name = utils::cp_cut(utils::strip(body_text(lenient_json_body(req), "name")), 60);
    int status = 200;
    Json folder;
    bool written = services::update_library(
        [&](Json& library) {
          for (Json& f : library["folders"]) {
            if (member_text(f, "id") != folder_id) continue;
            // The comma expression sets the status and still returns false, which keeps the
            // lambda's return type bool. As the name is tested only once the id has matched, an
            // unknown folder answers 404 even with an empty name.
            if (name.empty()) return (status = 400), false;
            f["name"] = name;
            // Copied after the rename, so the answer carries the new name.
            folder = f;
            return true;
          }
          return (status = 404), false;
        },
        options.data_dir);
    if (status == 404) return send_refusal(res, 404, "收藏夹不存在");
    if (status == 400) return send_refusal(res, 400, "收藏夹名称不能为空");
    if (!written) return send_refusal(res, 500, "收藏夹写入失败");
    send_json(res, {{"ok", true}, {"folder", folder}, {"message", "收藏夹已重命名"}});
  });

  server.Delete(R"(/api/favorites/folders/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string folder_id = req.matches[1];
    bool found = false;
    bool written = services::update_library(
        [&](Json& library) {
          if (!(found = folder_exists(library, folder_id))) return false;
          Json folders = Json::array(), items = Json::array();
          for (const Json& f : library["folders"]) {
            if (member_text(f, "id") != folder_id) folders.push_back(f);
          }
          for (const Json& item : library["items"]) {
            if (member_text(item, "folder_id") != folder_id) items.push_back(item);
          }
          // The folder and its items go in one edit. Done as two, a failure in between could leave
          // items that point to a folder that no longer exists.
          library = {{"folders", folders}, {"items", items}};
          return true;
        },
        options.data_dir);
    // A library that could not be locked or read was never searched for the folder.
    if (!written) return send_refusal(res, 500, "收藏夹写入失败");
    if (!found) return send_refusal(res, 404, "收藏夹不存在");
    send_json(res, {{"ok", true}, {"message", "收藏夹及其中的本地条目已删除"}});
  });

  // The folder is checked before the BV id, so a wrong folder is named first.
  auto item_request = [this](const httplib::Request& req, httplib::Response& res, std::string& folder_id, std::string& bvid,
                             Json& body) {
    body = lenient_json_body(req);
    folder_id = body_text(body, "folder_id");
    if (!folder_exists(services::read_library(options.data_dir), folder_id)) return send_refusal(res, 400, "请选择有效收藏夹"), false;
    bvid = _safe_watch_bvid(body_text(body, "bvid"));
    if (bvid.empty()) return send_refusal(res, 400, "缺少有效 BV 号"), false;
    return true;
  };

  server.Post("/api/favorites/items", [this, item_request, with_payload](const httplib::Request& req, httplib::Response& res) {
    std::string folder_id, bvid;
    Json body;
    if (!item_request(req, res, folder_id, bvid, body)) return;
    std::string source(utils::strip(body_text(body, "source")));
    bool written = services::update_library(
        [&](Json& library) {
          if (folder_holds(library, folder_id, bvid)) return false;
          library["items"].push_back(new_item(folder_id, bvid, source.empty() ? "用户管理" : source));
          return true;
        },
        options.data_dir);
    if (!written) return send_refusal(res, 500, "收藏夹写入失败");
    // Runs after the item is stored, so a failed fetch does not undo the addition. It only shows
    // in the fetched and failed numbers, and the card falls back on its history card or BV id.
    MetadataFetchCount count = _cache_watch_history_metadata(options.data_dir, {bvid}, 1);
    send_json(res, with_payload({{"ok", true}, {"fetched", count.fetched}, {"failed", count.failed}, {"message", "已加入本地收藏夹"}}));
  });

  server.Delete("/api/favorites/items", [this, item_request](const httplib::Request& req, httplib::Response& res) {
    std::string folder_id, bvid;
    Json body;
    if (!item_request(req, res, folder_id, bvid, body)) return;
    int removed = 0;
    bool written = services::update_library(
        [&](Json& library) {
          Json items = Json::array();
          for (const Json& item : library["items"]) {
            if (member_text(item, "folder_id") == folder_id && _safe_watch_bvid(member_text(item, "bvid")) == bvid) {
              ++removed;
            } else {
              items.push_back(item);
            }
          }
          library["items"] = std::move(items);
          // Returns true even if nothing matched, so removing an item that is not in the folder
          // answers ok with removed = 0. That makes a repeated request harmless.
          return true;
        },
        options.data_dir);
    if (!written) return send_refusal(res, 500, "收藏夹写入失败");
    send_json(res, {{"ok", true}, {"removed", removed}, {"message", "已从本地收藏夹移除"}});
  });

  server.Post("/api/favorites/import-history", [this, with_payload, cache_items](const httplib::Request& req, httplib::Response& res) {
    const std::string folder_id = body_text(lenient_json_body(req), "folder_id");
    if (!folder_exists(services::read_library(options.data_dir), folder_id)) return send_refusal(res, 400, "请选择有效收藏夹");
    Json cards = _watch_history_cards(options.data_dir, active_knowledge_base_dir(config_file));
    int added = 0;
    bool written = services::update_library(
        [&](Json& library) {
          for (const Json& card : cards) {
            std::string result = member_text(card, "result");
            // These fragments are shorter than the phrases of remove-unmatched, so they reject
            // more: "跳过" matches without the "已" that the other route asks for.
            bool rejected = result.find("跳过") != std::string::npos || result.find("不匹配") != std::string::npos ||
                            result.find("拦截") != std::string::npos;
            std::string bvid = card["bvid"].get<std::string>();
            // A card is taken only with an interest reason. The folder is searched in the library
            // being edited, including items pushed in earlier rounds, so a BV id that comes up
            // twice in the cards is added once.
            if (rejected || member_text(card, "interest_reason").empty() || folder_holds(library, folder_id, bvid)) continue;
            library["items"].push_back(new_item(folder_id, bvid, "AI 兴趣匹配"));
            ++added;
          }
          return true;
        },
        options.data_dir);
    if (!written) return send_refusal(res, 500, "收藏夹写入失败");
    // Comes after the edit because cache_items() reads the library from disk. It fetches for at
    // most 8 uncached videos of this folder; the others keep what their history cards show.
    MetadataFetchCount count = cache_items(&folder_id, 8);
    send_json(res, with_payload({{"ok", true},
                                 {"added", added},
                                 {"fetched", count.fetched},
                                 {"failed", count.failed},
                                 {"message", "已加入 " + std::to_string(added) + " 条兴趣匹配的视频"}}));
  });
}

}  // namespace mirawen::web_panel
