// The user's interests in the panel: the interest engine's keywords, exclusions and filter
// settings, the older flat keyword list, and the owner share's status and test share.

#include "api/client.hpp"
#include "brain/outbox.hpp"
#include "brain/private_messages.hpp"
#include "core/config.hpp"
#include "core/config_check.hpp"
#include "services/bili_toolbox.hpp"
#include "services/interest_engine.hpp"
#include "services/interest_manager.hpp"
#include "services/owner_share.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/watch_history.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <tuple>

namespace mirawen::web_panel {
namespace {

using utils::member;

// Counted in code points, not bytes, so 80 Chinese characters fit. The refusal in
// _clean_interest_term() spells the number out, so the two must change together.
constexpr std::size_t kTermLimit = 80;
// Used both for showing and for saving, with different outcomes: an unknown stored mode is shown
// as "smart", while an unknown posted mode is refused with 400.
constexpr const char* kModes[] = {"smart", "simple", "ai_only", "watch_all"};

// A refusal with its HTTP status.
struct RouteError : std::runtime_error {
  // The message is sent to the client by refuse(), so it has to be wording meant for the user.
  RouteError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

// Serialises the panel's own edits of the engine file (the agent and the console write it too).
std::recursive_mutex& _interest_engine_lock() {
  // A function-local static is initialised once, even with several server threads. Being
  // recursive, it can be taken again by a thread that already holds it, where a plain mutex would
  // deadlock.
  static std::recursive_mutex lock;
  return lock;
}

// Lets a field of another type be read as text: null gives the empty text and the number 12 gives
// "12". An object or array comes out as its JSON text.
std::string raw_text(const Json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Gives the one form in which terms are compared and stored: "  Rust " becomes "rust". Blank or
// overlong terms throw, so a handler needs no check of its own. The length is measured after
// trimming, so surrounding spaces do not count.
std::string _clean_interest_term(const Json& value, const std::string& label) {
  std::string term = utils::to_lower(utils::strip(raw_text(value)));
  if (term.empty()) throw RouteError(400, label + "不能为空");
  if (utils::cp_len(term) > kTermLimit) throw RouteError(400, label + "不能超过 80 个字符");
  return term;
}

// A text must be a number from end to end: " 6.5 " gives 6.5, while "6.5x" and the empty text give
// nothing. std::from_chars ignores the locale, so the decimal sign is a point everywhere. Booleans
// read as 1 and 0.
std::optional<double> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string s(utils::strip(v.get_ref<const std::string&>()));
    double out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return out;
  }
  return std::nullopt;
}

// A missing switch reads as on. contains() is also false for a value that is not an object, so a
// settings document without a "scoring" section shows its switches as on.
bool flag(const Json& obj, const char* key) { return !obj.contains(key) || utils::truthy(obj[key]); }

// A stored value shown within its range of the settings' range table (a file written by hand or an
// older version may hold any value).
double number_in(const Json& obj, const char* section, const char* key, double fallback, bool zero_is_absent) {
  // zero_is_absent decides what a stored 0 means: a threshold_base of 0 is shown as its fallback
  // 6.0, whereas a serendipity_rate of 0 is a real choice and stays 0.
  auto n = as_number(member(obj, key));
  if (!n || (zero_is_absent && *n == 0)) return fallback;
  // Dereferenced without a test, so the section and key must exist in the range table. A new
  // setting has to be added there before it is shown through this function.
  const core::SettingRange range = *core::setting_range(section, key);
  return std::clamp(*n, range.min, range.max);
}

// Trimmed non-empty texts of a list, each cut to the term limit, at most `keep`.
Json clean_texts(const Json& list, std::size_t keep) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const Json& v : list) {
    // The limit is compared with the texts kept so far, so blank entries do not use up places.
    // Overlong texts are cut here, not refused as in _clean_interest_term(), because this list is
    // already stored and only being shown.
    if (out.size() >= keep) break;
    std::string t(utils::strip(raw_text(v)));
    if (!t.empty()) out.push_back(utils::cp_cut(t, kTermLimit));
  }
  return out;
}

// Smaller ranks sort first. Anything but "high" and "medium" ranks as low, so the payload replaces
// unknown weights with "medium" before it asks for a rank.
int weight_rank(const std::string& w) { return w == "high" ? 0 : w == "medium" ? 1 : 2; }

// Turns the stored document into the form the page expects without writing anything back.
// Interests may be stored as objects or as bare texts; both come out with the same four fields,
// and entries without a usable keyword are skipped.
Json _interest_engine_payload(services::InterestEngine& engine) {
  Json doc = engine.document();
  Json interests = Json::array();
  for (const Json& entry : member(doc, "interests")) {
    Json item;
    if (entry.is_object()) {
      std::string keyword(utils::strip(raw_text(member(entry, "keyword"))));
      if (keyword.empty()) continue;
      std::string weight = raw_text(member(entry, "weight"));
      if (weight != "high" && weight != "medium" && weight != "low") weight = "medium";
      item = {{"keyword", keyword},
              {"weight", weight},
              {"synonyms", clean_texts(member(entry, "synonyms"), 20)},
              {"auto_suggested", utils::truthy(member(entry, "auto_suggested"))}};
    } else if (entry.is_string() && !utils::strip(entry.get_ref<const std::string&>()).empty()) {
      item = {{"keyword", std::string(utils::strip(entry.get_ref<const std::string&>()))},
              {"weight", "medium"},
              {"synonyms", Json::array()},
              {"auto_suggested", false}};
    } else {
      continue;
    }
    interests.push_back(std::move(item));
  }
  // Sorted through keys: equal keys keep their stored order.
  std::vector<std::tuple<int, std::string, std::size_t>> keys;
  // Each key is rank, keyword and index. Stored "b" high, "c" medium, "a" high give (0,b,0),
  // (1,c,1), (0,a,2), which sort to a, b, c. The index at the end breaks ties and leads back to
  // the full entry.
  for (std::size_t i = 0; i < interests.size(); ++i) {
    keys.emplace_back(weight_rank(interests[i]["weight"].get<std::string>()), interests[i]["keyword"].get<std::string>(), i);
  }
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::array();
  for (const auto& k : keys) sorted.push_back(interests[std::get<2>(k)]);
  interests = std::move(sorted);
  const Json& s = member(doc, "settings");
  const Json& scoring = member(s, "scoring");
  std::string mode = raw_text(member(s, "proxy_mode"));
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) mode = "smart";
  Json settings = {{"proxy_mode", mode},
                   {"serendipity_rate", number_in(s, "interest_engine.settings", "serendipity_rate", 0.0, false)},
                   {"auto_sync_psycho", flag(s, "auto_sync_psycho")},
                   {"use_synonyms", flag(s, "use_synonyms")},
                   {"ai_suggest", flag(s, "ai_suggest")},
                   {"ai_suggest_interval",
                    static_cast<int>(number_in(s, "interest_engine.settings", "ai_suggest_interval", 20, true))},
                   {"scoring_enabled", flag(scoring, "enabled")},
                   {"dynamic_threshold", flag(scoring, "dynamic_threshold")},
                   {"threshold_base", number_in(scoring, "interest_engine.settings.scoring", "threshold_base", 6.0, true)}};
  return {{"ok", true},
          {"interests", interests},
          {"negative_keywords", clean_texts(member(doc, "negative_keywords"), 200)},
          {"settings", settings},
          {"stats", engine.get_stats()},
          {"storage_path", engine.path().string()}};
}

// One number of the posted settings, read by the settings' range table; a refusal names the field
// and its range. The interval is fitted by design (the engine counts in whole steps of it), and so
// said in `notes`.
Json checked_engine_number(const char* section, const char* key, const Json& body, std::vector<std::string>& notes) {
  // Works on a copy, which the check may fit into its range, so the returned value and not the
  // posted one must be stored. body is const, so the key has to be present; the callers test
  // contains() first.
  Json value = body[key];
  core::ConfigCheck check;
  // Errors stop the save, whereas notes only travel on to the caller. The error texts are joined
  // into one message, since a RouteError carries a single text.
  if (!core::check_setting_number(section, key, value, check)) throw RouteError(400, utils::join(check.errors, "；"));
  notes.insert(notes.end(), check.notes.begin(), check.notes.end());
  return value;
}

// Applies the posted settings in their fixed order; throws RouteError before anything is kept.
// `notes`: the values fitted into their range.
void apply_engine_settings(Json& settings, const Json& body, std::vector<std::string>& notes) {
  // Replaces a missing or wrongly typed section, so the assignments below work on an object.
  // Fields that were not posted keep their stored value, which makes a partial form possible.
  if (!settings.is_object()) settings = Json::object();
  if (body.contains("proxy_mode")) {
    std::string mode(utils::strip(raw_text(body["proxy_mode"])));
    if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) throw RouteError(400, "未知的筛选策略");
    settings["proxy_mode"] = mode;
  }
  if (body.contains("serendipity_rate")) {
    settings["serendipity_rate"] = checked_engine_number("interest_engine.settings", "serendipity_rate", body, notes);
  }
  for (const char* key : {"auto_sync_psycho", "use_synonyms", "ai_suggest"}) {
    if (body.contains(key)) settings[key] = utils::truthy(body[key]);
  }
  if (body.contains("ai_suggest_interval")) {
    settings["ai_suggest_interval"] = checked_engine_number("interest_engine.settings", "ai_suggest_interval", body, notes);
  }
  // operator[] on a non-const object creates a missing key as null, which fails the test and
  // becomes an object. A save therefore leaves a "scoring" object behind, even if none of its
  // fields was posted.
  if (!settings["scoring"].is_object()) settings["scoring"] = Json::object();
  if (body.contains("scoring_enabled")) settings["scoring"]["enabled"] = utils::truthy(body["scoring_enabled"]);
  if (body.contains("dynamic_threshold")) settings["scoring"]["dynamic_threshold"] = utils::truthy(body["dynamic_threshold"]);
  if (body.contains("threshold_base")) {
    settings["scoring"]["threshold_base"] =
        checked_engine_number("interest_engine.settings.scoring", "threshold_base", body, notes);
  }
}

// The synonyms of an upsert: a text is split at commas and line breaks.
std::vector<std::string> clean_synonyms(const Json& raw, const std::string& keyword) {
  std::vector<std::string> parts;
  if (raw.is_string()) {
    // Both the ASCII and the full-width comma separate. For the keyword "rust", the text "Rust,
    // cargo，CARGO" splits into three parts and ends as just "cargo", as the loop below drops the
    // keyword itself and the repeat.
    static const utils::Regex separators("[,，\\r\\n]+");
    for (const auto& p : separators.split(raw.get_ref<const std::string&>())) parts.push_back(p);
  } else if (raw.is_array()) {
    for (const Json& v : raw) parts.push_back(raw_text(v));
  } else if (!raw.is_null()) {
    // Null passes as no synonyms, so the field may be left out; a number, boolean or object is
    // refused instead of being read as text.
    throw RouteError(400, "同义词格式不正确");
  }
  std::vector<std::string> out;
  for (const std::string& p : parts) {
    std::string s = utils::to_lower(utils::strip(p));
    // Compared in lower case, and the first occurrence keeps its place. keyword must already be in
    // its cleaned lower-case form for the comparison with it to work.
    if (s.empty() || s == keyword || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  for (auto& s : out) s = utils::cp_cut(s, kTermLimit);
  // Cut to 20 after blanks and repeats are gone, so those do not push out real synonyms.
  if (out.size() > 20) out.resize(20);
  return out;
}

// Reads the keyword from either stored form, object or bare text. It is returned as stored,
// neither trimmed nor lower-cased, and any other type gives the empty text.
std::string stored_keyword(const Json& entry) {
  return entry.is_object() ? raw_text(member(entry, "keyword")) : entry.is_string() ? entry.get<std::string>() : "";
}

// The cleaned, de-duplicated terms of a posted list.
std::vector<std::string> clean_term_list(const Json& list) {
  if (!list.is_array()) throw RouteError(400, "兴趣列表格式不正确");
  std::vector<std::string> out;
  for (const Json& v : list) {
    // One blank or overlong term throws and so refuses the whole list, unlike the synonyms, where
    // blanks are dropped. Repeats are found on the cleaned form, so "Go" and "go " count once, at
    // the place of the first.
    std::string t = _clean_interest_term(v, "关键词");
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

void refuse(httplib::Response& res, const RouteError& e) {
  // The text passes through the redaction before it is sent, as do the failure messages in the
  // catch blocks below.
  send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, e.status);
}

}  // namespace

void Panel::Impl::register_interest_routes() {
  const std::filesystem::path engine_file = options.data_dir / "interest_engine.json";
  const std::filesystem::path legacy_file = options.data_dir / "interests.json";

  // Every engine route: the engine opened afresh under the lock; refusals, save failures and
  // anything unexpected answered alike.
  auto engine_route = [engine_file](auto body_fn) {
    return [engine_file, body_fn](const httplib::Request& req, httplib::Response& res) {
      // Held from opening the engine until the answer is built, so a route that first looks a term
      // up and then edits cannot be interleaved with another engine route of this panel.
      std::lock_guard lock(_interest_engine_lock());
      try {
        services::InterestEngine engine(engine_file);
        body_fn(req, res, engine);
      } catch (const RouteError& e) {
        refuse(res, e);
      } catch (const std::exception& e) {
        send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, 500);
      }
    };
  };
  // Common ending of the routes that add or remove one term. Call it only after the engine
  // reported a successful save, as it logs and answers success. The payload comes from the engine
  // that was just edited.
  auto changed = [this](httplib::Response& res, services::InterestEngine& engine, const std::string& message) {
    services::reset_engine();
    log.log_line("[INTEREST] " + message);
    Json answer = _interest_engine_payload(engine);
    answer["message"] = message;
    send_json(res, answer);
  };

  // The strategy form and the whole keyword list are sent back as read, so their saves name the
  // version of the engine's document they read (its reads answer it as ETag); adding or removing
  // one keyword needs none.
  const auto versioned_edit = [](const httplib::Request& req, httplib::Response& res, services::InterestEngine& engine,
                                 const std::function<void(Json& doc)>& change, const char* failure) {
    // Without a version nothing is edited and false goes back; the handler then returns without
    // writing a response of its own, since required_version() was given res for that case.
    std::optional<std::string> expected = required_version(req, res);
    if (!expected) return false;
    bool stale = false;
    const bool written = engine.edit([&](Json& doc) {
      // The comparison is made inside the edit, on the very document that would be changed.
      // Compared beforehand, another writer could slip in between the check and the change.
      stale = document_version(doc) != *expected;
      if (!stale) change(doc);
      return !stale;
    });
    // Tested before `written`, because a stale version also makes the callback return false. The
    // client then gets a 412, which tells it to load again, and not a 500 for a failed save.
    if (stale) throw RouteError(412, STALE_SETTINGS_MESSAGE);
    if (!written) throw RouteError(500, failure);
    return true;
  };

  server.Get("/api/interest-engine", engine_route([](const httplib::Request&, httplib::Response& res, services::InterestEngine& engine) {
    set_settings_version(res, document_version(engine.document()));
    send_json(res, _interest_engine_payload(engine));
  }));

  server.Post("/api/interest-engine", engine_route([this, versioned_edit](const httplib::Request& req, httplib::Response& res,
                                                                          services::InterestEngine& engine) {
    // Parsed without exceptions: a broken body gives a discarded value, which is not an object and
    // is refused. With the lenient reader used elsewhere, a garbled form could pass as one that
    // changes nothing.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) throw RouteError(400, "请求格式不正确");
    std::vector<std::string> notes;
    // doc["settings"] creates the section as null when it is missing, and apply_engine_settings()
    // then makes it an object. notes is filled during the edit, so it may be read only afterwards.
    if (!versioned_edit(req, res, engine, [&](Json& doc) { apply_engine_settings(doc["settings"], body, notes); },
                        "兴趣设置保存失败")) {
      return;
    }
    services::reset_engine();
    log.log_line("[INTEREST] 兴趣筛选策略已更新");
    Json answer = _interest_engine_payload(engine);
    answer["message"] = "兴趣筛选策略已保存" + (notes.empty() ? std::string() : "；" + utils::join(notes, "；"));
    answer["notes"] = notes;
    send_json(res, answer);
  }));

  server.Post("/api/interest-engine/interests", engine_route([changed](const httplib::Request& req, httplib::Response& res,
                                                                       services::InterestEngine& engine) {
    Json body = lenient_json_body(req);
    std::string keyword = _clean_interest_term(member(body, "keyword"), "关键词");
    // A missing or null weight means "medium", but any other unknown weight is refused below. This
    // is stricter than the display, which quietly shows an unknown stored weight as "medium".
    std::string weight = body.contains("weight") && !body["weight"].is_null()
                             ? utils::to_lower(utils::strip(raw_text(body["weight"])))
                             : std::string("medium");
    if (weight != "low" && weight != "medium" && weight != "high") throw RouteError(400, "兴趣权重无效");
    std::vector<std::string> synonyms = clean_synonyms(member(body, "synonyms"), keyword);
    bool added = true;
    if (!engine.edit([&](Json& doc) {
          Json& list = doc["interests"];
          // A document without a proper list starts with an empty one, so the first interest can
          // be added to a fresh file.
          if (!list.is_array()) list = Json::array();
          for (Json& entry : list) {
            std::string stored = stored_keyword(entry);
            // The stored side is lower-cased for the comparison, because a file edited by hand may
            // hold "Rust" where the posted keyword is already "rust". The first match is updated
            // and the search ends there.
            if (utils::to_lower(stored) != keyword) continue;
            added = false;
            // The stored keyword keeps its form; only weight, synonyms and the flag change.
            if (!entry.is_object()) entry = {{"keyword", stored}, {"auto_suggested", false}};
            entry["weight"] = weight;
            // The synonyms are replaced, not merged. A request that leaves them out therefore
            // empties the stored list, so a client changing only the weight must send the synonyms
            // along.
            entry["synonyms"] = synonyms;
            if (body.contains("auto_suggested")) entry["auto_suggested"] = utils::truthy(body["auto_suggested"]);
            return true;
          }
          list.push_back({{"keyword", keyword},
                          {"weight", weight},
                          {"synonyms", synonyms},
                          {"auto_suggested", utils::truthy(member(body, "auto_suggested"))}});
          return true;
        })) {
      throw RouteError(500, "兴趣保存失败");
    }
    changed(res, engine, (added ? "已添加兴趣：" : "已更新兴趣：") + keyword);
  }));

  // The pattern takes everything after the prefix, slashes included, so a keyword such as "tcp/ip"
  // can be removed. The folder routes, whose ids are a single path segment, use a narrower
  // pattern.
  server.Delete(R"(/api/interest-engine/interests/(.+))",
                engine_route([changed](const httplib::Request& req, httplib::Response& res, services::InterestEngine& engine) {
                  std::string term = _clean_interest_term(Json(std::string(req.matches[1])), "关键词");
                  const Json list = engine.interests_list();
                  bool present = std::any_of(list.begin(), list.end(), [&](const Json& e) { return stored_keyword(e) == term; });
                  // Looked up before the removal, so an unknown keyword answers 404 and a false
                  // from remove_interest() can be reported as a failed save.
                  if (!present) throw RouteError(404, "未找到该兴趣关键词");
                  if (!engine.remove_interest(term)) throw RouteError(500, "兴趣保存失败");
                  changed(res, engine, "已移除兴趣：" + term);
                }));

  server.Post("/api/interest-engine/exclusions", engine_route([changed](const httplib::Request& req, httplib::Response& res,
                                                                        services::InterestEngine& engine) {
    std::string term = _clean_interest_term(member(lenient_json_body(req), "keyword"), "避雷词");
    auto words = engine.negative_keywords();
    // Adding an exclusion twice is a conflict, whereas adding an interest twice updates it: an
    // exclusion is a bare word with nothing to update.
    if (std::find(words.begin(), words.end(), term) != words.end()) throw RouteError(409, "避雷词已存在");
    if (!engine.add_negative(term)) throw RouteError(500, "兴趣列表保存失败");
    changed(res, engine, "已添加避雷词：" + term);
  }));

  server.Delete(R"(/api/interest-engine/exclusions/(.+))",
                engine_route([changed](const httplib::Request& req, httplib::Response& res, services::InterestEngine& engine) {
                  std::string term = _clean_interest_term(Json(std::string(req.matches[1])), "避雷词");
                  auto words = engine.negative_keywords();
                  // The same order as for the interests: the lookup separates a word that is not
                  // there (404) from a removal that could not be saved (500).
                  if (std::find(words.begin(), words.end(), term) == words.end()) throw RouteError(404, "未找到该避雷词");
                  if (!engine.remove_negative(term)) throw RouteError(500, "兴趣列表保存失败");
                  changed(res, engine, "已移除避雷词：" + term);
                }));

  server.Get("/api/interests", engine_route([](const httplib::Request&, httplib::Response& res, services::InterestEngine& engine) {
    // The version is that of the whole engine document, not of the keywords alone. A change to the
    // settings therefore also makes a keyword list read earlier stale.
    set_settings_version(res, document_version(engine.document()));
    auto keywords = engine.get_keywords();
    send_json(res, {{"ok", true}, {"interests", keywords}, {"count", keywords.size()}});
  }));

  server.Post("/api/interests", engine_route([this, versioned_edit](const httplib::Request& req, httplib::Response& res,
                                                                    services::InterestEngine& engine) {
    // Cleaned before the edit begins, so a malformed list or term is refused without the document
    // being opened for change.
    std::vector<std::string> terms = clean_term_list(member(lenient_json_body(req), "interests"));
    if (!versioned_edit(req, res, engine, [&](Json& doc) {
          const Json old = doc["interests"].is_array() ? doc["interests"] : Json::array();
          Json next = Json::array();
          for (std::size_t i = 0; i < terms.size() && i < 100; ++i) {
            // A keyword that was stored before keeps its whole entry, with weight, synonyms and
            // flag; only new ones get the defaults. Stored interests missing from the posted list
            // are dropped, and the order becomes the posted one.
            auto it = std::find_if(old.begin(), old.end(), [&](const Json& e) {
              return utils::to_lower(utils::strip(stored_keyword(e))) == terms[i];
            });
            next.push_back(it != old.end() ? *it
                                           : Json{{"keyword", terms[i]},
                                                  {"weight", "medium"},
                                                  {"synonyms", Json::array()},
                                                  {"auto_suggested", false}});
          }
          doc["interests"] = next;
        }, "兴趣列表保存失败")) {
      return;
    }
    services::reset_engine();
    std::string message = "已保存 " + std::to_string(terms.size()) + " 个兴趣关键词";
    log.log_line("[INTEREST] " + message);
    send_json(res, {{"ok", true}, {"message", message}, {"interests", terms}, {"count", terms.size()}});
  }));

  // The older flat list is sent back whole, so its save names the version of the file it read (the
  // console edits it too), checked and written under the file's lock.
  server.Get("/api/interests-legacy", [legacy_file](const httplib::Request&, httplib::Response& res) {
    // Taken before the list is read. If the file changes in between, the client holds an older
    // version than its list, and its save is refused; the other way round, it could overwrite the
    // change.
    set_settings_version(res, settings_file_version(legacy_file));
    services::InterestManager manager(legacy_file);
    const auto& list = manager.get_interests();
    send_json(res, {{"ok", true}, {"interests", list}, {"count", list.size()}});
  });

  server.Post("/api/interests-legacy", [legacy_file](const httplib::Request& req, httplib::Response& res) {
    try {
      const Json body = lenient_json_body(req);
      const Json& raw = member(body, "interests");
      if (!raw.is_array()) throw RouteError(400, "兴趣列表格式不正确");
      std::vector<std::string> seen, terms;
      for (const Json& v : raw) {
        std::string t = utils::to_lower(utils::strip(raw_text(v)));
        // Blank and repeated texts are skipped, not refused as in clean_term_list(). Repeats are
        // recognised by the full text in `seen`, as the entries of `terms` may have been cut.
        if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
        seen.push_back(t);
        // At most 100 terms are kept, each cut to the term limit. The message and the count below
        // use this list, so they give the number after the cut.
        if (terms.size() < 100) terms.push_back(utils::cp_cut(t, kTermLimit));
      }
      // On false the handler only returns, since the helper was given res along with the failure
      // text and status. The terms are prepared beforehand, so the callback does nothing but store
      // them.
      if (!save_settings_file(req, res, legacy_file, [&](Json& doc) { services::store_legacy_interests(doc, terms); },
                              Versioned::kRequired, "兴趣列表保存失败", 500)) {
        return;
      }
      send_json(res, {{"ok", true},
                      {"message", "已保存 " + std::to_string(terms.size()) + " 个兴趣关键词"},
                      {"interests", terms},
                      {"count", terms.size()}});
    } catch (const RouteError& e) {
      refuse(res, e);
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, caught_failure_status(e));
    }
  });

  server.Get("/api/owner-share/status", [](const httplib::Request&, httplib::Response& res) {
    try {
      send_json(res, services::OwnerShareService().status());
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}}, 500);
    }
  });

  server.Post("/api/owner-share/test", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      Json body = lenient_json_body(req);
      std::string source = raw_text(member(body, "video"));
      // "video" goes first, and "bvid" is used when it is missing or blank. Either may be a whole
      // link, as the pattern below is searched for anywhere in the text.
      if (utils::strip(source).empty()) source = raw_text(member(body, "bvid"));
      static const utils::Regex bv_pattern("BV[0-9A-Za-z]{10}", utils::Regex::kIgnoreCase);
      auto found = bv_pattern.search(source);
      if (!found) throw RouteError(400, "请输入有效的 BV 号或 B 站视频链接");
      const std::string bvid(found->str());

      Json cfg = core::load_config();
      std::string owner_text(utils::strip(raw_text(member(member(cfg, "owner_share"), "owner_bili_uid"))));
      auto owner = as_integer(Json(owner_text));
      // Demands plain digits in addition to the conversion, so signs, decimals and other number
      // forms are refused. "0" consists of digits but fails the test for a positive id below.
      bool digits = !owner_text.empty() &&
                    std::all_of(owner_text.begin(), owner_text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
      if (!digits || !owner || *owner <= 0) throw RouteError(400, "请先在主人分享配置中填写主人 B 站 UID");

      api::BiliClient client;
      std::optional<vidkit::Credential> credential = client._load_credential();
      if (!credential) throw RouteError(400, "B 站尚未登录，无法发送测试私信");
      // A missing or unreadable account id becomes 0 and does not stop the test share; the value
      // is passed on to both the toolbox and the message manager.
      std::int64_t account = as_integer(Json(credential->dedeuserid.value_or(""))).value_or(0);

      log.log_line("[OWNER_SHARE] Test share started: reading video materials for " + bvid);
      services::BiliToolbox toolbox(*credential, account);
      // The coroutine is run to its end here, as the title and note below are made from its
      // result. The request thread is occupied for that time.
      Json details = _run_coro(toolbox.video_details(bvid));
      if (!details.is_object()) throw RouteError(502, "视频资料读取失败，未发送测试分享");
      // Runs of spaces and line breaks become single spaces, so the title stays on one line inside
      // the message, and it is cut to 160 code points. A title of nothing but white space ends up
      // empty and cancels the share.
      std::string title = utils::cp_cut(utils::join(utils::split_ws(raw_text(member(details, "title"))), " "), 160);
      if (title.empty()) throw RouteError(422, "未读取到视频标题，已取消发送");

      std::string note, note_source;
      try {
        auto composed = _run_coro(services::compose_test_share_message(details));
        note = std::get<0>(composed);
        note_source = std::get<2>(composed);
      } catch (const std::runtime_error& e) {
        // A failure to compose is turned into a 422 before anything has been sent. Left to the
        // outer handler, it would be answered as a 500.
        throw RouteError(422, e.what());
      }
      // The materials read, by the inspection flags the note was composed from.
      Json materials = Json::array();
      const Json& inspection = member(details, "inspection");
      // The list names only what the inspection marked as ready, so the client is not told that
      // comments or subtitles were read when they were not.
      if (utils::truthy(member(inspection, "metadata_ready"))) materials.push_back("标题与简介");
      if (utils::truthy(member(inspection, "comments_ready"))) materials.push_back("近期评论");
      if (utils::truthy(member(inspection, "subtitle_ready"))) materials.push_back("字幕");

      std::string message = "《" + title + "》\n" + services::video_page_url(bvid);
      // The note goes above the title and link. Without a note the message is still complete, just
      // title and link, so an empty note does not stop the share.
      if (!note.empty()) message = note + "\n" + message;
      std::vector<std::string> read;
      for (const Json& m : materials) read.push_back(m.get<std::string>());
      log.log_line("[OWNER_SHARE] Test video inspected: " + bvid + " | read " + utils::join(read, ", "));
      log.log_line(std::string("[OWNER_SHARE] Test share note prepared via ") +
                   (note_source == "ai" ? "AI" : "link only (AI unavailable or unsafe output)") + ": " + bvid);

      // Sent along with the message to describe it: which video, that it is a test, what was read
      // and where the note came from.
      Json audit = {{"owner_share", true},           {"owner_share_bvid", bvid},
                    {"owner_share_test", true},      {"owner_share_title", title},
                    {"owner_share_inspected", true}, {"owner_share_materials", materials},
                    {"owner_share_note_source", note_source}};
      brain::SitePrivateMessageManager manager(*credential, account);
      // Through the record: a test share whose answer was lost is looked for before another one of
      // the video goes out; one known sent may be tested again.
      const brain::PostOutcome result = _run_coro(
          manager.send_once(brain::WorkItems::post_key("share_test", bvid), *owner, message, audit, false, true));
      // The outcomes are told apart in order: queued, not sent, sent by an earlier try, and sent
      // just now. Queued answers ok with "queued" but without "sent", as the message still waits
      // for review.
      if (result.how == brain::PostOutcome::How::kQueued) {
        log.log_line("[OWNER_SHARE] Test share queued for review: " + bvid);
        return send_json(res, {{"ok", true}, {"queued", true}, {"bvid", bvid}, {"title", title}, {"materials", materials},
                               {"note_source", note_source}, {"message", "已读取视频资料，测试分享已进入行为审核队列"}});
      }
      if (!result.sent()) {
        // A lost answer is not a rejection, as the message may have arrived. Both give 502, but
        // "unknown" in the answer and the log wording keep them apart.
        const bool unknown = result.unknown();
        const std::string reason = utils::redact_sensitive_text(brain::outcome_words(result, "测试分享"));
        log.log_line(std::string(unknown ? "[OWNER_SHARE] Test share fate unknown: "
                                         : "[OWNER_SHARE] Test share rejected by platform: ") +
                     reason);
        Json answer = {{"ok", false}, {"bvid", bvid}, {"message", reason}};
        if (unknown) answer["unknown"] = true;
        return send_json(res, answer, 502);
      }
      // Sent, but not by this call: the record showed that an earlier try had gone out. The
      // "already" flag lets the page say so instead of reporting a new message.
      if (result.how != brain::PostOutcome::How::kThisTry) {
        log.log_line("[OWNER_SHARE] Test share found sent before: " + bvid);
        return send_json(res, {{"ok", true}, {"sent", true}, {"already", true}, {"bvid", bvid}, {"title", title},
                               {"materials", materials}, {"note_source", note_source},
                               {"message", brain::outcome_words(result, "测试分享")}});
      }
      log.log_line("[OWNER_SHARE] Test share accepted by Bilibili: " + bvid);
      send_json(res, {{"ok", true}, {"sent", true}, {"bvid", bvid}, {"title", title}, {"materials", materials},
                      {"note_source", note_source}, {"message", "已读取视频资料，测试分享已由 B 站接受"}});
    } catch (const RouteError& e) {
      refuse(res, e);
    } catch (const std::exception& e) {
      // Redacted once and used for both the log and the answer, so neither receives the raw
      // failure text.
      std::string message = utils::redact_sensitive_text(utils::failure_words(e));
      log.log_line("[OWNER_SHARE] Test share failed: " + message);
      send_json(res, {{"ok", false}, {"message", message}}, 500);
    }
  });
}

}  // namespace mirawen::web_panel
