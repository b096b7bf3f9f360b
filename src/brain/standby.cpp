#include "brain/standby.hpp"

#include "core/user_data.hpp"
#include "utils/storage.hpp"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace mirawen::brain {

Json DEFAULT_STANDBY_CONFIG() {
  return Json{{"enabled", true},
              {"auto_reply", true},
              {"at_trigger_enabled", true},
              {"at_trigger_keywords", {"总结", "总结一下", "分析", "概括", "讲解", "归纳", "梳理"}},
              {"monitor_own_videos_only", false},
              {"notification_mode", true},
              {"comment_check_interval", 60},
              {"max_replies_per_check", 5},
              {"reply_cooldown_seconds", 120},
              {"ppt_auto_generate", false},
              {"ppt_theme", "claude"},
              {"video_trigger_enabled", true},
              {"custom_prompt", ""}};
}

Json load_standby_config() { return load_standby_config(core::DATA_DIR()); }

Json load_standby_config(const fs::path& data_dir) {
  std::error_code ec;
  fs::path file = data_dir / STANDBY_CONFIG_FILE_NAME;
  if (fs::exists(file, ec)) {
    Json stored = utils::_load_json_file(file, nullptr);
    if (stored.is_object()) return stored;
  }
  Json cfg = utils::_load_json_file(data_dir / "config.json", Json::object());
  if (cfg.is_object()) {
    auto it = cfg.find("standby");
    if (it != cfg.end() && it->is_object() && !it->empty()) return *it;
  }
  return DEFAULT_STANDBY_CONFIG();
}

bool save_standby_config(const Json& cfg) { return save_standby_config(cfg, core::DATA_DIR()); }

bool save_standby_config(const Json& cfg, const fs::path& data_dir) {
  try {
    fs::create_directories(data_dir);
    utils::atomic_write_file(data_dir / STANDBY_CONFIG_FILE_NAME, utils::dump_json(cfg, 2));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Json load_stats() { return load_stats(core::DATA_DIR()); }

Json load_stats(const fs::path& data_dir) {
  Json initial = {{"comments_processed", 0}, {"at_replies", 0}, {"ppt_generated", 0}, {"errors", 0},
                  {"last_reply_time", 0}};
  fs::path file = data_dir / STANDBY_STATS_FILE_NAME;
  std::error_code ec;
  if (!fs::exists(file, ec)) return initial;
  Json stored = utils::_load_json_file(file, nullptr);
  return stored.is_null() ? initial : stored;
}

}  // namespace mirawen::brain
