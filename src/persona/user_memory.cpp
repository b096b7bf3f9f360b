/*
 * Keeps commenter profiles, the diary and the self-evolution items, each manager working on one
 * shared JSON document. Reads copy what they need out of the document. Changes run inside an
 * update callback that computes the new value from the document it is handed and returns whether
 * there is something to write. Stored data of an unexpected shape is brought into the expected
 * form on the way in. The diary and the reflections can also ask a model for text; the diary falls
 * back to a local review, while a reflection that cannot be parsed is answered with an error
 * result.
 */
#include "persona/user_memory.hpp"

#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace mirawen::persona {
namespace {

Json memory_as_object(Json v) { return v.is_object() ? v : Json::object(); }

// A negative limit must become 0 before the cast, since -1 as an unsigned size would be the
// largest possible number and let everything through.
std::size_t limit_of(int limit) { return limit > 0 ? static_cast<std::size_t>(limit) : 0; }

// The last `limit` elements.
std::vector<Json> last_of(const std::vector<Json>& all, std::size_t limit) {
  // The comparison keeps the unsigned subtraction from wrapping: 10 elements with limit 4 start at
  // 6, while 3 elements with limit 4 start at 0.
  std::size_t start = all.size() > limit ? all.size() - limit : 0;
  return {all.begin() + static_cast<std::ptrdiff_t>(start), all.end()};
}

// Copies the elements, so the result stays valid when `doc` is a temporary. A missing member or
// one that is not a list gives an empty vector.
std::vector<Json> list_member(const Json& doc, const char* key) {
  std::vector<Json> out;
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_array()) out.assign(it->begin(), it->end());
  }
  return out;
}

// The model settings of the `api` section; empty texts for what is not configured.
struct ApiSettings {
  std::string key, base, model;
};

}  // namespace

// ---- UserProfileManager -----------------------------------------------------------------------

namespace {

bool has_profile(const Json& doc, const std::string& key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_object();
}

}  // namespace

UserProfileManager::UserProfileManager() : doc_(utils::SharedDocument::open(core::USER_PROFILES_FILE())) {}
// Profiles depend on no setting, so the configuration is ignored.
UserProfileManager::UserProfileManager(const Json&) : UserProfileManager() {}

void UserProfileManager::recheck() { doc_->read(); }

Json UserProfileManager::get_profile(const Json& user_id) {
  Json doc = memory_as_object(doc_->read());
  auto it = doc.find(user_key(user_id));
  // A stored value that is not a map counts as no profile, which profile_prompt_line then words as
  // a new user.
  return it != doc.end() && it->is_object() ? *it : Json::object();
}

void UserProfileManager::update_profile(const Json& user_id, const Json& fields) {
  // Relationship memory: a failed write is logged by the store kit and the change is dropped.
  (void)doc_->update([&](Json& doc) {
    touch_profile(doc, user_key(user_id), fields);
    return true;
  });
}

double UserProfileManager::get_affinity(const Json& user_id) { return affinity_of(get_profile(user_id)); }

void UserProfileManager::add_affinity(const Json& user_id, double delta) {
  // Relationship memory: a failed write is logged by the store kit and the change is dropped.
  (void)doc_->update([&](Json& doc) {
    std::string key = user_key(user_id);
    // The old affinity is read before touch_profile overwrites it with the clamped sum: 0.95 plus
    // 0.1 is stored as 1.0. An unknown user starts from 0. Reading and writing in one callback
    // bases the sum on the document being changed.
    double current = doc.is_object() && has_profile(doc, key) ? affinity_of(doc[key]) : 0.0;
    touch_profile(doc, key, {{"affinity", std::clamp(current + delta, -1.0, 1.0)}});
    return true;
  });
}

Json UserProfileManager::adjust_affinity(const Json& user_id, const std::string& user_name, int delta,
                                         const std::string&) {
  Json result;
  // Relationship memory: a failed write is logged by the store kit and the change is dropped.
  (void)doc_->update([&](Json& doc) {
    if (!doc.is_object()) doc = Json::object();
    std::string key = user_key(user_id);
    // The profile has to exist before the next lines read its affinity and name; the placeholder
    // name applies only when a new user comes without one.
    if (!has_profile(doc, key)) touch_profile(doc, key, {{"name", user_name.empty() ? "未知用户" : user_name}});
    // One unit of delta is a hundredth: affinity 0.50 with delta -3 becomes 0.47, and 0.98 with
    // delta 5 stops at 1.0.
    double affinity = std::clamp(affinity_of(doc[key]) + delta * 0.01, -1.0, 1.0);
    // A given name replaces the stored one; an empty name keeps what the profile already has.
    std::string name = !user_name.empty() ? user_name : member_text(doc[key], "name");
    result = touch_profile(doc, key, {{"affinity", affinity}, {"name", name}});
    return true;
  });
  return result;
}

Json UserProfileManager::update_impression(const Json& user_id, const std::string& user_name,
                                           const std::string& impression) {
  Json result;
  // Relationship memory: a failed write is logged by the store kit and the change is dropped.
  (void)doc_->update([&](Json& doc) {
    if (!doc.is_object()) doc = Json::object();
    std::string key = user_key(user_id);
    // Tracks whether there is anything to write: a known user with an empty impression leaves the
    // document as it is, and the callback returns false.
    bool changed = false;
    if (!has_profile(doc, key)) {
      touch_profile(doc, key, {{"name", user_name}});
      changed = true;
    }
    if (!impression.empty()) {
      // Written directly rather than through touch_profile, so a new impression on an existing
      // profile does not count as an interaction or move `last_seen`.
      doc[key]["impression"] = utils::cp_cut(impression, 120);
      changed = true;
    }
    result = doc[key];
    return changed;
  });
  return result;
}

std::vector<std::string> UserProfileManager::get_all_users() {
  std::vector<std::string> keys;
  Json doc = memory_as_object(doc_->read());
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string UserProfileManager::build_prompt_block(const Json& user_id, const std::string& user_name) {
  // The id stands in for a missing name, so the prompt line still says whom it describes.
  std::string who = !user_name.empty() ? user_name : user_key(user_id);
  return profile_prompt_line(get_profile(user_id), who);
}

// ---- BotDiaryManager --------------------------------------------------------------------------

namespace {

// The document with `entries` as a list of maps (the older `diaries` list when `entries` is not a
// list; a plain entry becomes {content}).
Json normalized_diary(const Json& stored) {
  Json doc = memory_as_object(stored);
  std::vector<Json> source = list_member(doc, "entries");
  // `entries` wins as soon as it is a list, even an empty one. Once an update has stored the
  // normalized form, the older `diaries` list is therefore no longer consulted.
  if (!doc.contains("entries") || !doc["entries"].is_array()) source = list_member(doc, "diaries");
  Json entries = Json::array();
  for (auto& e : source) entries.push_back(e.is_object() ? e : Json{{"content", text_of(e)}});
  doc["entries"] = std::move(entries);
  return doc;
}

// Builds the map for one diary entry without storing it. `before` is the number of entries already
// present and serves only for the id.
Json new_entry(std::size_t before, const std::string& title_in, const std::string& content_in, const DiaryOptions& o,
               const Json& given_mood) {
  std::string title = title_in;
  std::string content(utils::strip(content_in));
  // Text given only as a title is moved into the content, and the title then gets the default:
  // title "散步" with blank content is stored as content "散步" under "日记记录".
  if (content.empty()) {
    content = std::string(utils::strip(title_in));
    title.clear();
  }
  title = utils::cp_cut(utils::strip(title), 120);
  if (title.empty()) title = "日记记录";

  Json mood = "", energy = "";
  if (given_mood.is_string()) {
    mood = given_mood;
  } else if (given_mood.is_object()) {
    mood = given_mood.value("mood", Json(""));
    energy = given_mood.value("energy", Json(""));
  }
  Json tags = Json::array();
  // Blank tags are skipped before the count is checked, so they do not use up any of the 12
  // places.
  for (const auto& tag : o.tags) {
    if (utils::strip(tag).empty()) continue;
    tags.push_back(utils::cp_cut(tag, 40));
    if (tags.size() == 12) break;
  }
  // The position is added to the milliseconds so that entries made within the same millisecond
  // still differ: with three entries present the id ends in "-4".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(utils::now().time_since_epoch()).count();
  return {{"id", "diary-" + std::to_string(ms) + "-" + std::to_string(before + 1)},
          {"title", title},
          {"content", content},
          {"time", utils::now_iso()},
          {"type", o.entry_type.value_or(o.source)},
          {"source", o.source},
          {"tags", tags},
          {"mood", mood},
          {"energy", energy}};
}

struct LocalReview {
  std::string title, content;
  std::vector<std::string> tags;
};

// Composes a review from the events alone, with no model involved. Elements that are not maps are
// dropped first and the last 12 maps are kept, so 30 usable events are titled as 12. The heading
// ends at the first line break of the content; generate_from_events relies on this to separate the
// facts from it.
LocalReview local_review(const Json& events) {
  std::vector<Json> maps;
  if (events.is_array()) {
    for (const auto& e : events)
      if (e.is_object()) maps.push_back(e);
  }
  maps = last_of(maps, 12);
  if (maps.empty()) return {"本次运行记录", "本次运行尚未积累可复盘的互动事件。", {"运行记录"}};
  std::vector<std::string> lines, types;
  for (const auto& e : maps) {
    std::string type = member_text(e, "type");
    if (type.empty()) type = "事件";
    type = utils::replace_all(type, "_", " ");
    std::string subject;
    // The first of these members with any text names the subject; later ones are not looked at.
    for (const char* key : {"title", "up", "target_name"}) {
      subject = member_text(e, key);
      if (!subject.empty()) break;
    }
    // Trimming the separator matters when no subject was found: "like: " becomes "like".
    std::string detail(utils::strip(type + ": " + subject, ": "));
    if (e.contains("score")) detail += "（评分 " + text_of(e["score"]) + "）";
    lines.push_back("- " + detail);
    // Types are collected once each in order of first appearance, and the first five become the
    // tags of the entry.
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  if (types.size() > 5) types.resize(5);
  return {"本次运行复盘：" + std::to_string(maps.size()) + " 个事件", "本次运行的关键经历：\n" + utils::join(lines, "\n"),
          types};
}

// Reads the settings anew at each call. The unified key and address take precedence over the plain
// ones, and an empty text counts as not configured. With `model_falls_back` false, a missing
// `model_brain` leaves the model empty instead of taking `model`.
ApiSettings api_settings(const ConfigView& cfg, bool model_falls_back) {
  ApiSettings s;
  s.key = cfg.text("api", "unified_api_key", cfg.text("api", "api_key"));
  s.base = cfg.text("api", "unified_base_url", cfg.text("api", "base_url"));
  s.model = cfg.text("api", "model_brain", model_falls_back ? cfg.text("api", "model") : "");
  return s;
}

}  // namespace

BotDiaryManager::BotDiaryManager() : doc_(utils::SharedDocument::open(core::BOT_DIARY_FILE())) {}
BotDiaryManager::BotDiaryManager(const Json& cfg) : cfg_(cfg), doc_(utils::SharedDocument::open(core::BOT_DIARY_FILE())) {}

void BotDiaryManager::recheck() { doc_->read(); }

// The normalized form is made on a copy here; the file itself takes it over only when add_entry
// saves.
std::vector<Json> BotDiaryManager::entries() { return list_member(normalized_diary(doc_->read()), "entries"); }

Json BotDiaryManager::add_entry(const std::string& title, const std::string& content, const DiaryOptions& options) {
  return add_entry(title, content, options, Json());
}

Json BotDiaryManager::add_entry(const std::string& title, const std::string& content, const DiaryOptions& options,
                                const Json& mood) {
  Json entry;
  const bool written = doc_->update([&](Json& doc) {
    // Normalizing first guarantees that `entries` is a list, which both the count and the append
    // below depend on.
    doc = normalized_diary(doc);
    entry = new_entry(doc["entries"].size(), title, content, options, mood);
    doc["entries"].push_back(entry);
    return true;
  });
  // Unlike the profile changes, a lost diary entry is reported to the caller, so a returned entry
  // is one that was written.
  if (!written) throw std::runtime_error("日记写入失败: " + doc_->path().string());
  return entry;
}

std::vector<Json> BotDiaryManager::get_entries(int limit, const std::optional<std::string>& entry_type) {
  std::vector<Json> all = entries();
  if (entry_type) {
    // Filtering precedes the cut, so `limit` counts matching entries: limit 5 with type "auto"
    // gives the last five of that type however many others lie between them. An entry without a
    // text `type` matches no filter.
    std::erase_if(all, [&](const Json& e) {
      auto type = e.find("type");
      return type == e.end() || !type->is_string() || type->get_ref<const std::string&>() != *entry_type;
    });
  }
  return last_of(all, limit_of(limit));
}

std::vector<Json> BotDiaryManager::list_entries(int limit, const std::optional<std::string>& entry_type) {
  return get_entries(limit, entry_type);
}

std::string BotDiaryManager::get_recent_summary(int count) {
  std::vector<std::string> parts;
  // The parts run from older to newer, and a count of 0 or less gives the placeholder text.
  for (const auto& e : last_of(entries(), limit_of(count))) parts.push_back(member_text(e, "content"));
  return parts.empty() ? "暂无日记记录" : utils::join(parts, "\n---\n");
}

std::vector<Json> BotDiaryManager::search(const std::string& query, int limit) {
  std::vector<std::string> words = utils::split_ws(utils::casefold(query));
  std::vector<Json> all = entries();
  std::vector<Json> found;
  // Walking backwards gives newest first and lets the loop stop once enough are found; a limit of
  // 0 or less ends it at once.
  for (auto it = all.rbegin(); it != all.rend() && found.size() < limit_of(limit); ++it) {
    // The fields are joined by line breaks. Query words contain no blanks, so a word cannot match
    // across the end of one field and the start of the next.
    std::string hay = member_text(*it, "title") + "\n" + member_text(*it, "content");
    if (auto tags = it->find("tags"); tags != it->end() && tags->is_array()) {
      for (const auto& t : *tags) hay += "\n" + text_of(t);
    }
    hay = utils::casefold(hay);
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return hay.find(w) != std::string::npos; }))
      found.push_back(*it);
  }
  return found;
}

awaitable<Json> BotDiaryManager::generate_from_events(Json events, std::string persona_prompt) {
  co_return co_await generate_from_events(std::move(events), std::move(persona_prompt), Json(), "");
}

awaitable<Json> BotDiaryManager::generate_from_events(Json events, std::string persona_prompt, Json current_mood,
                                                      std::string extra_note) {
  // The local review is built in any case: it is the content when the model gives nothing, and its
  // title and tags are used even when the model wrote the text.
  LocalReview review = local_review(events);
  std::string content = review.content;
  if (auto note = utils::strip(extra_note); !note.empty()) content += "\n\n补充记录：" + std::string(note);
  std::string source = "local";

  ApiSettings api = api_settings(cfg_, true);
  // Key, address and model must all be present before the model is asked; otherwise the local text
  // is stored with source "local".
  if (!api.key.empty() && !api.base.empty() && !api.model.empty()) {
    // Drops the heading and sends only the lines after it. A review without events has no line
    // break, so its facts are empty unless an extra note was appended, in which case the note is
    // what gets sent.
    auto first_break = content.find('\n');
    std::string facts = first_break == std::string::npos ? "" : content.substr(first_break + 1);
    std::string mood_text = current_mood.is_null() ? "{}" : text_of(current_mood);
    std::string prompt =
        "根据以下机器人运行事件写一篇简洁、可追溯的第一人称工作日记。只总结已给出的事实；不编造观看内容、互动或情绪。"
        "用 3-6 个要点，最后写一条下一步改进。\n\n当前人格摘要：" +
        utils::cp_cut(persona_prompt, 500) + "\n当前心情：" + mood_text + "\n事件：\n" + facts;
    services::AiCallOptions options;
    options.model = api.model;
    options.temperature = 0.4;
    options.max_tokens = 700;
    options.timeout = 90;
    options.verbose = false;
    std::string answer = co_await services::call_ai(Json::array({{{"role", "user"}, {"content", prompt}}}), options);
    // A blank answer leaves both the local content and the source "local" in place.
    if (auto text = utils::strip(answer); !text.empty()) {
      content = std::string(text);
      source = "ai";
    }
  }
  DiaryOptions options;
  options.tags = review.tags;
  options.source = source;
  // The type is fixed to "auto" whichever way the text came about; `source` tells the two apart.
  options.entry_type = "auto";
  co_return add_entry(review.title, content, options, current_mood);
}

// ---- SelfEvolutionManager ---------------------------------------------------------------------

namespace {

// Guarantees an `items` list that the edits can append to or index, and keeps the other members of
// the document.
Json with_items(const Json& stored) {
  Json doc = memory_as_object(stored);
  if (!doc.contains("items") || !doc["items"].is_array()) doc["items"] = Json::array();
  return doc;
}

// The answer without a code fence around it, parsed as a map (empty for an empty answer).
Json parse_reflection(std::string& raw) {
  static const utils::Regex kOpenFence("^```[A-Za-z0-9_-]*[ \\t]*\\n");
  static const utils::Regex kCloseFence("\\n```$");
  // `raw` is changed in place, so the caller stores the text without its fence. Stripping comes
  // first because the patterns are anchored to the very start and end of the text.
  raw = std::string(utils::strip(raw));
  // The opening fence goes together with its language word and line break, then the closing one: a
  // fenced block of three lines leaves only its middle line.
  raw = kCloseFence.replace(kOpenFence.replace(raw, "", 1), "", 1);
  if (raw.empty()) return Json::object();
  // Malformed JSON throws here, as a valid value that is not a map does below; reflect catches
  // both.
  Json parsed = Json::parse(raw);
  if (!parsed.is_object()) throw std::runtime_error("反思结果不是 JSON 对象");
  return parsed;
}

// Bounds the prompt by taking the last 20 events and the last 5 diary entries, each text cut to
// 200. Input that is not a list contributes no lines.
std::string reflection_prompt(const Json& events, const std::string& persona_prompt, const Json& mood,
                              const Json& diary) {
  std::vector<std::string> event_lines, diary_lines;
  std::vector<Json> all_events = events.is_array() ? std::vector<Json>(events.begin(), events.end()) : std::vector<Json>{};
  for (const auto& e : last_of(all_events, 20)) {
    if (e.is_object()) {
      std::string type = member_text(e, "type", "event");
      // The presence of `summary` decides, not its content: an event with an empty `summary` shows
      // no text even if `text` is filled.
      std::string text = e.contains("summary") ? member_text(e, "summary") : member_text(e, "text");
      event_lines.push_back("- " + type + ": " + utils::cp_cut(text, 200));
    } else {
      event_lines.push_back("- " + utils::cp_cut(text_of(e), 200));
    }
  }
  std::vector<Json> all_diary = diary.is_array() ? std::vector<Json>(diary.begin(), diary.end()) : std::vector<Json>{};
  for (const auto& d : last_of(all_diary, 5)) {
    std::string text = d.is_object() && d.contains("content") ? member_text(d, "content") : text_of(d);
    diary_lines.push_back("- " + utils::cp_cut(text, 200));
  }
  return "你是一个AI角色的成长记录员，根据最近的互动与日记，为角色提出温和、可控的性格微调建议。\n"
         "只输出严格JSON，字段：reflection(反思), style_delta(风格调整建议), relationship_delta(关系边界调整), "
         "new_rule(新增约束), mood_delta(心情变化值,-2到+2)。\n"
         "当前人格：" +
         persona_prompt + "\n当前心情：" + text_of(mood) + "\n---\n最近互动记录：\n" + utils::join(event_lines, "\n") +
         "\n---\n近期日记：\n" + utils::join(diary_lines, "\n") + "\n请分析趋势并给出建议JSON：";
}

}  // namespace

SelfEvolutionManager::SelfEvolutionManager() : doc_(utils::SharedDocument::open(core::SELF_EVOLUTION_FILE())) {}
SelfEvolutionManager::SelfEvolutionManager(const Json& cfg)
    : cfg_(cfg), doc_(utils::SharedDocument::open(core::SELF_EVOLUTION_FILE())) {}

void SelfEvolutionManager::recheck() { doc_->read(); }

std::vector<Json> SelfEvolutionManager::items() { return list_member(doc_->read(), "items"); }

bool SelfEvolutionManager::add_item(const std::string& suggestion, const std::string& category) {
  return doc_->update([&](Json& doc) {
    doc = with_items(doc);
    // No `status` is stored; list_items and get_active_suggestions read its absence as "pending".
    doc["items"].push_back({{"category", category}, {"suggestion", suggestion}, {"time", utils::now_iso()}});
    return true;
  });
}

std::vector<Json> SelfEvolutionManager::get_items(int limit) { return last_of(items(), limit_of(limit)); }

std::vector<Json> SelfEvolutionManager::list_items(int limit) {
  std::vector<Json> all = items();
  // The index in the full list is kept rather than the one in the cut: 25 items with limit 20 give
  // ids 5 to 24, which mark_applied can use directly.
  std::size_t start = all.size() > limit_of(limit) ? all.size() - limit_of(limit) : 0;
  std::vector<Json> out;
  for (std::size_t i = start; i < all.size(); ++i) {
    Json item = memory_as_object(all[i]);
    // A plain value is shown as a suggestion, though mark_applied accepts only items stored as
    // maps.
    if (!all[i].is_object()) item["suggestion"] = text_of(all[i]);
    // Overwrites an `id` stored with the item, so the number matches the current position.
    item["id"] = i;
    if (!item.contains("status")) item["status"] = "pending";
    out.push_back(std::move(item));
  }
  return out;
}

bool SelfEvolutionManager::clear_items() {
  return doc_->update([](Json& doc) {
    doc = with_items(doc);
    doc["items"] = Json::array();
    return true;
  });
}

std::vector<Json> SelfEvolutionManager::get_active_suggestions() {
  std::vector<Json> out;
  for (auto& item : items()) {
    if (item.is_object() && member_text(item, "status", "pending") == "pending") out.push_back(item);
  }
  return out;
}

bool SelfEvolutionManager::mark_applied(long long index) {
  return doc_->update([&](Json& doc) {
    doc = with_items(doc);
    Json& list = doc["items"];
    // The bounds are checked before indexing because `[]` on a mutable JSON list would extend it
    // with nulls up to a position past its end.
    if (index < 0 || static_cast<std::size_t>(index) >= list.size() || !list[static_cast<std::size_t>(index)].is_object()) return false;
    list[static_cast<std::size_t>(index)]["status"] = "applied";
    return true;
  });
}

awaitable<Json> SelfEvolutionManager::reflect(Json session_events, std::string persona_prompt, Json current_mood) {
  co_return co_await reflect(std::move(session_events), std::move(persona_prompt), std::move(current_mood), Json());
}

awaitable<Json> SelfEvolutionManager::reflect(Json session_events, std::string persona_prompt, Json current_mood,
                                              Json diary_entries) {
  ApiSettings api = api_settings(cfg_, false);
  // Only address and key are required here; an empty model name is passed on to the call. The
  // answer carries the position the next item would take, but no item is stored.
  if (api.base.empty() || api.key.empty()) {
    co_return Json{{"id", items().size()}, {"parsed", Json::object()}, {"raw", "API未配置"}};
  }
  Json messages = Json::array(
      {{{"role", "system"}, {"content", "你是角色成长记录员，只提出温和、可控的性格演化建议。只输出JSON。"}},
       {{"role", "user"}, {"content", reflection_prompt(session_events, persona_prompt, current_mood, diary_entries)}}});
  services::AiCallOptions options;
  options.model = api.model;
  options.temperature = 0.5;
  options.max_tokens = 600;
  options.timeout = 60;
  options.verbose = false;
  std::string raw = co_await services::call_ai(std::move(messages), options);
  try {
    Json parsed = parse_reflection(raw);
    Json item;
    // The reflection is answered either way; a failed write is logged by the store kit and the
    // item is not kept.
    (void)doc_->update([&](Json& doc) {
      doc = with_items(doc);
      // The size before the append is the item's own position, so the first item gets id 0. An
      // answer without `reflection` is still kept, with an empty suggestion.
      item = {{"id", doc["items"].size()},
              {"category", "auto_reflect"},
              {"suggestion", member_text(parsed, "reflection")},
              {"parsed", parsed},
              {"raw", raw},
              {"time", utils::now_iso()},
              {"status", "pending"}};
      doc["items"].push_back(item);
      return true;
    });
    co_return item;
  } catch (const std::exception& e) {
    std::string error = utils::failure_words(e);
    utils::log("[EVOLVE] 自我进化反思失败: " + error, "WARN");
    // Has the same `id`, `parsed` and `raw` members as a successful result, so a caller can read
    // both alike, with the error text standing in `reflection` and `raw`.
    co_return Json{{"id", items().size()},
                   {"parsed",
                    {{"reflection", "反思失败: " + error},
                     {"style_delta", ""},
                     {"relationship_delta", ""},
                     {"new_rule", ""},
                     {"mood_delta", 0}}},
                   {"raw", error}};
  }
}

}  // namespace mirawen::persona
