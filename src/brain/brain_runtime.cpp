/*
 * Keeps the agent's two JSON documents on disk. A runtime state update is a full round trip:
 * read_runtime_state loads the file, the update changes its own fields, and write_runtime_state
 * adds energy and process id, replaces the file and copies the document into runtime_state. The
 * uploader memory goes through load_state_file and save_state_file instead, which share a
 * mutex-guarded set of paths that must not be overwritten.
 */
#include "brain/brain_runtime.hpp"

#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include <unistd.h>

namespace mirawen::brain {
namespace fs = std::filesystem;

namespace detail {
namespace {

// Files that did not parse and could not be moved aside: writing them would lose the user's data.
std::mutex g_kept_mutex;
// Nothing here removes an entry, so a path stays barred from writing until the process ends. Paths
// compare by their spelling, so loading and saving must name the file the same way.
std::set<fs::path> g_kept_files;

}  // namespace

std::optional<Json> load_state_file(const fs::path& path) {
  std::error_code ec;
  // With an error code passed, a failed existence check also reads as a missing file rather than
  // throwing.
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    return utils::parse_json(core::detail::read_file_bytes(path));
  } catch (const std::exception& e) {
    utils::log("加载JSON文件失败: " + utils::failure_words(e), "DEBUG");
    // An empty result means the move failed. Read errors land here as well as parse errors.
    if (utils::quarantine_corrupt_file(path, e.what()).empty()) {
      std::lock_guard lock(g_kept_mutex);
      g_kept_files.insert(path);
    }
    return std::nullopt;
  }
}

bool save_state_file(const fs::path& path, const Json& document) {
  {
    // The lock covers the lookup and is released before the disk write.
    std::lock_guard lock(g_kept_mutex);
    if (g_kept_files.contains(path)) {
      utils::log("文件操作失败: " + path.string() + " 无法解析且未能移走，不覆盖", "DEBUG");
      return false;
    }
  }
  try {
    utils::atomic_write_file(path, utils::dump_json(document, 2));
    return true;
  } catch (const std::exception& e) {
    utils::log("文件操作失败: " + utils::failure_words(e), "DEBUG");
    return false;
  }
}

}  // namespace detail

namespace {

Json default_runtime_state() {
  return Json{{"last_seen_at", ""}, {"current_start_at", ""}, {"current_heartbeat_at", ""}};
}

// False, 0 and empty lists or maps count as given; null and "" do not.
bool is_given(const Json& value) { return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty()); }

std::string stored_text(const Json& section, const char* key) {
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Merges the given fields into `state[section]` (made a map when it is not one) and returns it.
Json& merged_section(Json& state, const char* section, const Json& fields) {
  // This reference points into state, so callers must finish with it before they move state on.
  Json& target = state[section];
  if (!target.is_object()) target = Json::object();
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      // A skipped field keeps its stored value: a phase of "cooldown" survives an update that
      // passes "" or no phase.
      if (is_given(value)) target[key] = value;
    }
  }
  return target;
}

}  // namespace

Json BrainRuntimeMixin::read_runtime_state() {
  Json state = utils::load_json_file(core::RUNTIME_STATE_FILE(), default_runtime_state());
  // Callers index the result by key, so a document that is a list or a bare value gives way to the
  // default.
  return state.is_object() ? state : default_runtime_state();
}

Json BrainRuntimeMixin::write_runtime_state(Json state) {
  // Every write carries the energy and whose it is: the panel shows it only for the agent that runs
  // now, never what an earlier run left.
  state["energy"] = energy;
  state["pid"] = static_cast<long long>(::getpid());
  try {
    fs::create_directories(core::RUNTIME_STATE_FILE().parent_path());
    utils::atomic_write_file(core::RUNTIME_STATE_FILE(), utils::dump_json(state, 2));
  } catch (const std::exception&) {
    // The panel shows a stale heartbeat until the next write; the pass goes on.
  }
  *runtime_state = state;
  return state;
}

Json BrainRuntimeMixin::update_runtime_clock(bool starting) {
  Json state = read_runtime_state();
  const std::string beat = utils::local_iso(now(), utils::IsoPrecision::kSeconds);
  state["current_heartbeat_at"] = beat;
  // This overwrites the time left by an earlier run, so previous_seen_at has to be filled before
  // the first call.
  state["last_seen_at"] = beat;
  if (starting) {
    state["previous_seen_at"] = previous_seen_at;
    state["current_start_at"] = beat;
  }
  return write_runtime_state(std::move(state));
}

Json BrainRuntimeMixin::update_video_observation(const std::string& stage, const Json& fields) {
  Json state = read_runtime_state();
  Json& observation = merged_section(state, "video_observation", fields);
  // Read after the merge, so a stage inside fields serves as the fallback when the stage argument
  // is empty.
  std::string stored = stored_text(observation, "stage");
  observation["stage"] = !stage.empty() ? stage : !stored.empty() ? stored : "准备中";
  observation["updated_at"] = utils::local_iso(now(), utils::IsoPrecision::kSeconds);
  // The move leaves observation unusable, hence the section is taken from the returned document.
  return write_runtime_state(std::move(state))["video_observation"];
}

Json BrainRuntimeMixin::update_activity(const std::string& label, const std::string& detail, const Json& fields) {
  Json state = read_runtime_state();
  Json& activity = merged_section(state, "activity", fields);
  std::string stored = stored_text(activity, "label");
  activity["label"] = !label.empty() ? label : !stored.empty() ? stored : "准备中";
  activity["detail"] = detail;
  activity["updated_at"] = utils::local_iso(now(), utils::IsoPrecision::kSeconds);
  return write_runtime_state(std::move(state))["activity"];
}

void BrainRuntimeMixin::set_energy(std::int64_t value) {
  // The member goes first because write_runtime_state copies energy from it. No range is applied
  // here; callers clamp.
  energy = value;
  write_runtime_state(read_runtime_state());
}

// ---- uploader memory ----------------------------------------------------------------------------

Json BrainRuntimeMixin::_load_memory() {
  Json empty{{"known_ups", Json::object()}, {"history", Json::array()}};
  auto doc = detail::load_state_file(core::MEMORY_FILE());
  if (!doc || !doc->is_object()) return empty;
  Json& ups = (*doc)["known_ups"];
  if (ups.is_array()) {
    // The older form: a list of names or of {name, uid, favorited, followed}.
    Json converted = Json::object();
    // A name that occurs twice keeps its later entry, and items of neither form are dropped. From
    // "A" followed by {name "A", uid 7, followed true} comes A with uid 7, favorited false,
    // followed true.
    for (const auto& item : ups) {
      if (item.is_string()) {
        converted[item.get<std::string>()] = Json{{"uid", nullptr}, {"favorited", false}, {"followed", false}};
      } else if (item.is_object() && item.contains("name") && item["name"].is_string()) {
        auto flag = [&](const char* key) { return item.contains(key) && core::detail::truthy(item[key]); };
        converted[item["name"].get<std::string>()] =
            Json{{"uid", item.value("uid", Json())}, {"favorited", flag("favorited")}, {"followed", flag("followed")}};
      }
    }
    ups = std::move(converted);
    _save_memory_to_disk(*doc);
  } else if (ups.is_object()) {
    for (auto& [name, entry] : ups.items()) {
      // Filled in on the loaded document alone; the file gets it with the next save.
      if (entry.is_object() && !entry.contains("followed")) entry["followed"] = false;
    }
  } else {
    ups = Json::object();
  }
  return std::move(*doc);
}

void BrainRuntimeMixin::_save_memory() { _save_memory_to_disk(*memory); }

void BrainRuntimeMixin::_save_memory_to_disk(const Json& document) {
  // A failure is logged by save_state_file; the memory stays in memory and the next save writes it whole.
  (void)detail::save_state_file(core::MEMORY_FILE(), document);
}

}  // namespace mirawen::brain
