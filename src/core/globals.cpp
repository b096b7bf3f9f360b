/*
 * Resolves a setting to a JSON value and converts it to the type its reader asks for. A live read
 * looks for a pin first, then reads the shared configuration document under its lock, where the
 * name's rule picks an environment variable, a stored value or a fallback. A snapshot runs the
 * same steps for each name under one lock and keeps the copies. Pins and frozen copies are
 * process-wide statics, each group behind its own mutex. The search history at the end is a
 * separate job with its own file.
 */
#include "core/globals.hpp"

#include "core/json_util.hpp"
#include "core/test_seams.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace mirawen::core {
namespace fs = std::filesystem;
namespace {

using Module = SettingsModule;

// The table rows, fallback columns, pins and snapshots share this index, so kCount must not be
// passed in.
std::size_t index_of(Setting s) { return static_cast<std::size_t>(s); }
// Turns the module bits 1 and 2 into the array slots 0 and 1.
std::size_t module_slot(Module m) { return m == Module::kGlobals ? 0 : 1; }

// Where a name is read when no module is named: the settings module wins where both have it.
Module home_module(const SettingDef& d) { return d.in(Module::kGlobals) ? Module::kGlobals : Module::kConfig; }

Json empty_of(SettingKind kind) {
  switch (kind) {
    case SettingKind::kBool:
      return false;
    case SettingKind::kInt:
      return 0;
    case SettingKind::kReal:
      return 0.0;
    case SettingKind::kText:
      return "";
    case SettingKind::kList:
      return Json::array();
    case SettingKind::kObject:
      return Json::object();
  }
  return nullptr;
}

// The first rule that applies wins: the configuration module's own text, the empty text for names
// with an environment variable, the empty object, the table's fallback, then DEFAULT_CONFIG.
// AGENT_DIVE_MAX_VIDEOS stops at the table with 10, whatever DEFAULT_CONFIG holds.
Json make_fallback(const SettingDef& d, Module m) {
  if (m == Module::kConfig && !d.config_module_fallback_text.empty()) return std::string(d.config_module_fallback_text);
  if (!d.env_name.empty()) return "";
  if (d.special_getter == SettingSpecial::kFallbackModels) return Json::object();
  if (d.own_fallback.given) {
    switch (d.kind) {
      case SettingKind::kBool:
        return d.own_fallback.b;
      case SettingKind::kInt:
        return d.own_fallback.i;
      case SettingKind::kReal:
        return d.own_fallback.d;
      default:
        // Lists and objects have no payload in the table, so a given fallback of these kinds is
        // the empty value.
        return empty_of(d.kind);
    }
  }
  const Json& defaults = DEFAULT_CONFIG();
  auto sec = defaults.find(std::string(d.section));
  if (sec != defaults.end()) {
    if (d.key.empty()) return *sec;
    auto it = sec->find(std::string(d.key));
    if (it != sec->end()) return *it;
  }
  // Reached when DEFAULT_CONFIG lacks the section or the key; the result still has the declared
  // kind.
  return empty_of(d.kind);
}

const Json& fallback_of(const SettingDef& d, Module m) {
  // Built once, on the first call, and kept until the process ends, so the returned references
  // stay valid. Rows are pushed in table order, which is what lets index_of find them.
  static const std::array<std::vector<Json>, 2> table = [] {
    std::array<std::vector<Json>, 2> t;
    for (Module mod : {Module::kGlobals, Module::kConfig}) {
      auto& column = t[module_slot(mod)];
      column.reserve(SETTING_COUNT);
      for (const auto& def : SETTING_DEFS) column.push_back(make_fallback(def, mod));
    }
    return t;
  }();
  return table[module_slot(m)][index_of(d.id)];
}

// An empty slot means not pinned, while a slot holding JSON null is a pin to null.
struct Pins {
  std::mutex mutex;
  std::array<std::array<std::optional<Json>, SETTING_COUNT>, 2> values;
};
Pins& pins() {
  static Pins p;
  return p;
}

// Hands out a copy, so the caller can use the value after the mutex is released.
std::optional<Json> pinned(Setting s, Module m) {
  Pins& p = pins();
  std::lock_guard lock(p.mutex);
  return p.values[module_slot(m)][index_of(s)];
}

// The stored value at the name's path; nullptr when a step is missing, not an object, or null.
const Json* walk(const Json& doc, const SettingDef& d) {
  if (!doc.is_object()) return nullptr;
  auto sec = doc.find(std::string(d.section));
  if (sec == doc.end()) return nullptr;
  if (d.key.empty()) return sec->is_null() ? nullptr : &*sec;
  if (!sec->is_object()) return nullptr;
  auto it = sec->find(std::string(d.key));
  if (it == sec->end() || it->is_null()) return nullptr;
  return &*it;
}

// The environment wins whenever the variable is set, even to the empty text.
Json env_or_stored(const Json& doc, const SettingDef& d) {
  if (const char* v = std::getenv(std::string(d.env_name).c_str())) return std::string(v);
  const Json* stored = walk(doc, d);
  return stored ? *stored : Json("");
}

Json resolve_in_document(const Json& doc, const SettingDef& d, Module m) {
  const Json* stored = walk(doc, d);
  switch (d.special_getter) {
    case SettingSpecial::kVisionApiKey:
      // HIDDEN_PLACEHOLDER does not count as a key: it leads to the unified key just as a missing
      // value does.
      if (stored && detail::truthy(*stored) && *stored != Json(utils::HIDDEN_PLACEHOLDER)) return *stored;
      // Looks at the environment and the document only, so a pin on UNIFIED_API_KEY does not reach
      // VISION_API_KEY.
      return env_or_stored(doc, setting_def(Setting::UNIFIED_API_KEY));
    case SettingSpecial::kVisionBaseUrl:
      if (stored && detail::truthy(*stored)) return *stored;
      return env_or_stored(doc, setting_def(Setting::UNIFIED_BASE_URL));
    case SettingSpecial::kFallbackModels:
      return stored ? *stored : Json::object();
    case SettingSpecial::kFallbackModel:
      return stored ? *stored : Json("");
    case SettingSpecial::kNone:
      break;
  }
  if (!d.env_name.empty()) return env_or_stored(doc, d);
  return stored ? *stored : fallback_of(d, m);
}

// A pin ends the lookup before the document is touched. Otherwise the value is copied while the
// shared lock is still held, because the pointer from walk is only protected for that long.
Json read_setting(const SettingDef& d, Module m) {
  if (auto pin = pinned(d.id, m)) return *pin;
  const Json& doc = config();
  std::shared_lock lock(config_mutex());
  return resolve_in_document(doc, d, m);
}

void check_module(const SettingDef& d, Module m) {
  if (!d.in(m)) {
    throw std::invalid_argument("unknown setting name " + std::string(d.name) + " in the " +
                                (m == Module::kGlobals ? "settings" : "configuration") + " module");
  }
}

// ---- typed conversion: a wrong type gives `otherwise`, never an exception ----

bool as_bool(const Json& v, bool otherwise) {
  if (v.is_boolean()) return v.get<bool>();
  // Zero is false and other numbers are true, so 0.5 gives true. Text is not parsed: "true" gives
  // `otherwise`.
  if (v.is_number()) return v.get<double>() != 0.0;
  return otherwise;
}

std::int64_t as_int(const Json& v, std::int64_t otherwise) {
  // is_number_integer also accepts unsigned numbers, so they are kept out here and get the range
  // check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? otherwise
                                                                                      : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds lie just inside the 64-bit range, since converting a real beyond it is undefined.
    // The cast drops the fraction: 7.9 gives 7 and -7.9 gives -7.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  return otherwise;
}

double as_real(const Json& v, double otherwise) { return v.is_number() ? v.get<double>() : otherwise; }

std::string as_text(const Json& v, const std::string& otherwise) {
  return v.is_string() ? v.get<std::string>() : otherwise;
}

// Falls back in two steps, as its three siblings do: a value of the wrong type gives the name's
// fallback, and a fallback of the wrong type gives the plain empty value, here false.
bool typed_bool(const Json& v, const SettingDef& d) { return as_bool(v, as_bool(fallback_of(d, home_module(d)), false)); }
std::int64_t typed_int(const Json& v, const SettingDef& d) {
  return as_int(v, as_int(fallback_of(d, home_module(d)), 0));
}
double typed_real(const Json& v, const SettingDef& d) { return as_real(v, as_real(fallback_of(d, home_module(d)), 0.0)); }
std::string typed_text(const Json& v, const SettingDef& d) {
  return as_text(v, as_text(fallback_of(d, home_module(d)), ""));
}

}  // namespace

// ---- live readers -----------------------------------------------------------------------------

Json setting_value(Setting s) {
  const SettingDef& d = setting_def(s);
  return read_setting(d, home_module(d));
}

Json setting_value(Setting s, SettingsModule module) {
  const SettingDef& d = setting_def(s);
  check_module(d, module);
  return read_setting(d, module);
}

bool setting_bool(Setting s) { return typed_bool(setting_value(s), setting_def(s)); }
std::int64_t setting_int(Setting s) { return typed_int(setting_value(s), setting_def(s)); }
double setting_real(Setting s) { return typed_real(setting_value(s), setting_def(s)); }
std::string setting_text(Setting s) { return typed_text(setting_value(s), setting_def(s)); }

// ---- pinning ----------------------------------------------------------------------------------

void pin_setting(Setting s, const Json& value, SettingsModule module) {
  // Without this check a pin could land in a slot that the module's readers refuse to look up.
  check_module(setting_def(s), module);
  Pins& p = pins();
  std::lock_guard lock(p.mutex);
  p.values[module_slot(module)][index_of(s)] = value;
}

void pin_setting(Setting s, const Json& value) {
  const SettingDef& d = setting_def(s);
  for (Module m : {Module::kGlobals, Module::kConfig}) {
    // The three-argument form locks the pins mutex itself, so this loop must not hold it:
    // std::mutex is not recursive.
    if (d.in(m)) pin_setting(s, value, m);
  }
}

// ---- frozen readers ---------------------------------------------------------------------------

SettingsSnapshot::SettingsSnapshot() : values_(std::make_unique<Json[]>(SETTING_COUNT)) {
  const Json& doc = config();
  std::shared_lock lock(config_mutex());  // one consistent document for every name
  for (const auto& d : SETTING_DEFS) {
    Module m = home_module(d);
    // The pins mutex is taken inside the configuration lock here, so code holding the pins mutex
    // must not go on to take the configuration lock.
    auto pin = pinned(d.id, m);
    // Moves out of the local copy; the pin itself stays in place.
    values_[index_of(d.id)] = pin ? std::move(*pin) : resolve_in_document(doc, d, m);
  }
}

SettingsSnapshot::~SettingsSnapshot() = default;
// The source is left with a null array, so it may only be assigned to or destroyed afterwards.
SettingsSnapshot::SettingsSnapshot(SettingsSnapshot&&) noexcept = default;
SettingsSnapshot& SettingsSnapshot::operator=(SettingsSnapshot&&) noexcept = default;

const Json& SettingsSnapshot::value(Setting s) const { return values_[index_of(s)]; }
bool SettingsSnapshot::get_bool(Setting s) const { return typed_bool(value(s), setting_def(s)); }
std::int64_t SettingsSnapshot::get_int(Setting s) const { return typed_int(value(s), setting_def(s)); }
double SettingsSnapshot::get_real(Setting s) const { return typed_real(value(s), setting_def(s)); }
std::string SettingsSnapshot::get_text(Setting s) const { return typed_text(value(s), setting_def(s)); }

namespace {

// Taken at first use; the test seam empties the slots, a holder's reference then sees the new copy.
struct Frozen {
  std::mutex mutex;
  std::optional<SettingsSnapshot> settings;
  std::optional<fs::path> knowledge_base_dir;
};
Frozen& frozen() {
  static Frozen f;
  return f;
}

}  // namespace

const SettingsSnapshot& frozen_settings() {
  Frozen& f = frozen();
  std::lock_guard lock(f.mutex);
  // The mutex is held while the copy is built, so two first callers cannot build two. If the
  // constructor throws, the slot stays empty and the next call tries again.
  if (!f.settings) f.settings.emplace();
  return *f.settings;
}

const fs::path& FROZEN_KNOWLEDGE_BASE_DIR() {
  Frozen& f = frozen();
  std::lock_guard lock(f.mutex);
  if (!f.knowledge_base_dir) f.knowledge_base_dir = resolve_knowledge_base_dir();
  return *f.knowledge_base_dir;
}

void reset_settings_for_tests() {
  {
    // This block lets go of the pins mutex before the frozen one is taken. frozen_settings locks
    // them in the opposite order, so holding both here could deadlock.
    Pins& p = pins();
    std::lock_guard lock(p.mutex);
    for (auto& module : p.values) module.fill(std::nullopt);
  }
  Frozen& f = frozen();
  std::lock_guard lock(f.mutex);
  f.settings.reset();
  f.knowledge_base_dir.reset();
}

// ---- search history ---------------------------------------------------------------------------

void save_search_history(std::string_view query, std::int64_t results_count) {
  config();  // the settings stand on the loaded configuration and its layout
  const fs::path& file = SEARCH_HISTORY_FILE();
  try {
    Json history = Json::array();
    if (fs::exists(file)) {
      history = utils::parse_json(detail::read_file_bytes(file));
      if (!history.is_array()) throw std::runtime_error("search_history.json 不是 JSON 数组");
    }
    history.push_back(Json{{"time", utils::now_iso()}, {"query", std::string(query)}, {"results", results_count}});
    constexpr std::size_t kKeep = 100;
    // New entries go to the end, so the surplus is cut at the front: 101 entries lose the first
    // one and 100 are left untouched.
    if (history.size() > kKeep) history.erase(history.begin(), history.end() - kKeep);
    utils::atomic_write_file(file, utils::dump_json(history, 2));
  } catch (const fs::filesystem_error& e) {
    // filesystem_error derives from std::exception, so this handler has to stand before the
    // general one.
    std::string line = "[WARN] 保存搜索历史失败: " + utils::failure_words(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    utils::log("保存搜索记录失败: " + utils::failure_words(e), "WARN");
  }
}

}  // namespace mirawen::core
