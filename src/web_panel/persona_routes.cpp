// The routes of what the agent is and remembers of people: personas (the panel's envelope
// web_personas.json mirrored into the agent's personas.json), the comment log with its filtered
// clearing, the user profiles with their local notes and tags, and the mood settings. Every
// read-change-write of a memory store goes through the store kit, so the agent's processes and
// these routes never write over each other's changes in between.

#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "web_panel/panel_impl.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

constexpr std::string_view kDefaultPersonaKey = "默认人格";
// A persona's name is a title in a card, in lists and in the agent's prompt: a line at most.
constexpr std::size_t kPersonaNameLimit = 30;
constexpr const char* kPersonaTexts[] = {"system_prompt", "style", "owner_prompt"};

// A route's refusal: answered with its status, `ok` false and the text.
struct PersonaRefusal {
  int status;
  std::string message;
};

Json object_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }

// The member as text when present and neither null nor empty ("" otherwise); other values as
// their JSON text.
std::string present_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean() && !it->get<bool>()) return {};
  return it->dump();
}

std::string first_present(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string v = present_text(obj, key);
    if (!v.empty()) return v;
  }
  return {};
}

std::string trimmed(std::string_view s) { return std::string(utils::strip(s)); }

// The file's document (null when it is missing).
Json stored(const fs::path& file) { return utils::SharedDocument::open(file)->read(); }

void update_store(const fs::path& file, const std::function<bool(Json&)>& change) {
  if (!utils::SharedDocument::open(file)->update(change)) {
    throw std::runtime_error("写入失败: " + file.filename().string());
  }
}

std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

// ---- personas ----------------------------------------------------------------------------------

// {active, items} from a persona map: objects copied, any other value a persona holding only its
// key as `name`; `active` kept when it names a key, else the first key.
Json envelope_from(const Json& map, const std::string& active) {
  Json items = Json::object();
  for (auto it = map.begin(); it != map.end(); ++it) {
    items[it.key()] = it.value().is_object() ? it.value() : Json{{"name", it.key()}};
  }
  std::string chosen = items.contains(active) ? active : items.begin().key();
  return {{"active", chosen}, {"items", items}};
}

class PersonaStore {
 public:
  PersonaStore(const fs::path& data_dir, const fs::path& config_file)
      : web_file_(data_dir / "web_personas.json"), runtime_file_(data_dir / "personas.json"), config_file_(config_file) {}

  // The envelope, made from the runtime file or the configuration (and both files written) when
  // the panel's own file has no personas.
  Json load() {
    Json web = object_or_empty(stored(web_file_));
    auto items = web.find("items");
    if (items != web.end() && items->is_object() && !items->empty()) {
      Json env = envelope_from(*items, present_text(web, "active"));
      if (env["active"] != web.value("active", Json()) || env["items"] != *items) {
        update_store(web_file_, [&](Json& doc) {
          doc = object_or_empty(doc);
          doc["active"] = env["active"];
          doc["items"] = env["items"];
          return true;
        });
      }
      return env;
    }
    Json runtime = stored(runtime_file_);
    Json env;
    auto personas = runtime.is_object() ? runtime.find("personas") : runtime.end();
    if (runtime.is_object() && personas != runtime.end() && personas->is_object() && !personas->empty()) {
      env = envelope_from(*personas, present_text(runtime, "active_persona"));
    } else if (runtime.is_object() && !present_text(runtime, "name").empty()) {
      std::string name = present_text(runtime, "name");
      env = {{"active", name}, {"items", {{name, runtime}}}};
    } else {
      Json persona = object_or_empty(read_json(config_file_).value("persona", Json::object()));
      std::string key = first_present(persona, {"active_persona", "prompt_name"});
      if (key.empty()) key = kDefaultPersonaKey;
      std::string name = present_text(persona, "prompt_name");
      env = {{"active", key},
             {"items",
              {{key,
                {{"name", name.empty() ? std::string("AI小助手") : name},
                 {"system_prompt", ""},
                 {"style", "友好、专业"},
                 {"owner_prompt", ""},
                 {"rules", Json::array()}}}}}};
    }
    update_store(web_file_, [&](Json& doc) {
      write(doc, env);
      return true;
    });
    return env;
  }

  // Lets `change` edit the envelope as the panel's file holds it now and writes it with its mirror
  // while that file's lock is held, so that no change of another tab or process falls between the
  // read and the write and the mirrors are written in the order of the edits. A refusal thrown by
  // `change` leaves both files as they were. Gives the envelope written.
  Json edit(const std::function<void(Json& env)>& change) {
    load();  // the panel's file holds the personas from here on
    Json env;
    update_store(web_file_, [&](Json& doc) {
      doc = object_or_empty(doc);
      Json items = object_or_empty(doc.value("items", Json::object()));
      if (items.empty()) throw PersonaRefusal{409, "人设文件已在别处清空，请刷新后再试"};
      env = envelope_from(items, present_text(doc, "active"));
      change(env);
      write(doc, env);
      return true;
    });
    return env;
  }

  // Sets both persona names of the configuration.
  void name_in_config(const std::string& key, const std::string& prompt_name) {
    const core::ConfigSave saved = core::update_config([&](Json& cfg) {
      if (!cfg["persona"].is_object()) cfg["persona"] = Json::object();
      cfg["persona"]["active_persona"] = key;
      cfg["persona"]["prompt_name"] = prompt_name;
      return true;
    }, std::nullopt, config_file_);
    if (!saved.ok()) throw std::runtime_error("配置保存失败: " + saved.message);
  }

 private:
  // Puts the envelope into the panel's document `doc` and mirrors it into the runtime file (whose
  // write comes first: a runtime file that cannot be written leaves the panel's file as it was).
  void write(Json& doc, const Json& env) {
    doc = object_or_empty(doc);
    doc["active"] = env["active"];
    doc["items"] = env["items"];
    Json items = object_or_empty(env.value("items", Json::object()));
    std::string active = present_text(env, "active");
    if (active.empty()) active = items.empty() ? std::string(kDefaultPersonaKey) : items.begin().key();
    auto slot = items.find(active);
    if ((slot == items.end() || slot->empty()) && !items.empty()) active = items.begin().key();
    update_store(runtime_file_, [&](Json& runtime) {
      runtime = object_or_empty(runtime);
      runtime["active_persona"] = active;
      runtime["personas"] = items;
      return true;
    });
  }

  fs::path web_file_, runtime_file_, config_file_;
};

// The key a path name reaches: the exact key, else the first persona whose trimmed name equals it.
std::optional<std::string> resolve_persona_key(const Json& env, const std::string& name) {
  const Json& items = env["items"];
  if (items.contains(name)) return name;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (trimmed(present_text(it.value(), "name")) == name) return it.key();
  }
  return std::nullopt;
}

Json rules_of(const Json& body) {
  Json rules = Json::array();
  auto it = body.find("rules");
  if (it == body.end()) return rules;
  if (it->is_array()) {
    for (const Json& rule : *it) {
      if (!rule.is_null()) rules.push_back(rule.is_string() ? rule.get<std::string>() : rule.dump());
    }
  } else if (it->is_string()) {
    for (const auto& line : utils::split(it->get_ref<const std::string&>(), "\n")) {
      std::string rule = trimmed(line);
      if (!rule.empty()) rules.push_back(rule);
    }
  }
  return rules;
}

// The name a create or an edit asks for, trimmed; refused when empty or too long.
std::string checked_persona_name(std::string name) {
  if (name.empty()) throw PersonaRefusal{400, "名称不能为空"};
  if (utils::cp_len(name) > kPersonaNameLimit) {
    throw PersonaRefusal{400, "名称不能超过" + std::to_string(kPersonaNameLimit) + "个字"};
  }
  return name;
}

// The persona members the page edits, taken from the body (absent texts empty).
void fill_persona(Json& persona, const std::string& name, const Json& body) {
  persona["name"] = name;
  for (const char* key : kPersonaTexts) persona[key] = body_text(body, key);
  persona["rules"] = rules_of(body);
}

// ---- comment log -------------------------------------------------------------------------------

struct CommentRow {
  Json row;  // the answer's row
  std::string time, action, content, source, category;
};

std::string category_of(const std::string& action) {
  if (action.find("blocked") != std::string::npos) return "blocked";
  if (action == "reply" || action == "comment_reply") return "reply";
  if (action == "receive" || action == "incoming") return "incoming";
  return "other";
}

CommentRow comment_row(const Json& raw) {
  CommentRow r;
  r.time = first_present(raw, {"time", "timestamp", "created_at"});
  r.action = first_present(raw, {"type", "action"});
  if (r.action.empty()) r.action = "comment";
  r.content = first_present(raw, {"content", "text", "incoming"});
  r.source = first_present(raw, {"source", "target_user"});
  r.category = category_of(r.action);
  r.row = {{"time", r.time},
           {"type", r.action},
           {"category", r.category},
           {"content", r.content},
           {"source", r.source},
           {"executed", raw.contains("executed") && !raw["executed"].is_null() ? raw["executed"] : Json(true)},
           {"reason", raw.contains("reason") && !raw["reason"].is_null() ? raw["reason"] : Json("")},
           {"target_user", raw.contains("target_user") && !raw["target_user"].is_null() ? raw["target_user"] : Json("")}};
  return r;
}

Json turn_as_row(const std::string& thread, const Json& turn) {
  auto colon = thread.rfind(':');
  return {{"timestamp", turn.value("time", Json())},
          {"action", present_text(turn, "role") == "assistant" ? "reply" : "incoming"},
          {"content", turn.value("content", Json())},
          {"source", thread},
          {"target_user", colon == std::string::npos ? thread : thread.substr(colon + 1)},
          {"executed", true}};
}

using LocalSeconds = std::chrono::local_time<std::chrono::seconds>;

LocalSeconds local_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(utils::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  auto day = std::chrono::local_days(std::chrono::year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday);
  return day + std::chrono::hours(tm.tm_hour) + std::chrono::minutes(tm.tm_min) + std::chrono::seconds(tm.tm_sec);
}

// Which rows a request means: the period, the kind and the search text.
class CommentFilter {
 public:
  CommentFilter(std::string period, std::string kind, const std::string& query)
      : period_(std::move(period)), kind_(std::move(kind)), query_(utils::cp_cut(utils::to_lower(utils::strip(query)), 160)),
        now_(local_now()) {}

  bool matches(const CommentRow& r) const {
    if (!in_period(r.time)) return false;
    if (kind_ != "all" && kind_ != r.category) return false;
    if (query_.empty()) return true;
    return utils::to_lower(r.content + " " + r.source + " " + r.action).find(query_) != std::string::npos;
  }

 private:
  // A time that does not parse passes every period; its zone is dropped without conversion.
  bool in_period(const std::string& time) const {
    int days = period_ == "7d" ? 7 : period_ == "15d" ? 15 : period_ == "30d" ? 30 : 0;
    if (period_ != "today" && days == 0) return true;
    auto parsed = utils::parse_iso_datetime(time);
    if (!parsed) return true;
    auto when = std::chrono::floor<std::chrono::seconds>(parsed->local);
    if (period_ == "today") return std::chrono::floor<std::chrono::days>(when) == std::chrono::floor<std::chrono::days>(now_);
    return when >= now_ - std::chrono::days(days);
  }

  std::string period_, kind_, query_;
  LocalSeconds now_;
};

std::string param_or(const httplib::Request& req, const char* name, const std::string& fallback) {
  return req.has_param(name) ? req.get_param_value(name) : fallback;
}

// ---- user profiles -----------------------------------------------------------------------------

Json as_text_list(const Json& v) {
  Json out = Json::array();
  if (v.is_string()) {
    out.push_back(v);
  } else if (v.is_array()) {
    for (const Json& item : v) {
      if (!item.is_null()) out.push_back(item.is_string() ? item : Json(item.dump()));
    }
  }
  return out;
}

Json last_n(const Json& list, std::size_t n) {
  if (list.size() <= n) return list;
  return Json(list.end() - static_cast<std::ptrdiff_t>(n), list.end());
}

// Trimmed and cut texts, empty ones dropped.
Json cleaned(const Json& list, std::size_t max_chars) {
  Json out = Json::array();
  for (const Json& item : list) {
    std::string text = utils::cp_cut(utils::strip(item.get_ref<const std::string&>()), max_chars);
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

Json first_tags(const Json& list) {
  Json tags = cleaned(list, 32);
  if (tags.size() > 20) tags = Json(tags.begin(), tags.begin() + 20);
  return tags;
}

double number_or_zero(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

Json normalized_profile(const std::string& uid, Json p) {
  p = object_or_empty(p);
  double affinity = number_or_zero(p.value("affinity", Json()));
  double scaled = affinity >= -1 && affinity <= 1 ? affinity * 100 : affinity;
  double score = std::isfinite(scaled) ? std::clamp(std::nearbyint(scaled), -100.0, 100.0) : 0.0;
  long long count = 0;
  for (const char* key : {"interactions", "interaction_count", "comment_count"}) {
    if (p.contains(key) && !p[key].is_null()) {
      count = as_integer(p[key]).value_or(0);
      break;
    }
  }
  Json notes = as_text_list(p.value("notes", Json()));
  std::string impression = present_text(p, "impression");
  if (!impression.empty()) notes.push_back(impression);
  p["uid"] = uid;
  p["affinity"] = p.contains("affinity") && p["affinity"].is_number() ? p["affinity"] : Json(0);
  p["affinity_score"] = static_cast<long long>(score);
  p["interaction_count"] = count;
  p["last_interaction"] = first_present(p, {"last_seen", "last_interaction", "updated_at"});
  p["notes"] = last_n(notes, 30);
  p["tags"] = first_tags(as_text_list(p.value("tags", Json())));
  return p;
}

// The profile map of the agent's store: its `users` member when that is a map, else the file.
bool is_wrapped(const Json& doc) { return doc.is_object() && doc.contains("users") && doc["users"].is_object(); }

// The version an edit of the profile names: that of what the edit replaces (name, tags and notes
// as the agent's store holds them), so that a change of them elsewhere refuses an edit made from
// an older read while the counters and the affinity the agent keeps moving do not.
std::string profile_edit_version(const Json& stored_profile) {
  const Json p = object_or_empty(stored_profile);
  return document_version(
      Json{{"name", p.value("name", Json())}, {"tags", p.value("tags", Json())}, {"notes", p.value("notes", Json())}});
}

// Every profile normalised, each with the `version` an edit of it names.
Json normalized_profiles(const fs::path& data_dir) {
  Json agent = stored(data_dir / "user_profiles.json");
  Json web = read_json(data_dir / "web_user_profiles.json");
  Json merged = Json::object();
  auto add = [&](const Json& map) {
    if (!map.is_object()) return;
    for (auto it = map.begin(); it != map.end(); ++it) {
      Json& slot = merged[it.key()];
      if (!slot.is_object()) slot = Json::object();
      if (it.value().is_object()) {
        for (auto m = it.value().begin(); m != it.value().end(); ++m) slot[m.key()] = m.value();
      }
    }
  };
  add(is_wrapped(agent) ? agent["users"] : agent);
  add(web.is_object() ? web.value("users", Json::object()) : Json::object());
  const Json& agent_map = is_wrapped(agent) ? agent["users"] : agent;
  Json out = Json::object();
  for (auto it = merged.begin(); it != merged.end(); ++it) {
    Json profile = normalized_profile(it.key(), it.value());
    profile["version"] = profile_edit_version(agent_map.is_object() ? agent_map.value(it.key(), Json()) : Json());
    out[it.key()] = std::move(profile);
  }
  return out;
}

}  // namespace

Json current_mood(const fs::path& data_dir, const Json& cfg, std::optional<long long> agent_pid) {
  const Json state = object_or_empty(stored(data_dir / "mood_state.json"));
  std::string mood = first_present(state, {"current", "mood"});
  if (mood.empty()) mood = present_text(object_or_empty(cfg.value("mood", Json::object())), "default_mood");
  if (mood.empty()) mood = "平静";
  Json energy = nullptr;
  if (agent_pid) {
    const Json runtime = object_or_empty(read_json(data_dir / "bot_runtime_state.json"));
    const Json written = runtime.value("energy", Json());
    if (runtime.value("pid", Json()) == Json(*agent_pid) && written.is_number()) energy = written;
  }
  return {{"mood", mood}, {"energy", energy}, {"agent_running", agent_pid.has_value()}};
}

void Panel::Impl::register_persona_routes() {
  const fs::path data_dir = options.data_dir;
  auto personas = [this] { return PersonaStore(options.data_dir, config_file); };
  auto refuse = [](httplib::Response& res, const PersonaRefusal& r) {
    send_json(res, {{"ok", false}, {"message", r.message}}, r.status);
  };
  // Runs a persona change; a refusal or a failure answers with `ok` false.
  auto guarded = [refuse](httplib::Response& res, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const PersonaRefusal& r) {
      refuse(res, r);
    } catch (const std::exception& e) {
      refuse(res, {caught_failure_status(e), utils::failure_words(e)});
    }
  };

  server.Get("/api/personas", [personas, guarded](const httplib::Request&, httplib::Response& res) {
    guarded(res, [&] { send_json(res, personas().load()); });
  });

  server.Post("/api/personas", [personas, guarded](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      Json body = lenient_json_body(req);
      const std::string name = checked_persona_name(trimmed(body_text(body, "name")));
      Json persona = Json::object();
      fill_persona(persona, name, body);
      // Checked where it is added: a persona of that key or name added meanwhile is never replaced.
      personas().edit([&](Json& env) {
        if (resolve_persona_key(env, name)) {
          throw PersonaRefusal{409, "人设" + in_quotes(name) + "已存在，请换一个名称，或点该人设的「编辑」修改它"};
        }
        env["items"][name] = persona;
      });
      send_json(res, {{"ok", true}, {"message", "人设" + in_quotes(name) + "已创建"}});
    });
  });

  // An activation and a deletion change only the persona they name, in the envelope as stored.
  server.Post("/api/personas/activate", [personas, guarded](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      std::string key = trimmed(body_text(lenient_json_body(req), "name"));
      PersonaStore store = personas();
      Json env = store.edit([&](Json& env) {
        if (key.empty() || !env["items"].contains(key)) throw PersonaRefusal{404, "人设不存在"};
        env["active"] = key;
      });
      std::string name = present_text(env["items"][key], "name");
      store.name_in_config(key, name.empty() ? key : name);
      send_json(res, {{"ok", true}, {"message", "已切换为" + in_quotes(key)}});
    });
  });

  // The key the path's name reaches in the envelope.
  auto resolved = [](const Json& env, const httplib::Request& req) {
    auto key = resolve_persona_key(env, req.matches[1]);
    if (!key) throw PersonaRefusal{404, "不存在"};
    return *key;
  };

  // The version of a persona is that of its record: an edit sends back every member it read, so it
  // names the version it read (ETag of this read) and is refused when the persona changed since.
  server.Get(R"(/api/personas/(.+))", [personas, guarded, resolved](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      Json env = personas().load();
      std::string key = resolved(env, req);
      set_settings_version(res, document_version(env["items"][key]));
      send_json(res, {{"ok", true}, {"item", env["items"][key]}, {"key", key}, {"active", env["active"] == key}});
    });
  });

  server.Put(R"(/api/personas/(.+))", [personas, guarded, resolved](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const std::optional<std::string> expected = required_version(req, res);
      if (!expected) return;
      Json body = lenient_json_body(req);
      PersonaStore store = personas();
      std::string name;
      Json persona;
      bool was_active = false;
      store.edit([&](Json& env) {
        const std::string key = resolved(env, req);
        if (document_version(env["items"][key]) != *expected) throw PersonaRefusal{412, "人设已在别处更改，请刷新后再保存"};
        name = checked_persona_name(body.contains("name") && !body["name"].is_null() ? trimmed(body_text(body, "name")) : key);
        if (name != key && env["items"].contains(name)) throw PersonaRefusal{409, "该名称已存在"};
        persona = object_or_empty(env["items"][key]);
        fill_persona(persona, name, body);
        // Removed and added again: the edited persona moves to the end of the order.
        env["items"].erase(key);
        env["items"][name] = persona;
        was_active = env["active"] == key;
        if (was_active) env["active"] = name;
      });
      if (was_active) store.name_in_config(name, name);
      set_settings_version(res, document_version(persona));
      send_json(res, {{"ok", true}, {"message", "人设" + in_quotes(name) + "已保存"}, {"key", name}, {"item", persona}});
    });
  });

  server.Delete(R"(/api/personas/(.+))", [personas, guarded, resolved](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      PersonaStore store = personas();
      bool was_active = false;
      Json env = store.edit([&](Json& env) {
        const std::string key = resolved(env, req);
        if (env["items"].size() <= 1) throw PersonaRefusal{400, "至少保留一个人设"};
        env["items"].erase(key);
        was_active = env["active"] == key;
        if (was_active) env["active"] = env["items"].begin().key();
      });
      std::string message = "已删除" + in_quotes(std::string(req.matches[1]));
      // The persona that takes over is named, and the configuration names it as an activation would.
      if (was_active) {
        const std::string next = env["active"].get<std::string>();
        const std::string name = present_text(env["items"][next], "name");
        store.name_in_config(next, name.empty() ? next : name);
        message += "，当前人设已改为" + in_quotes(next);
      }
      send_json(res, {{"ok", true}, {"message", message}, {"active", env["active"]}});
    });
  });

  // ---- comment log ----

  const fs::path comment_file = data_dir / "comment_log.json";
  // Every row of the log, paired with where it lives: `items`, `history`, or a conversation turn.
  struct Located {
    CommentRow row;
    std::string list;   // "items", "history" or "conversations"
    std::string thread; // the conversation of a turn
    std::size_t index;  // position in its list or in the thread's turns
  };
  auto collect = [](const Json& doc) {
    std::vector<Located> rows;
    if (!doc.is_object()) return rows;
    for (const char* list : {"items", "history"}) {
      auto it = doc.find(list);
      if (it == doc.end() || !it->is_array()) continue;
      for (std::size_t i = 0; i < it->size(); ++i) {
        if ((*it)[i].is_object()) rows.push_back({comment_row((*it)[i]), list, "", i});
      }
    }
    auto convs = doc.find("conversations");
    if (convs != doc.end() && convs->is_object()) {
      for (auto c = convs->begin(); c != convs->end(); ++c) {
        const Json& turns = c.value().is_object() ? c.value().value("turns", Json()) : Json();
        if (!turns.is_array()) continue;
        for (std::size_t i = 0; i < turns.size(); ++i) {
          if (turns[i].is_object()) rows.push_back({comment_row(turn_as_row(c.key(), turns[i])), "conversations", c.key(), i});
        }
      }
    }
    return rows;
  };

  server.Get("/api/comments", [comment_file, collect](const httplib::Request& req, httplib::Response& res) {
    long long limit = as_integer(Json(param_or(req, "limit", "100"))).value_or(100);
    limit = std::clamp<long long>(limit, 1, 500);
    std::string period = param_or(req, "period", "7d");
    std::string kind = param_or(req, "kind", "all");
    CommentFilter filter(period, kind, param_or(req, "q", ""));
    std::vector<CommentRow> shown;
    std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
    for (const Located& l : collect(stored(comment_file))) {
      if (!filter.matches(l.row)) continue;
      if (!seen.insert({l.row.time, l.row.action, l.row.content, l.row.source}).second) continue;
      shown.push_back(l.row);
    }
    // Newest first; rows of the same time keep their order.
    std::vector<std::size_t> order(shown.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return shown[a].time != shown[b].time ? shown[a].time > shown[b].time : a < b;
    });
    Json items = Json::array();
    for (std::size_t i = 0; i < order.size() && static_cast<long long>(i) < limit; ++i) items.push_back(shown[order[i]].row);
    send_json(res, {{"items", items}, {"total", shown.size()}, {"period", period}, {"kind", kind}});
  });

  server.Post("/api/comments/clear", [this, comment_file, collect](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    if (!(body.contains("confirmed") && body["confirmed"] == true)) {
      return send_json(res, {{"ok", false}, {"message", "请先确认清空评论日志"}}, 400);
    }
    std::string period = body.contains("period") && !body["period"].is_null() ? body_text(body, "period") : "all";
    std::string kind = body.contains("kind") && !body["kind"].is_null() ? body_text(body, "kind") : "all";
    CommentFilter filter(period, kind, body_text(body, "q"));
    std::size_t removed = 0;
    try {
      update_store(comment_file, [&](Json& doc) {
        removed = 0;
        std::map<std::string, std::set<std::size_t>> drop;  // list or thread -> indexes
        for (const Located& l : collect(doc)) {
          if (filter.matches(l.row)) drop[l.list == "conversations" ? "#" + l.thread : l.list].insert(l.index);
        }
        auto prune = [&](Json& list, const std::set<std::size_t>& indexes) {
          Json kept = Json::array();
          for (std::size_t i = 0; i < list.size(); ++i) {
            if (indexes.contains(i)) {
              ++removed;
            } else {
              kept.push_back(list[i]);
            }
          }
          list = std::move(kept);
        };
        for (auto& [where, indexes] : drop) {
          if (where.starts_with("#")) {
            std::string thread = where.substr(1);
            Json& conv = doc["conversations"][thread];
            prune(conv["turns"], indexes);
            if (conv["turns"].empty()) doc["conversations"].erase(thread);
          } else {
            prune(doc[where], indexes);
          }
        }
        return removed > 0;
      });
    } catch (const std::exception& e) {
      return send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, 500);
    }
    log.log_line("[COMMENTS] 已清空评论日志 " + std::to_string(removed) + " 条 (period=" + period + ", kind=" + kind + ")");
    send_json(res, {{"ok", true}, {"removed", removed}, {"message", "已清空 " + std::to_string(removed) + " 条评论日志"}});
  });

  // ---- user profiles ----

  server.Get("/api/users", [data_dir](const httplib::Request&, httplib::Response& res) {
    Json users = normalized_profiles(data_dir);
    long long interactions = 0, positive = 0, caution = 0;
    for (const auto& [uid, p] : users.items()) {
      interactions += p["interaction_count"].get<long long>();
      long long score = p["affinity_score"].get<long long>();
      positive += score >= 10;
      caution += score <= -40;
    }
    send_json(res, {{"ok", true},
                    {"users", users},
                    {"summary", {{"total", users.size()}, {"interactions", interactions}, {"positive", positive}, {"caution", caution}}}});
  });

  // An edit sends back the tags and notes it read, so it names the profile's `version` it read.
  server.Post("/api/users/update", [this, data_dir](const httplib::Request& req, httplib::Response& res) {
    try {
      const std::optional<std::string> expected = required_version(req, res);
      if (!expected) return;
      Json body = lenient_json_body(req);
      std::string uid = trimmed(body_text(body, "uid"));
      if (uid.empty()) return send_json(res, {{"ok", false}, {"message", "缺少用户 UID"}}, 400);
      std::string name = utils::cp_cut(utils::strip(body_text(body, "name")), 80);
      Json raw_tags = body.value("tags", Json());
      if (raw_tags.is_string()) {
        Json parts = Json::array();
        for (const auto& part : utils::split(raw_tags.get_ref<const std::string&>(), ",")) parts.push_back(part);
        raw_tags = parts;
      }
      Json tags = first_tags(as_text_list(raw_tags));
      Json notes = last_n(cleaned(as_text_list(body.value("notes", Json())), 300), 30);
      update_store(data_dir / "user_profiles.json", [&](Json& doc) {
        if (!doc.is_object()) doc = Json::object();
        Json& map = is_wrapped(doc) ? doc["users"] : doc;
        Json profile = object_or_empty(map.value(uid, Json()));
        if (profile_edit_version(profile) != *expected) throw PersonaRefusal{412, "用户画像已在别处更改，请刷新后再保存"};
        std::string stored_name = present_text(profile, "name");
        profile["name"] = !name.empty() ? name : !stored_name.empty() ? stored_name : uid;
        profile["tags"] = tags;
        profile["notes"] = notes;
        profile["updated_at"] = utils::now_iso(utils::IsoPrecision::kSeconds);
        map[uid] = profile;
        return true;
      });
      log.log_line("[PROFILE] 已更新用户画像: " + uid);
      send_json(res, {{"ok", true}, {"message", "用户画像已保存"}, {"user", normalized_profiles(data_dir)[uid]}});
    } catch (const PersonaRefusal& r) {
      send_json(res, {{"ok", false}, {"message", r.message}}, r.status);
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, caught_failure_status(e));
    }
  });

  // ---- mood ----
  // The mood shown is current_mood's, as on the dashboard; the mood set is the agent's current
  // mood (`current` of mood_state.json).

  // The version is read first: a save in between makes it older than the settings shown, so the
  // form's next save is refused rather than taken as based on the newer file.
  server.Get("/api/mood/status", [this, data_dir](const httplib::Request&, httplib::Response& res) {
    set_settings_version(res, core::config_version(config_file).value_or(""));
    const Json cfg = config();
    Json mood_cfg = object_or_empty(cfg.value("mood", Json::object()));
    const BotStatus agent = children.bot_status();
    const Json now = current_mood(data_dir, cfg, agent.running ? agent.pid : std::nullopt);
    auto flag = [&](const char* key) { return mood_cfg.contains(key) ? utils::truthy(mood_cfg[key]) : false; };
    auto text = [&](const char* key, const char* fallback) {
      return mood_cfg.contains(key) && !mood_cfg[key].is_null() ? body_text(mood_cfg, key) : std::string(fallback);
    };
    send_json(res, {{"current_mood", now["mood"]},
                    {"energy", now["energy"]},
                    {"agent_running", now["agent_running"]},
                    {"random_enabled", flag("random_enabled")},
                    {"random_interval", as_integer(mood_cfg.value("random_interval_minutes", Json(5))).value_or(5)},
                    {"custom_enabled", flag("custom_enabled")},
                    {"custom_mood", text("custom_mood", "")},
                    {"default_mood", text("default_mood", "平静")}});
  });

  server.Post("/api/mood/set", [this, data_dir](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    Json changes = Json::object();
    for (const char* key : {"random_enabled", "custom_enabled"}) {
      if (body.contains(key)) changes[key] = utils::truthy(body[key]);
    }
    // As sent: the settings' own check reads it exactly and names it when refused.
    if (body.contains("random_interval_minutes")) changes["random_interval_minutes"] = body["random_interval_minutes"];
    for (const char* key : {"custom_mood", "default_mood"}) {
      if (body.contains(key)) changes[key] = body_text(body, key);
    }
    // The settings form sends back every value it read, so a save of settings names the version it
    // read; a pick of the current mood alone changes no setting.
    if (!changes.empty()) {
      auto saved = save_stored_settings(req, res, [&](Json& cfg) {
        Json mood = object_or_empty(cfg.value("mood", Json::object()));
        for (const auto& [key, value] : changes.items()) mood[key] = value;
        cfg["mood"] = mood;
        return true;
      }, Versioned::kRequired, "配置保存失败", config_file);
      if (!saved) return;
    }
    if (body.contains("current_mood")) {
      std::string current = body_text(body, "current_mood");
      try {
        update_store(data_dir / "mood_state.json", [&](Json& doc) {
          doc = object_or_empty(doc);
          doc["current"] = current;
          doc["updated_at"] = utils::now_iso();
          return true;
        });
      } catch (const std::exception& e) {
        return send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, 500);
      }
    }
    log.log_line("心情设置已更新");
    send_json(res, {{"ok", true}, {"message", "心情设置已更新"}});
  });
}

}  // namespace mirawen::web_panel
