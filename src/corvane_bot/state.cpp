/*
 * Keeps the bot's lasting state in seven JSON files and turns parts of it into prompt text.
 * Methods that change state edit a file's object inside an update callback, copy out what they
 * need, and build their answer from that copy once the update has returned. The personas file
 * holds every persona and the name of the active one; a second file receives a copy of the active
 * persona after a switch, an activating save or the deletion of the active one. Profile and
 * persona reads go through helpers that may write defaults first, so a plain query can change the
 * disk.
 */
#include "corvane_bot/state.hpp"

#include "core/user_data.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace mirawen::corvane_bot {
namespace {

// Notes kept per user; the prompt block shows only the last five of them.
constexpr std::size_t kMaxNotes = 20;
constexpr std::size_t kMaxCostEntries = 200;
constexpr std::size_t kMaxActions = 200;
constexpr int kDefaultEnergy = 70;
constexpr const char* kDefaultMood = "平静";

// Local time with its UTC offset, to the second: 2025-03-01T14:05:09+08:00.
std::string now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // %z gives the offset without a colon, so one goes in before the last two digits: "+0800"
  // becomes "+08:00".
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// Missing and null values give the fallback, but a stored empty string is returned as it is. Other
// types come back as their JSON text, so the number 5 reads as "5".
std::string state_text_of(const Json& obj, const char* key, std::string fallback = {}) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A stored number as a whole number (a real is cut towards zero), else `fallback`.
int state_int_of(const Json& obj, const char* key, int fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  double v = it->get<double>();
  if (!std::isfinite(v)) return fallback;
  // The clamp comes before the cast because converting a double outside the range of int is
  // undefined behaviour; a stored 1e12 reads as 1000000000.
  return static_cast<int>(std::clamp(std::trunc(v), -1e9, 1e9));
}

// Takes a long long so that callers can add two ints without overflow before the result is cut to
// the bounds.
int clamp_int(long long v, int lo, int hi) { return static_cast<int>(std::clamp<long long>(v, lo, hi)); }

// Joins the list's entries, the last `last_n` of them or the whole list when it is 0. A value that
// is not an array gives an empty string.
std::string join_texts(const Json& list, std::string_view sep, std::size_t last_n = 0) {
  std::vector<std::string> parts;
  if (list.is_array()) {
    // With 8 entries and last_n 5, start is 3 and entries 3 to 7 are joined.
    std::size_t start = last_n && list.size() > last_n ? list.size() - last_n : 0;
    for (std::size_t i = start; i < list.size(); ++i)
      parts.push_back(list[i].is_string() ? list[i].get<std::string>() : list[i].dump());
  }
  return utils::join(parts, sep);
}

// Accepts rules as text or as a list. Text becomes one rule per line, trimmed and without blank
// lines, so "a\n\n b" gives ["a", "b"]; an array is kept unchanged and other types give an empty
// array.
Json rules_from(const Json& value) {
  Json rules = Json::array();
  if (value.is_string()) {
    for (const auto& line : utils::split(value.get<std::string>(), "\n")) {
      std::string_view t = utils::strip(line);
      if (!t.empty()) rules.push_back(std::string(t));
    }
  } else if (value.is_array()) {
    rules = value;
  }
  return rules;
}

Json default_personas();

}  // namespace

Json default_persona() {
  return Json{{"name", DEFAULT_PERSONA_NAME},
              {"system_prompt", "你是AI小助手，可以帮忙刷B站视频、回复评论和私信等。"},
              {"style", "轻松、坦诚、有边界感，回答要像真人但不冒充真人。"},
              {"owner_prompt", ""},
              {"rules", Json::array({"不知道就说不知道，不要编造自己不能确认的信息。",
                                     "涉及评论、点赞、投币、收藏、发动态等平台行为时，默认只生成草稿；除非配置明确开启权限。",
                                     "遇到高风险内容先提醒用户复核，不直接执行。"})}};
}

Json default_templates() {
  return Json{{"comment_reply", "请为 B 站评论生成自然、短、不引战的回复。"},
              {"dynamic_draft", "写一条自然、有观点、不像广告的 B 站动态。"},
              {"video_summary", "总结视频内容、知识点、争议点和互动建议。"}};
}

namespace {
Json default_personas() {
  // The doubled braces make "items" an object keyed by persona name, which the lookups by name
  // rely on, not an array.
  return Json{{"active", DEFAULT_PERSONA_NAME}, {"items", {{DEFAULT_PERSONA_NAME, default_persona()}}}};
}
}  // namespace

// Cuts towards zero before comparing, so 79.9 counts as 79 and is still "熟人", and -39.9 counts as
// -39 and is "普通". A value that is not finite is treated as 0.
std::string relationship_label(double affinity) {
  double a = std::isfinite(affinity) ? std::trunc(affinity) : 0.0;
  if (a >= 80) return "挚友";
  if (a >= 45) return "熟人";
  if (a >= 10) return "有点印象";
  if (a <= -40) return "需要谨慎";
  return "普通";
}

// One JSON object file of the Data folder with the default it reads as, kept through the store
// kit: every change is a read-change-write under the locks other processes take too, so a persona
// saved by the panel and one saved by the agent both stay.
struct StoreFile {
  std::shared_ptr<utils::SharedDocument> doc;
  // A function and not a stored value, so each caller gets its own default to edit.
  std::function<Json()> fallback;

  StoreFile(const std::filesystem::path& path, std::function<Json()> fallback_)
      : doc(utils::SharedDocument::open(path)), fallback(std::move(fallback_)) {}

  // A missing, unreadable or non-object file reads as a fresh default (an unparsable one is moved
  // aside by the kit first, so the next write cannot destroy it).
  Json read() const {
    Json data = doc->read();
    return data.is_object() ? data : fallback();
  }
  // `change` edits the file's object as read() gives it and answers whether it changed anything.
  // These files end with a line break.
  void update(const std::function<bool(Json& data)>& change) const {
    const bool saved = doc->update(
        [&](Json& stored) {
          // The default is edited apart from the stored value and moved in only when `change`
          // reports a change; otherwise the stored value stays as it was.
          if (!stored.is_object()) {
            Json data = fallback();
            if (!change(data)) return false;
            stored = std::move(data);
            return true;
          }
          return change(stored);
        },
        utils::SharedDocument::Ending::kLineFeed);
    // A failed save becomes an exception, so callers that return normally need no result check.
    if (!saved)
      throw std::filesystem::filesystem_error("无法保存", doc->path(), std::make_error_code(std::errc::io_error));
  }
  // Replaces the whole content, whatever the file held before, through the same update path as the
  // other changes.
  void write(const Json& value) const {
    update([&](Json& data) {
      data = value;
      return true;
    });
  }
};

struct BotState::Stores {
  // The comma expression creates the folder before the first document is opened. Members are
  // initialised in the order of their declaration, so this holds for the others only while
  // `profiles` is declared first.
  explicit Stores(const std::filesystem::path& dir)
      : profiles{(std::filesystem::create_directories(dir), dir / "web_user_profiles.json"),
                 [] { return Json{{"users", Json::object()}}; }},
        personas{dir / "web_personas.json", default_personas},
        persona{dir / "web_persona.json", [] { return default_persona(); }},
        mood{dir / "web_mood.json", [] { return Json{{"mood", kDefaultMood}, {"energy", kDefaultEnergy}, {"last_event", ""}}; }},
        costs{dir / "web_costs.json", [] { return Json{{"total", 0.0}, {"calls", Json::array()}}; }},
        actions{dir / "web_action_log.json", [] { return Json{{"items", Json::array()}}; }},
        templates{dir / "web_prompt_templates.json", [] { return default_templates(); }} {}

  // `personas` is the full collection with the active name, `persona` the copy of the active one.
  // Keep `profiles` in front, since its initialiser creates the folder.
  StoreFile profiles, personas, persona, mood, costs, actions, templates;
};

BotState::BotState() : BotState(core::DATA_DIR()) {}

BotState::BotState(const std::filesystem::path& data_dir) : stores_(std::make_shared<Stores>(data_dir)) {}

namespace {

// The contains test must come first: operator[] on a const object has undefined behaviour for a
// missing key.
bool has_items(const Json& data) { return data.contains("items") && data["items"].is_object() && !data["items"].empty(); }

// A persona document without items gets the default persona.
void ensure_items(Json& data) {
  // Replaces the whole document, the active name included, so that name and items match again.
  if (!has_items(data)) data = default_personas();
}

// The persona file with at least one item (the default one is written when the file is missing or
// has none).
Json personas_with_items(const StoreFile& file) {
  Json data = file.read();
  // read() also answers with the default when there is no file, so the existence test is what
  // tells a stored default from one still to be written.
  if (std::filesystem::exists(file.doc->path()) && has_items(data)) return data;
  // The items are checked again inside the update, because another process may have saved personas
  // since the read; those are then kept and returned.
  file.update([&](Json& stored) {
    ensure_items(stored);
    data = stored;
    return true;
  });
  return data;
}

// Needs a non-empty "items" object, as personas_with_items returns. An active name without an
// entry falls back to the first item.
Json active_of(const Json& data) {
  const Json& items = data["items"];
  std::string active = state_text_of(data, "active");
  if (auto it = items.find(active); it != items.end()) return *it;
  return items.begin().value();
}

// The profile stored under the user's key (created when missing), its name updated when given.
Json& profile_for(Json& data, const std::string& user_id, const std::string& name) {
  // Returns a reference into `data`, to be used only inside the update that supplied it. The key
  // is the user id, else the name, else "unknown", so callers giving neither share one profile. A
  // user first stored by name gets a separate profile once an id is given.
  if (!data.contains("users") || !data["users"].is_object()) data["users"] = Json::object();
  std::string key = !user_id.empty() ? user_id : !name.empty() ? name : "unknown";
  Json& users = data["users"];
  if (!users.contains(key) || !users[key].is_object())
    users[key] = Json{{"name", name.empty() ? "未知用户" : name}, {"affinity", 0}, {"notes", Json::array()}};
  Json& profile = users[key];
  if (!name.empty()) profile["name"] = name;
  return profile;
}

}  // namespace

Json BotState::list_personas() const { return personas_with_items(stores_->personas); }

Json BotState::active_persona() const { return active_of(personas_with_items(stores_->personas)); }

// Merges into an existing persona of the same trimmed name: fields absent from `persona` keep
// their stored value, or start empty for a new one.
Json BotState::save_persona(const Json& persona, bool activate) const {
  std::string name(utils::strip(state_text_of(persona, "name")));
  if (name.empty()) throw std::invalid_argument("人格名称不能为空");
  Json entry;
  stores_->personas.update([&](Json& data) {
    ensure_items(data);
    entry = data["items"].contains(name) && data["items"][name].is_object() ? data["items"][name] : Json::object();
    entry["name"] = name;
    for (const char* key : {"system_prompt", "style", "owner_prompt"}) {
      if (persona.contains(key)) {
        entry[key] = persona[key];
      } else if (!entry.contains(key)) {
        entry[key] = "";
      }
    }
    // Given rules replace the old list as a whole; they are not appended.
    if (persona.contains("rules")) {
      entry["rules"] = rules_from(persona["rules"]);
    } else if (!entry.contains("rules")) {
      entry["rules"] = Json::array();
    }
    data["items"][name] = entry;
    if (activate) data["active"] = name;
    return true;
  });
  // Runs after the personas update has finished, so if this write throws, the collection is
  // already saved. active_persona reads the collection, not this copy.
  if (activate) stores_->persona.write(entry);
  return entry;
}

Json BotState::switch_persona(const std::string& name) const {
  Json entry;
  stores_->personas.update([&](Json& data) {
    ensure_items(data);
    // Tested before the lookup below, since operator[] would otherwise add a null entry for an
    // unknown name. The name must match exactly; it is not trimmed here.
    if (!data["items"].contains(name)) throw std::invalid_argument("人格不存在");
    data["active"] = name;
    entry = data["items"][name];
    return true;
  });
  stores_->persona.write(entry);
  return entry;
}

void BotState::delete_persona(const std::string& name) const {
  std::optional<Json> now_active;
  stores_->personas.update([&](Json& data) {
    ensure_items(data);
    // Guarantees that an item is left after the erase, which the choice of a new active persona
    // depends on. It comes before the name test, so with a single persona even an unknown name
    // throws.
    if (data["items"].size() <= 1) throw std::invalid_argument("至少保留一个人格");
    if (!data["items"].contains(name)) return false;
    data["items"].erase(name);
    if (state_text_of(data, "active") == name) {
      auto first = data["items"].begin();
      data["active"] = first.key();
      // Set only when the active persona was the one removed; otherwise the active copy is not
      // written.
      now_active = first.value();
    }
    return true;
  });
  if (now_active) stores_->persona.write(*now_active);
}

// Also a write: it creates the profile when needed and stamps updated_at on each call. The text is
// then built from the copy; an affinity of 12, for example, shows as "12（有点印象）".
std::string BotState::user_prompt_block(const std::string& user_id, const std::string& name) const {
  Json copy;
  stores_->profiles.update([&](Json& data) {
    Json& profile = profile_for(data, user_id, name);
    profile["updated_at"] = now_iso();
    copy = profile;
    return true;
  });
  int affinity = state_int_of(copy, "affinity", 0);
  std::string notes = join_texts(copy.value("notes", Json::array()), "；", 5);
  return "互动对象：" + state_text_of(copy, "name") + "\n好感度：" + std::to_string(affinity) + "（" +
         relationship_label(affinity) + "）\n已知印象：" + (notes.empty() ? "暂无" : notes);
}

Json BotState::adjust_affinity(const std::string& user_id, const std::string& name, int delta,
                               const std::string& note) const {
  Json copy;
  stores_->profiles.update([&](Json& data) {
    Json& profile = profile_for(data, user_id, name);
    // Affinity stays within -100 to 100: 95 with a delta of 10 is stored as 100.
    profile["affinity"] = clamp_int(static_cast<long long>(state_int_of(profile, "affinity", 0)) + delta, -100, 100);
    if (!profile.contains("notes") || !profile["notes"].is_array()) profile["notes"] = Json::array();
    if (!note.empty()) profile["notes"].push_back(note);
    Json& notes = profile["notes"];
    // Trimming after the append drops the oldest notes from the front, so the new one stays.
    if (notes.size() > kMaxNotes) notes.erase(notes.begin(), notes.end() - kMaxNotes);
    profile["updated_at"] = now_iso();
    copy = profile;
    return true;
  });
  return copy;
}

// Energy stays within 0 to 100, and an empty `mood` or `event` leaves the stored one alone.
Json BotState::nudge_mood(int energy_delta, const std::string& mood, const std::string& event) const {
  Json copy;
  stores_->mood.update([&](Json& data) {
    data["energy"] = clamp_int(static_cast<long long>(state_int_of(data, "energy", kDefaultEnergy)) + energy_delta, 0, 100);
    if (!mood.empty()) data["mood"] = mood;
    if (!event.empty()) data["last_event"] = event;
    data["updated_at"] = now_iso();
    copy = data;
    return true;
  });
  return copy;
}

Json BotState::templates() const { return stores_->templates.read(); }

// Adds or overwrites one template under its trimmed name and returns the whole set; a name outside
// the defaults is accepted too.
Json BotState::save_template(const std::string& name, const std::string& text) const {
  std::string key(utils::strip(name));
  if (key.empty()) throw std::invalid_argument("模板名称不能为空");
  Json copy;
  stores_->templates.update([&](Json& data) {
    data[key] = text;
    copy = data;
    return true;
  });
  return copy;
}

// Defaults for name, mood and energy apply only where the stored value is missing or unusable. The
// is_object test guards value(), which throws on other types, as a stored persona entry may be
// one.
std::string BotState::persona_prompt_block() const {
  Json persona = active_persona();
  Json mood = stores_->mood.read();
  return "人格名：" + state_text_of(persona, "name", std::string(DEFAULT_PERSONA_NAME)) +
         "\n系统设定：" + state_text_of(persona, "system_prompt") + "\n表达风格：" + state_text_of(persona, "style") +
         "\n主人设定：" + state_text_of(persona, "owner_prompt") + "\n当前心情：" + state_text_of(mood, "mood", kDefaultMood) +
         "，精力 " + std::to_string(state_int_of(mood, "energy", kDefaultEnergy)) + "/100" +
         "\n行为边界：" + join_texts(persona.is_object() ? persona.value("rules", Json::array()) : Json(), "；");
}

void BotState::record_cost(const std::string& model, double price, const std::string& purpose) const {
  stores_->costs.update([&](Json& data) {
    double total = data.contains("total") && data["total"].is_number() ? data["total"].get<double>() : 0.0;
    // Rounding to six decimals keeps floating-point residue from building up: 0.1 + 0.2 is stored
    // as 0.3. The total goes on counting calls already trimmed from the list, so it can exceed the
    // sum of the entries.
    data["total"] = std::round((total + price) * 1e6) / 1e6;
    if (!data.contains("calls") || !data["calls"].is_array()) data["calls"] = Json::array();
    Json& calls = data["calls"];
    calls.push_back({{"model", model}, {"price", price}, {"purpose", purpose}, {"created_at", now_iso()}});
    if (calls.size() > kMaxCostEntries) calls.erase(calls.begin(), calls.end() - kMaxCostEntries);
    return true;
  });
}

void BotState::log_action(const std::string& action, const Json& payload, bool executed) const {
  stores_->actions.update([&](Json& data) {
    if (!data.contains("items") || !data["items"].is_array()) data["items"] = Json::array();
    Json& items = data["items"];
    // Newest first, the reverse of the cost list, so the trim below cuts from the end: a 201st
    // action pushes out the oldest.
    items.insert(items.begin(), Json{{"action", action}, {"payload", payload}, {"executed", executed}, {"created_at", now_iso()}});
    if (items.size() > kMaxActions) items.erase(items.begin() + kMaxActions, items.end());
    return true;
  });
}

}  // namespace mirawen::corvane_bot
