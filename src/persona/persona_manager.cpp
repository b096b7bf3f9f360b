/*
 * Keeps the agent's personas and mood in shared JSON documents and turns them into prompt text.
 * PersonaManager works on two documents: load() merges the web one over the main one, document()
 * repeats that merge whenever either file's stamp has changed, and save() writes a change to the
 * main document and then mirrors it to the web one. Edits to a persona therefore have to pass
 * through save(), or the next merge can undo them. MoodManager is separate and uses one document,
 * holding the current mood and its history; the order of ALL_MOODS is the scale that shift() moves
 * along.
 */
#include "persona/persona_manager.hpp"

#include "core/user_data.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace mirawen::persona {
namespace {

// evolve_active_persona recognises an earlier relationship rule by this prefix; with another
// prefix, rules already stored would no longer be found and replaced.
constexpr std::string_view kRelationshipRulePrefix = "关系边界：";
constexpr std::string_view kEvolvedStyleOpen = "（演化：";
constexpr std::string_view kEvolvedStyleClose = "）";
constexpr std::size_t kMaxRules = 30;
constexpr std::size_t kMaxRuleChars = 500;

// Stands in for a missing or mistyped section, so that callers can use object lookups without
// checking again.
Json as_object(Json v) { return v.is_object() ? v : Json::object(); }

std::string trimmed(std::string_view s) { return std::string(utils::strip(s)); }

// The rules the persona block shows: as text, trimmed, cut, blanks dropped, the first 30.
std::vector<std::string> shown_rules(const Json& record) {
  std::vector<std::string> out;
  auto it = record.find("rules");
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& rule : *it) {
    std::string text = utils::cp_cut(utils::strip(text_of(rule)), kMaxRuleChars);
    if (text.empty()) continue;
    out.push_back(std::move(text));
    // Blank rules were skipped before this count, so they do not use up any of the 30 places.
    if (out.size() == kMaxRules) break;
  }
  return out;
}

}  // namespace

// ---- PersonaManager ---------------------------------------------------------------------------

PersonaManager::PersonaManager()
    : personas_(utils::SharedDocument::open(core::PERSONAS_FILE())),
      web_(utils::SharedDocument::open(core::DATA_DIR() / "web_personas.json")) {
  load();
}

PersonaManager::PersonaManager(const Json& cfg)
    : cfg_(cfg),
      personas_(utils::SharedDocument::open(core::PERSONAS_FILE())),
      web_(utils::SharedDocument::open(core::DATA_DIR() / "web_personas.json")) {
  load();
}

PersonaManager::Signature PersonaManager::source_signature() const {
  auto stamp = [](const std::filesystem::path& p) {
    // A file that cannot be examined keeps both fields empty. Its later appearance then changes
    // the signature and triggers a load.
    FileStamp s{p.string(), std::nullopt, std::nullopt};
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      s.size = st.st_size;
    }
    return s;
  };
  return {stamp(personas_->path()), stamp(web_->path())};
}

void PersonaManager::load() {
  Json web = as_object(web_->read());
  auto items_it = web.find("items");
  // Points into the local `web`, which must stay alive and unmodified while the callback below
  // uses it. An empty item map counts as no web personas at all.
  const Json* items = items_it != web.end() && items_it->is_object() && !items_it->empty() ? &*items_it : nullptr;
  // A merge that could not be written is logged by the store kit; the next load merges again.
  (void)personas_->update([&](Json& doc) {
    Json stored = as_object(doc);
    if (items) {
      std::string active = member_text(web, "active");
      if (active.empty()) active = member_text(stored, "active_persona");
      // The active persona must be one of the web items. If the web document names "x" and its
      // items are "a" and "b", the first item is taken, and the main document's choice is not
      // consulted.
      if (active.empty() || !items->contains(active)) active = items->begin().key();
      Json merged = as_object(stored.value("personas", Json::object()));
      for (auto it = items->begin(); it != items->end(); ++it) {
        // A web record replaces the stored one of the same key as a whole, not field by field.
        // Personas known only to the main document stay.
        if (it.value().is_object()) merged[it.key()] = it.value();
      }
      // The document is rebuilt from these two keys, so any other top-level key is dropped when a
      // merge is written.
      Json result = {{"active_persona", active}, {"personas", std::move(merged)}};
      if (result == doc) return false;
      doc = std::move(result);
      return true;
    }
    auto personas = stored.find("personas");
    // Without web items, existing personas are left alone; the default persona is seeded only when
    // there are none.
    if (personas != stored.end() && personas->is_object() && !personas->empty()) return false;
    doc = {{"active_persona", cfg_.text("persona", "active_persona", DEFAULT_PERSONA_KEY)},
           {"personas",
            {{DEFAULT_PERSONA_KEY,
              {{"name", "AI小助手"}, {"greeting", "你好！我是你的AI小助手~"}, {"style", "热情、专业"}, {"system_prompt", ""}}}}}};
    return true;
  });
  // Taken after the update, because the manager's own write changes the stamp and would otherwise
  // cause another load at the next read.
  signature_ = source_signature();
}

void PersonaManager::refresh_if_changed() {
  if (source_signature() != signature_) load();
}

// Merges even when the stamps look unchanged, unlike refresh_if_changed.
void PersonaManager::recheck() { load(); }

Json PersonaManager::document() {
  refresh_if_changed();
  return as_object(personas_->read());
}

std::string PersonaManager::get_active_persona() {
  return member_text(document(), "active_persona", DEFAULT_PERSONA_KEY);
}

Json PersonaManager::get_persona(const std::optional<std::string>& name) {
  Json doc = document();
  std::string key = name ? *name : member_text(doc, "active_persona", DEFAULT_PERSONA_KEY);
  Json personas = as_object(doc.value("personas", Json::object()));
  auto it = personas.find(key);
  // An unknown key gives an empty object rather than an error, and the getters then fall back to
  // their default texts.
  return it != personas.end() && it->is_object() ? *it : Json::object();
}

Json PersonaManager::active_record() { return get_persona(); }

std::vector<std::string> PersonaManager::list_personas() {
  std::vector<std::string> keys;
  Json doc = document();
  auto it = doc.find("personas");
  if (it != doc.end() && it->is_object()) {
    for (auto p = it->begin(); p != it->end(); ++p) keys.push_back(p.key());
  }
  return keys;
}

// `change` edits the document in place and returns whether it altered anything. The result is true
// when both documents took the change, and also when there was nothing to change and the update
// itself succeeded.
bool PersonaManager::save(const std::function<bool(Json& doc)>& change) {
  // Outside edits to the web document are merged first, since the mirroring below replaces its
  // whole item map.
  refresh_if_changed();
  bool changed = false;
  const bool stored = personas_->update([&](Json& doc) {
    if (!doc.is_object()) doc = Json::object();
    changed = change(doc);
    return changed;
  });
  if (!stored) return false;
  if (!changed) return true;
  Json doc = as_object(personas_->read());
  const bool mirrored = web_->update([&](Json& web) {
    if (!web.is_object()) web = Json::object();
    web["active"] = member_text(doc, "active_persona", DEFAULT_PERSONA_KEY);
    // Replacing the map instead of merging into it is what makes a deletion last; a persona left
    // here would return with the next load.
    web["items"] = as_object(doc.value("personas", Json::object()));
    return true;
  });
  signature_ = source_signature();
  return mirrored;
}

bool PersonaManager::set_active_persona(const std::string& name) {
  return save([&](Json& doc) {
    doc["active_persona"] = name;
    return true;
  });
}

bool PersonaManager::add_persona(const std::string& name, const Json& record) {
  return save([&](Json& doc) {
    if (!doc.contains("personas") || !doc["personas"].is_object()) doc["personas"] = Json::object();
    doc["personas"][name] = record;
    return true;
  });
}

bool PersonaManager::delete_persona(const std::string& name) {
  return save([&](Json& doc) {
    auto personas = doc.find("personas");
    if (personas == doc.end() || !personas->is_object() || !personas->contains(name)) return false;
    personas->erase(name);
    if (member_text(doc, "active_persona", DEFAULT_PERSONA_KEY) == name) {
      // When the last persona is deleted, the active key returns to the default one, whose record
      // a later load seeds again.
      doc["active_persona"] = personas->empty() ? std::string(DEFAULT_PERSONA_KEY) : personas->begin().key();
    }
    return true;
  });
}

std::string PersonaManager::get_prompt_name() { return member_text(active_record(), "name", "AI小助手"); }
std::string PersonaManager::get_greeting() { return member_text(active_record(), "greeting", "你好！"); }
std::string PersonaManager::get_style() { return member_text(active_record(), "style", "热情、专业"); }
std::string PersonaManager::get_system_prompt() { return member_text(active_record(), "system_prompt"); }

std::string PersonaManager::build_prompt_block() {
  Json rec = active_record();
  std::vector<std::string> lines = {"【当前人格】" + member_text(rec, "name", "AI小助手"),
                                    "风格: " + member_text(rec, "style", "热情、专业")};
  // Optional parts are trimmed first, so a prompt of nothing but spaces adds no empty line.
  if (auto sp = trimmed(member_text(rec, "system_prompt")); !sp.empty()) lines.push_back(sp);
  if (auto op = trimmed(member_text(rec, "owner_prompt")); !op.empty()) lines.push_back("【长期用户偏好】" + op);
  auto rules = shown_rules(rec);
  if (!rules.empty()) {
    lines.push_back("【人格硬性规则】");
    for (const auto& r : rules) lines.push_back("- " + r);
  }
  return utils::join(lines, "\n");
}

std::string PersonaManager::build_relationship_block(const Json& user_id, const std::string& user_name) {
  std::string sender = trimmed(text_of(user_id));
  // Needed before the comparison below: with no owner known either, an empty sender would equal
  // the empty owner and be greeted as such.
  if (sender.empty()) return "";
  std::string owner = trimmed(text_of(cfg_.get("owner_share", "owner_bili_uid")));
  Json rec = active_record();
  // Finds a name and a number in parentheses after "UP主": "UP主 Foo (12345)" yields "Foo " and
  // "12345", and the name is trimmed afterwards. A number with fewer than 5 digits does not match.
  static const utils::Regex kOwnerInPrompt(R"([Uu][Pp]主\s*([^（(，,。\n]{1,40})\s*[(（]\s*(\d{5,20})\s*[)）])");
  std::string owner_name;
  const std::string system_prompt = member_text(rec, "system_prompt");
  // The prompt is searched even when the configuration names the owner, because the display name
  // comes from it. The id found here is used only if none is configured.
  if (auto m = kOwnerInPrompt.search(system_prompt)) {
    owner_name = trimmed(m->str(1));
    if (owner.empty()) owner = std::string(m->str(2));
  }
  if (sender != owner) return "";
  if (owner_name.empty()) owner_name = trimmed(user_name);
  if (owner_name.empty()) owner_name = "主人";
  std::vector<std::string> lines = {
      "【身份关系】", "当前私信发送者 UID " + sender + " 就是你的主人、UP主“" + owner_name + "”，不是陌生人。",
      "回复时必须延续熟悉关系；对方询问身份时，直接确认其主人身份，不得要求再次自我介绍。"};
  if (auto op = member_text(rec, "owner_prompt"); !op.empty()) lines.push_back(op);
  return utils::join(lines, "\n");
}

bool PersonaManager::evolve_active_persona(const std::string& style_delta, const std::string& relationship_delta,
                                           const std::string& new_rule) {
  std::string style_part = trimmed(style_delta);
  std::string relation = trimmed(relationship_delta);
  // Cut exactly as shown_rules cuts, so that the duplicate check below compares like with like.
  std::string rule = utils::cp_cut(utils::strip(new_rule), kMaxRuleChars);
  if (style_part.empty() && relation.empty() && rule.empty()) return false;
  bool changed = false;
  const bool saved = save([&](Json& doc) {
    std::string active = member_text(doc, "active_persona", DEFAULT_PERSONA_KEY);
    if (!doc.contains("personas") || !doc["personas"].is_object()) doc["personas"] = Json::object();
    Json& slot = doc["personas"][active];
    // Works on a copy, so the slot still holds the old record for the comparison that decides
    // whether to write.
    Json rec = as_object(slot);
    if (!style_part.empty()) {
      std::string style = member_text(rec, "style", "热情、专业");
      auto open = style.rfind(kEvolvedStyleOpen);
      // Removes the previous evolution suffix, so suffixes do not pile up: "热情（演化：A）" evolved with
      // "B" becomes "热情（演化：B）". A style with text after the closing bracket is kept whole.
      if (open != std::string::npos && style.ends_with(kEvolvedStyleClose)) style.erase(open);
      rec["style"] = style + std::string(kEvolvedStyleOpen) + style_part + std::string(kEvolvedStyleClose);
    }
    Json old_rules = rec.value("rules", Json());
    Json rules = old_rules.is_array() ? old_rules : Json::array();
    if (!relation.empty()) {
      std::string text = std::string(kRelationshipRulePrefix) + relation;
      // There is one current relationship rule: the first with the prefix is overwritten in its
      // place, and a new one is appended only if none exists.
      auto it = std::find_if(rules.begin(), rules.end(), [](const Json& r) {
        return r.is_string() && r.get_ref<const std::string&>().starts_with(kRelationshipRulePrefix);
      });
      if (it != rules.end()) {
        *it = text;
      } else {
        rules.push_back(text);
      }
    }
    if (!rule.empty()) {
      auto shown = shown_rules(Json{{"rules", rules}});
      // The relationship rule added above already counts here. With 29 shown rules and a new
      // relationship the total is 30, so the new rule is not added.
      if (std::find(shown.begin(), shown.end(), rule) == shown.end() && shown.size() < kMaxRules) rules.push_back(rule);
    }
    // Keeps a style-only change from adding an empty "rules" list to a record that had no list.
    if (rules != old_rules && !(rules.empty() && !old_rules.is_array())) rec["rules"] = rules;
    if (rec == slot) return false;
    slot = std::move(rec);
    changed = true;
    return true;
  });
  // Throwing keeps a failed write apart from the false that means nothing was changed.
  if (!saved) throw std::runtime_error("人格文件写入失败，本次进化未保存");
  return changed;
}

// ---- MoodManager ------------------------------------------------------------------------------

const std::array<MoodInfo, 13> ALL_MOODS = {{
    {"兴奋", "语气非常兴奋，多用感叹号和表情符号"},
    {"愉快", "语气轻松愉快，带微笑"},
    {"平静", "语气平稳、理性"},
    {"好奇", "充满好奇心，多提问"},
    {"慵懒", "语气慵懒随意，有点不正经"},
    {"深沉", "语气深沉，有哲理性"},
    {"调皮", "语气调皮，爱开玩笑"},
    {"温柔", "语气温柔亲切"},
    {"毒舌", "毒舌模式，犀利幽默"},
    {"学究", "学究气，喜欢引经据典"},
    {"中二", "中二病模式，热血夸张"},
    {"佛系", "佛系模式，随缘淡然"},
    {"热血", "热血沸腾，充满激情"},
}};

namespace {

// The index is also the mood's position on the scale, so reordering ALL_MOODS changes where a
// shift leads.
std::optional<std::size_t> mood_index(std::string_view mood) {
  for (std::size_t i = 0; i < ALL_MOODS.size(); ++i) {
    if (ALL_MOODS[i].name == mood) return i;
  }
  return std::nullopt;
}

}  // namespace

MoodManager::MoodManager() : cfg_(), doc_(utils::SharedDocument::open(core::MOOD_STATE_FILE())) {}
MoodManager::MoodManager(const Json& cfg) : cfg_(cfg), doc_(utils::SharedDocument::open(core::MOOD_STATE_FILE())) {}

void MoodManager::recheck() { doc_->read(); }

Json MoodManager::document() { return with_defaults(doc_->read()); }

Json MoodManager::with_defaults(const Json& doc) const {
  // A non-empty document is returned untouched, even if it lacks keys, so readers still supply a
  // default for each one.
  if (doc.is_object() && !doc.empty()) return doc;
  Json volatility = cfg_.get("mood", "mood_volatility");
  return {{"current", cfg_.text("mood", "default_mood", "平静")},
          {"volatility", volatility.is_number() ? volatility : Json(1.0)},
          {"history", Json::array()}};
}

std::string MoodManager::get_current() { return member_text(document(), "current", "平静"); }

bool MoodManager::set_mood(const std::string& mood) {
  // Only names listed in ALL_MOODS are accepted; any other leaves the document as it was.
  if (!mood_index(mood)) return false;
  return doc_->update([&](Json& doc) {
    doc = with_defaults(doc);
    doc["current"] = mood;
    if (!doc["history"].is_array()) doc["history"] = Json::array();
    // Setting the mood that is already current still adds a history entry, unlike shift().
    doc["history"].push_back({{"mood", mood}, {"time", utils::now_iso()}});
    return true;
  });
}

// Only picks a name; the stored mood changes when the caller passes it to set_mood.
std::string MoodManager::get_random_mood() const {
  return std::string(ALL_MOODS[utils::random_index(ALL_MOODS.size())].name);
}

std::string MoodManager::get_style_modifier() {
  auto i = mood_index(get_current());
  // A stored mood outside the table gets this neutral wording.
  return i ? std::string(ALL_MOODS[*i].style_modifier) : "语气平稳正常";
}

std::string MoodManager::build_prompt_block() {
  std::string mood = get_current();
  return "【当前心情】" + mood + "\n语气修饰: " + get_style_modifier();
}

void MoodManager::shift(const std::string& reason, int delta) {
  // A mood shift is colour, not a result: a failed write is logged by the store kit and the
  // shift is dropped.
  (void)doc_->update([&](Json& doc) {
    doc = with_defaults(doc);
    std::string current = member_text(doc, "current", "平静");
    // 2 is the position of "平静", the starting point for a mood not in the table.
    std::size_t index = mood_index(current).value_or(2);
    Json vol = doc.value("volatility", Json(1.0));
    double volatility = vol.is_number() ? vol.get<double>() : 1.0;
    // nearbyint rounds halves to the even neighbour (the default rounding mode).
    double step = std::nearbyint(static_cast<double>(delta) * volatility);
    // Clamping comes before the conversion to an index, since converting a negative double to an
    // unsigned type is undefined. From "平静" (2), a delta of 3 at volatility 0.5 gives 1.5, rounded
    // to 2, and leads to "慵懒" (4); a delta of 1 gives 0.5, rounded to 0, and changes nothing.
    double target = std::clamp(static_cast<double>(index) + step, 0.0, static_cast<double>(ALL_MOODS.size() - 1));
    std::string next(ALL_MOODS[static_cast<std::size_t>(target)].name);
    if (next == current) return false;
    doc["current"] = next;
    if (!doc["history"].is_array()) doc["history"] = Json::array();
    // The delta is recorded as passed in, before volatility and clamping, so it can differ from
    // the distance between "from" and "mood".
    doc["history"].push_back(
        {{"mood", next}, {"time", utils::now_iso()}, {"reason", reason}, {"delta", delta}, {"from", current}});
    return true;
  });
}

}  // namespace mirawen::persona
