// The routes of what the agent wrote about itself and did: the diary with its hand-written
// entries, the self-evolution suggestions, the overview of the knowledge base by folder, the
// panel's action log and the four dashboard charts. Changes of the diary go through the store kit.

#include "persona/persona_manager.hpp"
#include "persona/user_memory.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"

#include <algorithm>
#include <map>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

using utils::text_member;

// The category key for notes that lie directly in the knowledge base directory and so have no
// relative folder name.
constexpr std::string_view kRootFolder = "根目录";

// Thrown by an entry change to end it with a chosen HTTP status and message. It does not derive
// from std::exception, so change_entry needs its own catch clause for it.
struct DiaryRefusal {
  int status;
  std::string message;
};

// The stored entry list: `entries` when it is a list, else the older `diaries`.
Json stored_entries(const Json& doc) {
  if (!doc.is_object()) return Json::array();
  // The order is the preference: an `entries` list wins even when it is empty, and `diaries` is
  // tried only when `entries` is absent or not a list.
  for (const char* key : {"entries", "diaries"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_array()) return *it;
  }
  return Json::array();
}

// An empty id counts as none, so such an entry is addressed by its legacy id.
bool has_id(const Json& entry) { return !text_member(entry, "id").empty(); }

// Builds an id from position and time: index 3 with time "2024-05-01T08:30" gives
// "legacy-3-2024-05-01T08:30". Nothing stores it, so diary_payload and find_entry must both
// compute it here, from the same index into the stored list.
std::string legacy_id(std::size_t index, const Json& entry) {
  return "legacy-" + std::to_string(index) + "-" + text_member(entry, "time");
}

// Each entry with the `version` an edit of it names: that of the entry as stored.
Json diary_payload(const Json& doc) {
  Json entries = Json::array();
  Json stored = stored_entries(doc);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Skipped items still advance `i`, which keeps the legacy ids equal to those find_entry
    // computes over the unfiltered list.
    if (!stored[i].is_object()) continue;
    Json entry = stored[i];
    if (!has_id(entry)) entry["id"] = legacy_id(i, entry);
    // Taken from stored[i], not from `entry`, which may just have gained a legacy id. The PUT
    // route compares against the stored form, so hashing or versioning the filled-in copy would
    // make an edit of an entry without id never match.
    entry["version"] = document_version(stored[i]);
    entries.push_back(entry);
  }
  return {{"entries", entries}};
}

// The stored suggestions, each shown with a `type` and a `detail`: the self-evolution manager
// writes them as `category` and `suggestion`.
Json evolution_payload(const Json& doc) {
  Json events = Json::array();
  if (!doc.is_object()) return {{"events", events}};
  auto pick = doc.find("events");
  // `items` is the fallback when `events` is absent or not a list. The iterator may still be at
  // the end afterwards, hence the second check below.
  if (pick == doc.end() || !pick->is_array()) pick = doc.find("items");
  if (pick != doc.end() && pick->is_array()) {
    for (const Json& row : *pick) {
      if (!row.is_object()) continue;
      Json event = row;
      // A non-null `type` is kept. Otherwise `category` is copied over, and a row with neither
      // shows null; `detail` and `suggestion` work the same way.
      if (!event.contains("type") || event["type"].is_null()) event["type"] = row.value("category", Json());
      if (!event.contains("detail") || event["detail"].is_null()) event["detail"] = row.value("suggestion", Json());
      events.push_back(event);
    }
  }
  return {{"events", events}};
}

// The index of the entry that an id names (its own id, or its legacy id for one without).
std::optional<std::size_t> find_entry(const Json& entries, const std::string& id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_object()) continue;
    // An entry with its own id answers to that id alone, never to a legacy one. With duplicate ids
    // the first entry in the list is taken.
    if (has_id(entries[i]) ? text_member(entries[i], "id") == id : legacy_id(i, entries[i]) == id) return i;
  }
  return std::nullopt;
}

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(utils::now().time_since_epoch()).count();
}

// A query integer: its default when absent or not an integer, and at least 1.
long long count_param(const httplib::Request& req, const char* name, long long fallback) {
  long long v = req.has_param(name) ? as_integer(Json(req.get_param_value(name))).value_or(fallback) : fallback;
  return std::max<long long>(1, v);
}

// The first ten characters, so "2024-05-01T08:30" becomes "2024-05-01", the key under which the
// charts group rows.
std::string day_of(const std::string& time) { return utils::cp_cut(time, 10); }

// Drops the year for display: "2024-05-01" becomes "05-01". Text of another shape is returned
// unchanged. Group and sort by the full day first, since the short label no longer tells years
// apart.
std::string chart_label(const std::string& day) {
  return day.size() == 10 && day[4] == '-' && day[7] == '-' ? day.substr(5) : day;
}

// The last `days` days of a per-day count, oldest first; rows without a date are left out.
Json count_series(const std::map<std::string, long long>& per_day, long long days) {
  Json out = Json::array();
  auto it = per_day.begin();
  // The map is sorted by its text key, which for year-first dates is also order in time. With 20
  // days stored and `days` 14, the first 6 are passed over. Only days that have rows are in the
  // map, so a day without any takes up no place and gets no zero point.
  if (static_cast<long long>(per_day.size()) > days) std::advance(it, per_day.size() - static_cast<std::size_t>(days));
  for (; it != per_day.end(); ++it) out.push_back({{"date", chart_label(it->first)}, {"count", it->second}});
  return out;
}

// Counts a row once, under the first of `keys` that holds a non-empty time. The order of the keys
// is therefore a preference, and a row with none of them adds nothing.
void count_day(std::map<std::string, long long>& per_day, const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string time = text_member(row, key);
    if (time.empty()) continue;
    ++per_day[day_of(time)];
    return;
  }
}

// A chart value: the number, else 50 (absent, empty or not a number).
double chart_value(const Json& entry, std::initializer_list<const char*> keys, bool integer) {
  // The first key present and not null decides the result. A `mood_score` that is text gives 50 at
  // once, without a look at `valence`.
  for (const char* key : keys) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) continue;
    if (integer) {
      // Booleans are turned away explicitly, so `true` is charted as 50 whatever as_integer makes
      // of it.
      if (auto v = as_integer(*it); v && !it->is_boolean()) return static_cast<double>(*v);
      return 50.0;
    }
    return it->is_number() ? it->get<double>() : 50.0;
  }
  return 50.0;
}

// Averages valence and energy per day over the newest part of the diary, taking the end of the
// list as the newest.
Json mood_series(const Json& entries, long long days) {
  struct Sums {
    double valence = 0, energy = 0;
    int n = 0;
  };
  std::map<std::string, Sums> per_day;
  // Looks at no more than five entries per requested day: for 14 days and 100 entries it takes 70
  // and starts at index 30. The minimum with the list size keeps the unsigned subtraction below
  // from wrapping when the diary is shorter.
  std::size_t take = static_cast<std::size_t>(std::min<long long>(days * 5, static_cast<long long>(entries.size())));
  for (std::size_t i = entries.size() - take; i < entries.size(); ++i) {
    const Json& e = entries[i];
    if (!e.is_object()) continue;
    Sums& s = per_day[day_of(text_member(e, "time"))];
    s.valence += chart_value(e, {"mood_score", "valence"}, false);
    s.energy += chart_value(e, {"energy"}, true);
    // Raised for each entry that creates or extends a group, so `n` is at least 1 where the means
    // are divided by it.
    ++s.n;
  }
  Json out = Json::array();
  auto it = per_day.begin();
  if (static_cast<long long>(per_day.size()) > days) std::advance(it, per_day.size() - static_cast<std::size_t>(days));
  for (; it != per_day.end(); ++it) {
    // The mean to one decimal place: valences of 60 and 71 on one day give 65.5.
    out.push_back({{"date", chart_label(it->first)},
                   {"valence", utils::round_places(it->second.valence / it->second.n, 1)},
                   {"energy", utils::round_places(it->second.energy / it->second.n, 1)}});
  }
  return out;
}

// Counts the .md files under `base` per folder. A missing directory yields the same fields with
// zero counts and `exists` false, so the caller needs no separate case.
Json knowledge_overview(const fs::path& base) {
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return {{"exists", false}, {"total_files", 0}, {"categories", Json::object()}};
  std::map<std::string, long long> counts;
  long long total = 0;
  // The error_code forms keep file system errors from being thrown out of the walk. When a step
  // fails the loop ends, and the counts gathered so far are returned.
  for (auto it = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || !it->path().filename().string().ends_with(".md")) continue;
    // A file counts for its immediate folder only: base/a/b/x.md adds to "a/b" and not to "a".
    // generic_string gives forward slashes on every platform.
    fs::path rel = it->path().parent_path().lexically_relative(base);
    std::string key = rel.empty() || rel == "." ? std::string(kRootFolder) : rel.generic_string();
    ++counts[key];
    ++total;
  }
  Json categories = Json::object();
  for (const auto& [key, n] : counts) categories[key] = n;
  return {{"exists", true}, {"total_files", total}, {"categories", categories}};
}

}  // namespace

void Panel::Impl::register_diary_routes() {
  const fs::path data_dir = options.data_dir;
  const fs::path diary_file = data_dir / "bot_diary.json";
  // The lambdas hold copies of the paths because the handlers run after this function has
  // returned. The file is read again for each request.
  auto diary = [diary_file] { return utils::SharedDocument::open(diary_file)->read(); };
  auto evolution = [data_dir] { return evolution_payload(read_json(data_dir / "self_evolution.json")); };

  server.Get("/api/memory", [this, diary, evolution](const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"diary", diary_payload(diary())},
                    {"evolution", evolution()},
                    {"knowledge", knowledge_overview(active_knowledge_base_dir(config_file))}});
  });

  server.Get("/api/diary", [diary, evolution](const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"diary", diary_payload(diary())}, {"evolution", evolution()}});
  });

  server.Post("/api/diary/entry", [](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    std::string title = body.contains("title") && !body["title"].is_null() ? body_text(body, "title") : "手动日记";
    // Stripped before the cut, so surrounding blanks do not use up the 120 characters.
    title = utils::cp_cut(utils::strip(title), 120);
    std::string content(utils::strip(body_text(body, "content")));
    if (content.empty()) return send_json(res, {{"ok", false}, {"message", "请先填写日记内容"}}, 400);
    try {
      std::string mood = persona::MoodManager().get_current();
      persona::DiaryOptions options{{"手动"}, "web_manual", std::string("manual")};
      Json entry = persona::BotDiaryManager().add_entry(title, content, options, Json(mood));
      send_json(res, {{"ok", true}, {"entry", entry}, {"message", "日记已保存"}});
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, 500);
    }
  });

  // Finds the entry of the path id and lets `change` edit the list (stored as `entries` only);
  // `change` gives the answer and the log line written once the file is saved.
  using EntryChange = std::function<std::pair<Json, std::string>(Json& entries, std::size_t index)>;
  // The lookup and the change both run inside the update callback, on the document handed to it,
  // not on a copy read earlier. `entries` is a copy as well: a refusal thrown by the lookup or by
  // `change` leaves `doc` as it was. The log line and the answer follow only after update has
  // reported success.
  auto change_entry = [this, diary_file](const httplib::Request& req, httplib::Response& res, const EntryChange& change) {
    std::string id = req.matches[1];
    try {
      std::pair<Json, std::string> answer;
      bool written = utils::SharedDocument::open(diary_file)->update([&](Json& doc) {
        Json entries = stored_entries(doc);
        auto index = find_entry(entries, id);
        if (!index) throw DiaryRefusal{404, "未找到该日记"};
        answer = change(entries, *index);
        // A file of the older form is rewritten with `entries` alone.
        if (!doc.is_object() || doc.contains("diaries")) doc = Json::object();
        // Other top-level fields of a document without `diaries` stay as they are; only the list
        // is replaced.
        doc["entries"] = entries;
        return true;
      });
      if (!written) throw std::runtime_error("日记保存失败");
      log.log_line(answer.second);
      send_json(res, answer.first);
    } catch (const DiaryRefusal& r) {
      send_json(res, {{"ok", false}, {"message", r.message}}, r.status);
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, caught_failure_status(e));
    }
  };

  // An edit sends back the whole text it read, so it names the entry's `version` it read.
  server.Put(R"(/api/diary/entry/(.+))", [change_entry](const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> expected = required_version(req, res);
    if (!expected) return;
    Json body = lenient_json_body(req);
    std::string content(utils::strip(body_text(body, "content")));
    if (content.empty()) return send_json(res, {{"ok", false}, {"message", "日记内容不能为空"}}, 400);
    change_entry(req, res, [&](Json& entries, std::size_t index) {
      // Checked inside the update, against the entry as it is now. If two pages read the same
      // version and both save, the first save changes the entry, and the second, still naming the
      // old version, gets 412 instead of overwriting it.
      if (document_version(entries[index]) != *expected) throw DiaryRefusal{412, "日记已在别处更改，请刷新后再保存"};
      Json entry = entries[index];
      // An entry without id gets a lasting one at its first edit: index 2 yields
      // "diary-<milliseconds>-3". Its legacy id stops matching from then on, so the client must go
      // on with the id in the answer.
      if (!has_id(entry)) entry["id"] = "diary-" + std::to_string(epoch_ms()) + "-" + std::to_string(index + 1);
      std::string title(utils::strip(body_text(body, "title")));
      // A blank title in the request keeps the stored one; the fixed default is used only when
      // both are blank.
      if (title.empty()) title = utils::strip(text_member(entry, "title"));
      if (title.empty()) title = "日记记录";
      entry["title"] = utils::cp_cut(title, 120);
      entry["content"] = content;
      entry["updated_at"] = utils::now_iso(utils::IsoPrecision::kSeconds);
      entries[index] = entry;
      // Set after the entry has gone into the list, so `version` reaches the client but not the
      // file. It is computed from the stored form, which lets the client edit again without
      // reloading.
      entry["version"] = document_version(entries[index]);
      return std::pair{Json{{"ok", true}, {"entry", entry}, {"message", "日记已更新"}},
                       "[DIARY] 已编辑日记: " + text_member(entry, "id")};
    });
  });

  server.Delete(R"(/api/diary/entry/(.+))", [change_entry](const httplib::Request& req, httplib::Response& res) {
    change_entry(req, res, [&](Json& entries, std::size_t index) {
      // Read before the erase, since afterwards the index refers to the following entry. An entry
      // without id is logged under the id from the path.
      std::string id = text_member(entries[index], "id");
      if (id.empty()) id = req.matches[1];
      // Later entries move up by one, which changes the legacy ids of those without their own. A
      // client has to reload the list before it uses such an id.
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
      return std::pair{Json{{"ok", true}, {"message", "日记已删除"}}, "[DIARY] 已删除日记: " + id};
    });
  });

  server.Get("/api/actions", [data_dir](const httplib::Request& req, httplib::Response& res) {
    long long limit = count_param(req, "limit", 50);
    Json log_doc = read_json(data_dir / "web_action_log.json");
    Json items = log_doc.is_object() && log_doc.contains("items") && log_doc["items"].is_array() ? log_doc["items"] : Json::array();
    Json rows = Json::array();
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      std::string time = text_member(item, "created_at");
      if (time.empty()) time = text_member(item, "time");
      // Each row goes out with the same four fields. An absent or null value becomes an empty
      // string, an empty object or false, so the page need not test for it.
      rows.push_back({{"time", time},
                      {"action", item.contains("action") && !item["action"].is_null() ? item["action"] : Json("")},
                      {"payload", item.contains("payload") && !item["payload"].is_null() ? item["payload"] : Json::object()},
                      {"executed", item.contains("executed") && !item["executed"].is_null() ? item["executed"] : Json(false)}});
    }
    // Keeps the end of the list in its stored order: of 120 rows with limit 50, those from index
    // 70 on. The cut comes after the filtering, so items that are not objects do not count toward
    // the limit.
    if (static_cast<long long>(rows.size()) > limit) rows = Json(rows.end() - limit, rows.end());
    send_json(res, {{"items", rows}});
  });

  server.Get("/api/charts", [data_dir, diary](const httplib::Request& req, httplib::Response& res) {
    long long days = count_param(req, "days", 14);
    Json entries = diary_payload(diary())["entries"];

    // The comment log: the agent writes its rows under `history`, older writers under `items`.
    std::map<std::string, long long> comments;
    Json log_doc = read_json(data_dir / "comment_log.json");
    // Both lists add to the same map, so a log that holds both is summed per day.
    for (const char* list : {"items", "history"}) {
      if (!log_doc.is_object() || !log_doc.contains(list) || !log_doc[list].is_array()) continue;
      for (const Json& row : log_doc[list]) {
        if (row.is_object()) count_day(comments, row, {"time", "created_at"});
      }
    }

    std::map<std::string, long long> actions;
    Json action_log = read_json(data_dir / "web_action_log.json");
    if (action_log.is_object() && action_log.contains("items") && action_log["items"].is_array()) {
      for (const Json& row : action_log["items"]) {
        if (row.is_object()) count_day(actions, row, {"created_at", "time"});
      }
    }

    // Videos processed per day: the agent's viewing history.
    std::map<std::string, long long> videos;
    Json history = read_json(data_dir / "history_videos.json");
    if (history.is_object() && history.contains("videos") && history["videos"].is_array()) {
      for (const Json& row : history["videos"]) {
        if (row.is_object()) count_day(videos, row, {"time"});
      }
    }

    // Each series picks its last `days` days from its own data, so the four charts may cover
    // different dates.
    send_json(res, {{"comments", count_series(comments, days)},
                    {"moods", mood_series(entries, days)},
                    {"actions", count_series(actions, days)},
                    {"videos", count_series(videos, days)}});
  });
}

}  // namespace mirawen::web_panel
