#include "cli/config_backup.hpp"

#include "cli/console_io.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "utils/lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/staged_files.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace {

namespace fs = std::filesystem;

enum class Kind { kObject, kList, kText };

// A sanitised export carries a section as it is, with every secret member masked, or not at all
// (the private chat context and the owner's profile, which the import never writes back).
enum class Shared { kWhole, kMasked, kLeftOut };

// One section of the backup besides the three header members.
struct Section {
  const char* member;
  fs::path (*file)();
  Kind kind;
  // The labels of its lines: empty `label` means "<member> (<file name>)" on success and
  // "读取失败 <file name>" on failure; otherwise `label` on success and `failure_label` on failure.
  const char* label;
  const char* failure_label;
  int restore_indent;  // 0: not written back as a file (see restored)
  Shared shared;       // what a sanitised export carries
};

fs::path data_file(const char* name) { return core::DATA_DIR() / name; }

// In the order of the export's reads; the document keeps `kMemberOrder`.
const std::vector<Section>& backup_sections() {
  static const std::vector<Section> table = {
      {"config", [] { return core::CONFIG_FILE(); }, Kind::kObject, "", "", 4, Shared::kMasked},
      {"bilibili_cookies", [] { return core::COOKIE_FILE(); }, Kind::kObject, "", "", 4, Shared::kMasked},
      {"mood_state", [] { return core::MOOD_STATE_FILE(); }, Kind::kObject, "", "", 4, Shared::kWhole},
      {"personas", [] { return core::PERSONAS_FILE(); }, Kind::kObject, "", "", 4, Shared::kWhole},
      {"user_profiles", [] { return core::USER_PROFILES_FILE(); }, Kind::kObject, "", "", 4, Shared::kMasked},
      {"interests", [] { return core::INTERESTS_FILE(); }, Kind::kObject, "", "", 4, Shared::kWhole},
      {"comment_log", [] { return core::COMMENT_LOG_FILE(); }, Kind::kObject, "", "", 4, Shared::kMasked},
      {"private_message_log", [] { return core::PRIVATE_MESSAGE_LOG_FILE(); }, Kind::kObject, "", "", 4, Shared::kMasked},
      {"history_videos", [] { return core::HISTORY_VIDEOS_FILE(); }, Kind::kObject, "", "", 4, Shared::kWhole},
      {"agent_skill_log", [] { return core::AGENT_SKILL_LOG_FILE(); }, Kind::kList, "", "", 4, Shared::kWhole},
      {"self_evolution", [] { return core::SELF_EVOLUTION_FILE(); }, Kind::kObject, "", "", 4, Shared::kWhole},
      {"bot_diary", [] { return core::BOT_DIARY_FILE(); }, Kind::kObject, "", "", 4, Shared::kWhole},
      {"bot_runtime_state", [] { return core::RUNTIME_STATE_FILE(); }, Kind::kObject, "", "", 4, Shared::kWhole},
      {"bot_memory", [] { return core::MEMORY_FILE(); }, Kind::kObject, "", "", 4, Shared::kWhole},
      {"private_context_db", [] { return core::PRIVATE_CONTEXT_FILE(); }, Kind::kObject, "", "", 0, Shared::kLeftOut},
      {"knowledge_metadata", [] { return core::KB_METADATA_FILE(); }, Kind::kObject, "knowledge_metadata", "知识库元数据", 2, Shared::kWhole},
      {"learning_log", [] { return core::LEARNING_LOG_FILE(); }, Kind::kText, "learning_log.md", "学习日志", 0, Shared::kWhole},
      {"psycho_profile", [] { return data_file("psycho_profile.json"); }, Kind::kObject, "psycho_profile.json", "心理画像", 4, Shared::kWhole},
      {"content_aversions", [] { return data_file("content_aversions.json"); }, Kind::kObject, "content_aversions.json", "内容厌恶记录", 4, Shared::kWhole},
      {"bot_journal", [] { return core::JOURNAL_FILE(); }, Kind::kText, "bot_journal.md", "Bot日志", 0, Shared::kWhole},
      {"recommendation_log", [] { return data_file("recommendation_log.json"); }, Kind::kObject, "recommendation_log.json", "推荐日志", 0, Shared::kWhole},
      {"action_log", [] { return data_file("action_log.json"); }, Kind::kObject, "action_log.json", "行为日志", 0, Shared::kWhole},
      {"owner_profile", [] { return data_file("owner_profile.json"); }, Kind::kObject, "owner_profile.json", "主人信息", 0, Shared::kLeftOut},
      {"kb_vector_index", [] { return corvane_bot::vector_index_file(); }, Kind::kObject, "kb_vector_index.json", "向量索引", 0, Shared::kWhole},
  };
  return table;
}

// The vector index travels in its JSON form: its file is a database, which takes in a restored
// index from a file beside it (corvane_bot::restored_index_file).
bool is_index(const Section& s) { return std::string_view(s.member) == "kb_vector_index"; }

// The learning log is the one text section the import writes back; the index goes back beside its
// database.
bool restored(const Section& s) {
  return s.restore_indent > 0 || std::string_view(s.member) == "learning_log" || is_index(s);
}

constexpr const char* kMemberOrder[] = {
    "config",         "bilibili_cookies", "mood_state",         "personas",         "user_profiles",
    "interests",      "comment_log",      "private_message_log", "history_videos",  "agent_skill_log",
    "self_evolution", "bot_diary",        "bot_runtime_state",  "bot_memory",       "knowledge_metadata",
    "learning_log",   "psycho_profile",   "content_aversions",  "private_context_db", "bot_journal",
    "recommendation_log", "action_log",   "owner_profile",      "kb_vector_index"};

// Settings that run programs or decide where files, keys and traffic go: a backup from elsewhere
// changes them only when the user agrees separately.
constexpr const char* kGuardedSettings[] = {
    "/fw/launch_command",        "/fw/launch_cwd",       "/fw/auto_launch",          "/asr/ffmpeg_path",
    "/asr/funasr_model_dir",     "/video/download_dir",  "/knowledge_base_dir",      "/knowledge/base_dir",
    "/mindmap/output_dir",       "/document_export/output_dir", "/network/proxy/url", "/api/unified_base_url",
    "/api/vision_base_url",      "/fallback_provider/base_url", "/fw/base_url"};

// The parts of the backup that an import writes back, in the user's words.
std::string restored_parts(const Json& backup) {
  static const std::pair<const char*, std::vector<std::string_view>> kParts[] = {
      {"设置", {"config"}},
      {"B站登录", {"bilibili_cookies"}},
      {"记忆与互动记录（心情、人格、用户画像、兴趣、评论与私信记录、观看历史、日记、长期记忆等）",
       {"mood_state", "personas", "user_profiles", "interests", "comment_log", "private_message_log", "history_videos",
        "agent_skill_log", "self_evolution", "bot_diary", "bot_runtime_state", "bot_memory", "psycho_profile",
        "content_aversions"}},
      {"知识库笔记目录与检索索引", {"knowledge_metadata", "kb_vector_index"}},
      {"学习日志", {"learning_log"}},
  };
  std::vector<std::string> named;
  for (const auto& [label, members] : kParts) {
    const bool held = std::any_of(members.begin(), members.end(), [&](std::string_view m) {
      auto it = backup.find(std::string(m));
      return it != backup.end() && !it->is_null();
    });
    if (held) named.emplace_back(label);
  }
  return named.empty() ? std::string("（没有可恢复的内容）") : utils::join(named, "、");
}

std::string backup_rule() { return utils::cp_pad_right("", 48, U'═'); }

// The stored keyword list of the configuration in plain text, so that a backup restores on a
// computer (or after a reset) with another cipher key. Without a key nothing can be deciphered.
void decipher_keywords(Json& config) {
  const char* env_key = std::getenv("BILI_CIPHER_KEY");
  std::error_code ec;
  if (!(env_key && *env_key) && !fs::exists(core::CIPHER_KEY_FILE(), ec)) return;
  auto safety = config.find("reply_safety");
  if (safety == config.end() || !safety->is_object()) return;
  auto list = safety->find("blocked_keywords");
  if (list == safety->end() || !core::keywords_need_cipher(*list)) return;
  const std::string key = core::_get_or_create_cipher_key();
  for (Json& entry : *list) {
    if (entry.is_string()) entry = core::_cipher_decrypt(entry.get_ref<const std::string&>(), key);
  }
}

Json read_section(const Section& s, const fs::path& file) {
  if (is_index(s)) return corvane_bot::shared_kb_search()->index();
  std::string bytes = core::detail::read_file_bytes(file);
  if (s.kind == Kind::kText) return bytes;
  Json value = utils::parse_json(bytes);
  if (std::string_view(s.member) == "config" && value.is_object()) decipher_keywords(value);
  return value;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kObject: return "对象";
    case Kind::kList: return "列表";
    case Kind::kText: return "文本";
  }
  return "";
}

bool has_kind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::kObject: return value.is_object();
    case Kind::kList: return value.is_array();
    case Kind::kText: return value.is_string();
  }
  return false;
}

Json current_file_json(const fs::path& file) {
  try {
    return utils::parse_json(core::detail::read_file_bytes(file));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string shown_value(const Json& value) { return value.is_null() ? "(未设置)" : utils::dump_json(value, -1); }

// Lists the guarded settings the backup would change and keeps the current ones unless the user
// answers "y".
void gate_guarded_settings(Json& incoming) {
  const Json current = load_config();
  struct Change {
    Json::json_pointer at;
    Json old_value;
  };
  std::vector<Change> changes;
  for (const char* path : kGuardedSettings) {
    const Json::json_pointer at(path);
    const Json old_value = current.contains(at) ? current.at(at) : Json();
    Json new_value = incoming.contains(at) ? incoming.at(at) : Json();
    if (new_value.is_null() && core::DEFAULT_CONFIG().contains(at)) new_value = core::DEFAULT_CONFIG().at(at);
    if (new_value != old_value) changes.push_back({at, old_value});
  }
  if (changes.empty()) return;
  print("[WARN] 备份会更改下列决定运行程序、文件位置或网络去向的设置：", Colour::kYellow);
  for (const auto& change : changes) {
    const Json new_value = incoming.contains(change.at) ? incoming.at(change.at) : Json();
    std::string name = change.at.to_string().substr(1);
    std::replace(name.begin(), name.end(), '/', '.');
    print("  " + name + ": " + shown_value(change.old_value) + " → " + shown_value(new_value));
  }
  if (ask("输入 y 采用备份中的这些设置，其它输入保留当前设置: ") == "y") return;
  for (const auto& change : changes) {
    if (!change.old_value.is_null()) {
      incoming[change.at] = change.old_value;
    } else if (incoming.contains(change.at)) {
      incoming.at(change.at.parent_pointer()).erase(change.at.back());
    }
  }
  print("已保留当前的这些设置", Colour::kGreen);
}

// Atomic; a private file is owner-only even when the file it replaces was not.
void write_file(const fs::path& file, std::string_view text, bool private_file) {
  utils::atomic_write_file(file, text, private_file);
  if (private_file) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

std::string section_text(const Section& s, const Json& value) {
  return s.kind == Kind::kText ? value.get<std::string>() : utils::dump_json(value, s.restore_indent);
}

// Why the import cannot write `value` for section `s` as it is; nothing when it can.
std::optional<std::string> section_problem(const Section& s, const Json& value) {
  if (!has_kind(value, s.kind)) return std::string("备份中的内容应为") + kind_name(s.kind) + "，保留现有文件";
  if (is_index(s)) return corvane_bot::KBSearchEngine::index_import_problem(value);
  return std::nullopt;
}

// The settings document the import writes for the backup's `value`: the stored one replaced whole,
// with the numbers the range table refuses put in range and named in `fitted`.
std::function<bool(Json&)> replaced_by(const Json& value, std::vector<core::FittedSetting>& fitted) {
  return [&value, &fitted](Json& stored) {
    core::RestoredSettings restored = core::complete_restored_document(value, stored);
    fitted = std::move(restored.fitted);
    stored = std::move(restored.doc);
    return true;
  };
}

std::mutex g_step_hook_mutex;
std::function<void(std::string_view)> g_step_hook;

void import_step(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_step_hook_mutex);
    hook = g_step_hook;
  }
  if (hook) hook(step);
}

std::string restore_failure(const Section& s, std::string_view error) {
  if (*s.label) return std::string(s.failure_label) + ": " + std::string(error);
  return "恢复失败 " + s.file().filename().string() + ": " + std::string(error);
}

void wait_to_go_on() { ask("按回车继续..."); }

}  // namespace

void export_config() {
  print(backup_rule(), Colour::kCyan);
  print("[EXPORT] 一键导出所有配置和状态数据", Colour::kCyan);
  print(backup_rule(), Colour::kCyan);
  const fs::path& default_file = core::BACKUP_FILE();
  std::error_code ec;
  fs::create_directories(core::BACKUP_DIR(), ec);
  print("备份路径: " + default_file.string(), Colour::kGreen);
  print("(与项目文件分离，项目删除/移动不影响备份)");

  const std::string path_answer = ask("回车=一键导出到默认备份目录 | 或输入自定义路径 (0=取消): ");
  if (path_answer == "0") {
    print("已取消");
    return;
  }
  const bool full = utils::ascii_lower(ask("导出模式: 回车=脱敏导出(可安全分享) | 输入 f=完整导出(含API Key/Cookie，仅自用): ")) == "f";
  fs::path target = path_answer.empty() ? default_file : fs::path(path_answer);
  if (full && path_answer.empty()) target.replace_filename(default_file.stem().string() + "_full.json");
  print(std::string("导出模式: ") + (full ? "完整（含敏感信息，勿外传）" : "脱敏（安全分享）"));

  Json doc = Json::object();
  doc["version"] = "2.0";
  doc["exported_at"] = utils::now_iso();
  doc["description"] = "mirawen_bot 全量配置文件导出 - 导入时将恢复所有设置/登录/状态";
  for (const char* member : kMemberOrder) doc[member] = nullptr;
  doc["config"] = Json::object();

  int count = 0;
  for (const Section& s : backup_sections()) {
    if (!full && s.shared == Shared::kLeftOut) continue;
    const fs::path file = s.file();
    if (!fs::exists(file, ec)) continue;
    const std::string name = file.filename().string();
    try {
      Json value = read_section(s, file);
      if (!full && s.shared == Shared::kMasked && (value.is_object() || value.is_array())) {
        value = utils::sanitize_config_for_export(value);
      }
      doc[s.member] = std::move(value);
      ++count;
      print(std::string("  ✓ ") + (*s.label ? std::string(s.label) : std::string(s.member) + " (" + name + ")"), Colour::kGreen);
    } catch (const std::exception& e) {
      print(std::string("  ⚠ ") + (*s.label ? std::string(s.failure_label) : "读取失败 " + name) + ": " + utils::failure_words(e),
            Colour::kYellow);
    }
  }
  if (!full) print("  · 脱敏导出不含私聊上下文与主人信息", Colour::kGrey);

  try {
    write_file(target, utils::dump_json(doc, 2), /*private_file=*/full);
    print("[OK] 导出完成！共 " + std::to_string(count) + " 项 → " + target.string(), Colour::kGreen);
    print("提示: 新环境只需将此文件放到 " + core::BACKUP_DIR().string() + "，再用「导入配置」一键恢复");
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 导出文件写入失败: ") + utils::failure_words(e), Colour::kRed);
  }
  wait_to_go_on();
}

void import_config() {
  print(backup_rule(), Colour::kCyan);
  print("[IMPORT] 一键导入配置 - 从备份恢复所有设置", Colour::kCyan);
  print(backup_rule(), Colour::kCyan);
  print("默认读取: " + core::BACKUP_FILE().string());

  const std::string path_answer = ask("回车=一键导入 | 或输入自定义路径 (0=取消): ");
  if (path_answer == "0") {
    print("已取消");
    return;
  }
  const fs::path source = path_answer.empty() ? core::BACKUP_FILE() : fs::path(path_answer);
  std::error_code ec;
  if (!fs::exists(source, ec)) {
    print("[ERROR] 文件不存在: " + source.string(), Colour::kRed);
    return;
  }
  Json backup;
  try {
    const std::string text = core::detail::read_file_bytes(source);
    try {
      // A number too large for a double stays its text: the settings' fitting names it.
      backup = utils::parse_json_huge_numbers_as_text(text);
    } catch (const std::exception& e) {
      print(std::string("[ERROR] JSON解析失败: ") + utils::failure_words(e), Colour::kRed);
      return;
    }
    if (!backup.is_object()) throw std::runtime_error("备份文件不是 JSON 对象");
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 读取文件失败: ") + utils::failure_words(e), Colour::kRed);
    return;
  }

  auto header = [&](const char* member) {
    auto it = backup.find(member);
    if (it == backup.end() || it->is_null()) return std::string("?");
    return it->is_string() ? it->get<std::string>() : utils::dump_json(*it, -1);
  };
  print("导出文件信息: 版本 " + header("version") + ", 导出时间 " + header("exported_at"));
  // Not only the settings: what else the file replaces is said before the question.
  print("将用备份中的版本覆盖：" + restored_parts(backup));
  if (utils::ascii_lower(ask("确认导入？以上数据将被覆盖！输入 YES 继续: ")) != "yes") {
    print("已取消");
    return;
  }

  // A restore: no role may write these files meanwhile or start on a half-restored folder.
  const utils::ScopedBotLock lock(utils::LockHolder::kRestore);
  if (!lock.held()) {
    print("[ERROR] " + lock.refusal("导入配置") + "。当前数据未作改动。", Colour::kRed);
    return;
  }

  // Every section is checked, and every file written beside its place, before the first is
  // replaced: a bad section anywhere keeps every file as it is. The journal puts every file back
  // at the next start when the console is killed part-way.
  utils::StagedFiles files(core::DATA_DIR() / utils::REPLACEMENT_JOURNAL_NAME, {core::USER_DATA_DIR()});
  std::optional<Json> settings;
  bool index = false;
  std::vector<core::FittedSetting> fitted;
  std::vector<std::string> restored_names;
  int refused = 0;
  for (const Section& s : backup_sections()) {
    auto it = backup.find(s.member);
    if (!restored(s) || it == backup.end() || it->is_null()) continue;
    if (const auto problem = section_problem(s, *it)) {
      print(std::string("  ✗ 跳过 ") + s.member + ": " + *problem, Colour::kRed);
      ++refused;
      continue;
    }
    Json value = *it;
    if (s.shared == Shared::kMasked) value = utils::strip_hidden_placeholders(value, current_file_json(s.file()));
    try {
      if (std::string_view(s.member) == "config") {
        gate_guarded_settings(value);
        // The check every front end's save passes, on the document the import would store.
        const core::ConfigSave check = core::check_config_update(replaced_by(value, fitted));
        if (!check.ok()) throw std::runtime_error(check.message);
        settings = std::move(value);
        files.expect("settings", core::CONFIG_FILE());
      } else if (is_index(s)) {
        // A file of the replacement like the others, so that a kill leaves the index of the same
        // side as the notes' metadata; the engine takes it in once it is in place.
        files.stage_bytes("index", corvane_bot::restored_index_file(), utils::dump_json(value, -1));
        index = true;
      } else {
        // The JSON sections are stores: each is replaced under its store lock.
        files.stage_bytes("stores", s.file(), section_text(s, value),
                          s.kind == Kind::kText ? utils::StagedFiles::Lock::kNone : utils::StagedFiles::Lock::kStore);
      }
      restored_names.push_back(s.file().filename().string());
    } catch (const std::exception& e) {
      print("  ✗ " + restore_failure(s, utils::failure_words(e)), Colour::kRed);
      ++refused;
    }
  }
  if (refused > 0) {
    print(backup_rule(), Colour::kRed);
    print("[ERROR] 导入未执行：" + std::to_string(refused) + " 项无法恢复（见上方 ✗ 行），当前数据未作改动", Colour::kRed);
    print(backup_rule(), Colour::kRed);
    wait_to_go_on();
    return;
  }

  // The stores, then the index, then the settings; a failure puts back every file, and names what
  // of them could not be put back.
  try {
    files.commit({"stores", "index"}, import_step, [&] {
      if (!settings) return;
      import_step("settings");
      const core::ConfigSave saved = core::update_config([&](Json& stored) {
        files.set_aside(core::CONFIG_FILE());
        return replaced_by(*settings, fitted)(stored);
      });
      if (!saved.ok()) throw std::runtime_error("设置未能恢复：" + saved.message);
    });
  } catch (const std::exception& e) {
    print(backup_rule(), Colour::kRed);
    if (dynamic_cast<const utils::ReplacementIncomplete*>(&e)) {
      print(std::string("[ERROR] 导入失败：") + utils::failure_words(e) + "，请检查这些文件", Colour::kRed);
    } else {
      print(std::string("[ERROR] 导入失败，已还原导入前的全部数据：") + utils::failure_words(e), Colour::kRed);
    }
    print(backup_rule(), Colour::kRed);
    wait_to_go_on();
    return;
  }
  if (index) {
    try {
      corvane_bot::shared_kb_search()->take_restored_index();
    } catch (const std::exception& e) {
      print(std::string("[WARN] 向量索引将在下次使用知识库时载入：") + utils::failure_words(e), Colour::kYellow);
    }
  }
  for (const std::string& name : restored_names) print("  ✓ 已恢复: " + name, Colour::kGreen);
  if (!fitted.empty()) {
    print("  以下设置超出现在的允许范围，已调整后恢复：", Colour::kYellow);
    for (const core::FittedSetting& f : fitted) print("    · " + core::fitted_setting_text(f), Colour::kYellow);
  }

  reload_config();
  _reload_all_globals(config());
  print(backup_rule(), Colour::kGreen);
  print("[OK] 导入完成！成功恢复 " + std::to_string(restored_names.size()) + " 项，所有配置/登录/状态已恢复", Colour::kGreen);
  print("    建议重启程序以确保所有模块正常运行", Colour::kGreen);
  print(backup_rule(), Colour::kGreen);
  wait_to_go_on();
}

namespace detail {
void set_import_step_hook_for_tests(std::function<void(std::string_view step)> hook) {
  std::lock_guard lock(g_step_hook_mutex);
  g_step_hook = std::move(hook);
}
}  // namespace detail

}  // namespace mirawen::cli
