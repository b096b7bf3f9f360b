// Backups, restore and factory reset. Restores and resets are refused while a child of the panel
// (or another process holding the bot lock) runs: it would write the replaced or erased stores back.
// A restore and a reset hold the bot lock themselves while they write or delete, so no agent role
// starts in the middle of them, and close the panel's job gate meanwhile, so no job of the panel
// does either. A reset that deletes the panel's account asks for the current password, as every
// change of what guards the account does.

#include "core/factory_reset.hpp"
#include "core/user_data.hpp"
#include "utils/display.hpp"
#include "utils/lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/random.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "web_panel/backups.hpp"
#include "web_panel/panel_impl.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

constexpr double kResetTokenTtlSeconds = 60;
constexpr const char* kNothingToRestore = "这个备份里没有可以恢复的文件，当前数据未作改动。请换一个本程序创建的备份再试。";

// What the user reads when a restore fails: the reasons of our own reading are in the panel's words
// already, a library's known text is put in them; the text itself goes to the panel log only. A
// restore is whole or nothing, so the user is told the data stayed as it was, unless the undo itself
// failed.
std::string restore_failure(const std::exception& e) {
  if (dynamic_cast<const RestoreIncomplete*>(&e)) {
    return std::string("恢复失败：") + utils::failure_words(e) + "。请检查这些文件，详细原因已写入面板日志。";
  }
  std::string why;
  if (const auto* entry = dynamic_cast<const DamagedEntry*>(&e)) {
    why = "备份条目损坏（" + entry->entry() + "）：" + utils::failure_cause(e.what()).value_or("其中的数据无法读取");
  } else if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    why = "无法写入 " + fe->path1().string() + "，请检查磁盘空间和文件夹权限";
  } else if (const auto cause = utils::failure_cause(e.what())) {
    why = "这个备份文件无法读取，" + *cause;
  } else if (dynamic_cast<const nlohmann::json::exception*>(&e)) {
    why = "这个备份文件已损坏或不是本程序的备份，无法读取";
  } else {
    why = utils::failure_words(e);
  }
  return "恢复失败：" + why + "。当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。";
}

std::string local_time_text(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string job_running(const std::string& job, std::string_view what) {
  return "网页面板的后台任务正在运行（" + job + "），请在它完成后再" + std::string(what);
}

// Holds the agent lock for a restore or a reset (`holder`) and keeps every job of the panel from
// starting meanwhile; `refusal` is nothing when both are held, else why not.
class ExclusiveWork {
 public:
  ExclusiveWork(JobGate& gate, utils::LockHolder holder, std::string_view what,
                const std::function<std::optional<std::string>()>& lock_refused)
      : gate_(gate) {
    if (!utils::try_acquire_bot_lock(holder)) {
      refusal = lock_refused().value_or("无法获取单实例锁，请稍后再试");
      return;
    }
    locked_ = true;
    // Closed after the lock is held and refused while a job runs: a job that starts at the same
    // moment either ran first (and is named here) or is refused.
    const std::string job_refusal = utils::lock_refusal({static_cast<long long>(::getpid()), holder}, "启动新任务");
    if (std::optional<std::string> job = gate_.close(job_refusal)) {
      refusal = job_running(*job, what);
      return;
    }
    closed_ = true;
  }
  ~ExclusiveWork() {
    if (closed_) gate_.open();
    if (locked_) utils::_release_bot_lock();
  }
  ExclusiveWork(const ExclusiveWork&) = delete;
  ExclusiveWork& operator=(const ExclusiveWork&) = delete;

  std::optional<std::string> refusal;

 private:
  JobGate& gate_;
  bool locked_ = false;
  bool closed_ = false;
};

double unix_now() { return std::chrono::duration<double>(utils::now().time_since_epoch()).count(); }

std::string stamp() { return local_time_text(std::chrono::system_clock::to_time_t(utils::now()), "%Y%m%d_%H%M%S"); }

// The backup folder, created private when it is missing.
fs::path backup_folder() {
  const fs::path& dir = core::BACKUP_DIR();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

// Writes the archive in a private folder beside its place, then moves it in as a 0600 file, so
// no reader sees a partial archive or one open to others.
void publish_zip(const fs::path& target, const std::vector<std::string>& groups, const BackupPaths& paths,
                 const std::string& version, bool sanitize) {
  std::string tmpl = (target.parent_path() / ".backup-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("无法创建临时目录: " + target.parent_path().string());
  const fs::path work = tmpl;
  try {
    const fs::path partial = work / target.filename();
    write_zip_backup(partial, groups, paths, version, sanitize);
    ::chmod(partial.c_str(), 0600);
    fs::rename(partial, target);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(work, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

// The group that holds the panel's account (config.json and the recovery file): whoever deletes it
// leaves the panel to the next browser that sets it up.
bool deletes_account(const std::vector<std::string>& groups) {
  return std::find(groups.begin(), groups.end(), "credentials_runtime") != groups.end();
}

// Whether `body` confirms the pending reset as it was shown to the user, within the token's time.
bool confirms_reset(const std::optional<PendingFactoryReset>& pending, const Json& body) {
  if (!pending || body_text(body, "confirm_token") != pending->token ||
      unix_now() - pending->created_at > kResetTokenTtlSeconds) {
    return false;
  }
  std::vector<std::string> groups = pending->preview.selected_groups;
  if (auto it = body.find("selected_groups"); it != body.end() && it->is_array() && !it->empty()) groups = texts_of(*it);
  const bool same_folders = !body.contains("selected_outside") ||
                            (body["selected_outside"].is_array() &&
                             texts_of(body["selected_outside"]) == pending->preview.selected_outside);
  return groups == pending->preview.selected_groups && same_folders;
}

Json preview_json(const core::ResetPreview& preview) {
  Json groups = Json::array();
  for (const core::ResetGroupPreview& g : preview.groups) {
    Json outside = Json::array();
    for (const core::ResetOutsideFolder& f : g.outside) {
      outside.push_back({{"path", f.path}, {"files", f.files}, {"bytes", f.bytes}, {"selected", f.selected},
                         {"groups", f.groups}, {"settings", f.settings}});
    }
    // The confirmation lists only what is there to delete; `paths` stays the whole scope the
    // reset is checked against.
    Json existing = Json::array();
    for (const std::string& path : g.paths) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(path, ec))) existing.push_back(path);
    }
    groups.push_back({{"id", g.id}, {"label", g.label}, {"description", g.description}, {"selected", g.selected},
                      {"paths", g.paths}, {"existing", existing}, {"files", g.files}, {"bytes", g.bytes},
                      {"outside", outside}});
  }
  return {{"groups", groups}, {"selected_groups", preview.selected_groups}, {"selected_outside", preview.selected_outside}};
}

}  // namespace

void Panel::Impl::register_backup_routes() {
  auto paths = [this] { return BackupPaths::of_process(options.data_dir, options.user_data_dir); };

  // The message that refuses a restore or reset while a child, another lock holder or a job of this
  // panel (a batch learning, an analysis: they write notes and stores too) runs, naming it.
  auto automation_busy = [this](std::string_view what) -> std::optional<std::string> {
    std::string running;
    std::optional<std::string> job = job_gate.running();
    if (!job && timeline_backfill && timeline_backfill->snapshot().value("running", false)) job = "字幕时间轴回填";
    if (job) return job_running(*job, what);
    if (children._refresh_bot_state()) {
      running = "机器人";
    } else if (children.monitor_status().value("running", false)) {
      running = "实时监听";
    } else if (children._refresh_standby_state()) {
      running = "待机模式";
    } else if (auto owner = utils::bot_lock_owner()) {
      return utils::lock_refusal(*owner, what);
    } else {
      return std::nullopt;
    }
    return running + "正在运行，请先停止后再" + std::string(what);
  };

  auto reset_inputs = [this](const Json& config) {
    core::ResetInputs inputs;
    inputs.data_dir = options.data_dir;
    inputs.user_data_dir = options.user_data_dir;
    inputs.project_dir = options.base_dir;
    inputs.artifacts_dir = core::ARTIFACTS_DIR();
    inputs.backup_dir = core::BACKUP_DIR();
    inputs.cipher_key_file = options.user_data_dir / core::CIPHER_KEY_FILE().filename();
    inputs.lock_file = core::BOT_LOCK_FILE();
    inputs.config = &config;
    return inputs;
  };

  server.Get("/api/backup/options", [paths](const httplib::Request&, httplib::Response& res) {
    const BackupPaths p = paths();
    Json groups = Json::array();
    for (const BackupGroup& g : BACKUP_GROUPS) {
      groups.push_back({{"id", g.id},
                        {"label", g.label},
                        {"description", g.description},
                        {"default", true},
                        {"size", backup_size_text(_backup_size(g.id, p))}});
    }
    send_json(res, {{"ok", true}, {"groups", groups}});
  });

  server.Post("/api/export", [this, paths](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    try {
      const fs::path dir = backup_folder();
      std::vector<std::string> groups = selected_backup_groups(body.value("groups", Json()));
      if (groups.empty()) return send_refusal(res, 400, "请至少选择一项备份内容");
      // Only an explicit false gives an export with secrets in it.
      const bool sanitize = !(body.contains("sanitize") && body["sanitize"] == false);
      if (groups != std::vector<std::string>{"settings"}) {
        const std::string name = "mirawen_bot_backup_" + stamp() + ".zip";
        publish_zip(dir / name, groups, paths(), app_version, sanitize);
        std::vector<std::string> labels;
        for (const BackupGroup& g : BACKUP_GROUPS) {
          if (std::find(groups.begin(), groups.end(), g.id) != groups.end()) labels.emplace_back(g.label);
        }
        log.log_line("已创建备份: " + (dir / name).string() + "，包含：" + utils::join(labels, "、"));
        return send_json(res, {{"ok", true},
                               {"message", "已创建备份，保存在 " + (dir / name).string()},
                               {"path", (dir / name).string()},
                               {"groups", groups}});
      }
      const fs::path file = dir / ("mirawen_bot_export" + std::string(sanitize ? "" : "_full") + "_" + stamp() + ".json");
      utils::atomic_write_file(file, utils::dump_json(json_export(paths(), sanitize), 2), true);
      const std::string note = sanitize ? "（已脱敏，可安全分享）" : "（含敏感信息，请勿外传）";
      log.log_line("配置已导出: " + file.string() + " " + note);
      send_json(res, {{"ok", true}, {"message", "配置已导出到 " + file.string() + note}, {"path", file.string()}, {"sanitize", sanitize}});
    } catch (const std::exception& e) {
      log.log_line("创建备份失败: " + utils::failure_words(e));
      send_refusal(res, 500, "创建备份失败：无法写入备份文件夹 " + core::BACKUP_DIR().string() +
                                 "。请检查磁盘空间和文件夹权限后重试，详细原因已写入面板日志。");
    }
  });

  server.Get("/api/import", [](const httplib::Request&, httplib::Response& res) {
    try {
      struct Entry {
        fs::file_time_type mtime;
        fs::path path;
        std::uintmax_t size;
      };
      std::vector<Entry> found;
      const fs::path& dir = core::BACKUP_DIR();
      if (fs::is_directory(dir)) {
        for (const auto& e : fs::directory_iterator(dir)) {
          std::string name = e.path().filename().string();
          if (!e.is_regular_file() || !(name.ends_with(".json") || name.ends_with(".zip"))) continue;
          found.push_back({e.last_write_time(), e.path(), e.file_size()});
        }
      }
      std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
      if (found.size() > 20) found.resize(20);
      Json files = Json::array();
      for (const Entry& e : found) {
        auto wall = std::chrono::file_clock::to_sys(e.mtime);
        char size[32];
        std::snprintf(size, sizeof size, "%.1fK", static_cast<double>(e.size) / 1024.0);
        files.push_back({{"name", e.path.filename().string()},
                         {"mtime", local_time_text(std::chrono::system_clock::to_time_t(wall), "%Y-%m-%d %H:%M:%S")},
                         {"size", size},
                         {"contents", backup_contents(e.path)}});
      }
      send_json(res, {{"files", files}});
    } catch (const std::exception& e) {
      send_refusal(res, 500, utils::failure_words(e));
    }
  });

  server.Post("/api/import/apply", [this, paths, automation_busy](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    const std::string fname = body_text(body, "filename");
    if (fname.empty()) return send_refusal(res, 400, "未指定文件名");
    const fs::path& dir = core::BACKUP_DIR();
    if (!utils::is_safe_path(fname, dir)) {
      log.log_line("⛔ 拒绝路径穿越尝试: " + fname);
      return send_refusal(res, 403, "文件名包含非法路径");
    }
    const fs::path file = dir / fname;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return send_refusal(res, 404, "备份文件不存在");
    if (auto busy = automation_busy("恢复")) return send_refusal(res, 409, *busy);
    // Held from before the first write to after the last: an agent, monitor or standby started
    // meanwhile is refused by it, and so is a job of this panel, so the folder never holds a mix of
    // the backup and their writes.
    const ExclusiveWork exclusive(job_gate, utils::LockHolder::kRestore, "恢复", [&] { return automation_busy("恢复"); });
    if (exclusive.refusal) return send_refusal(res, 409, *exclusive.refusal);
    const bool zip = fname.ends_with(".zip");
    try {
      const Restored restored = zip ? _apply_zip_backup(file, paths()) : apply_json_export(read_json_export(file), paths());
      const std::string count = std::to_string(restored.files);
      if (restored.files == 0) return send_refusal(res, 400, kNothingToRestore);
      // A value the user cannot change inside the backup is restored in range and named.
      std::vector<std::string> fitted;
      for (const core::FittedSetting& f : restored.fitted) fitted.push_back(core::fitted_setting_text(f));
      const std::string adjusted = fitted.empty() ? "" : "。以下设置超出现在的允许范围，已调整后恢复：" + utils::join(fitted, "；");
      log.log_line((zip ? "zip 备份已恢复: " + fname + " (" + count + " 个文件)" : "配置已导入: " + fname + " (" + count + "个文件)") +
                   adjusted);
      send_json(res, {{"ok", true},
                      {"message", (zip ? "已恢复 " : "已导入 ") + count + " 个文件" + adjusted},
                      {"fitted", fitted}});
    } catch (const std::exception& e) {
      const bool refused = dynamic_cast<const UnsafeBackup*>(&e) != nullptr;
      log.log_line((zip ? refused ? "恢复 zip 备份被拒绝: " : "恢复 zip 备份失败: " : "导入备份失败: ") + fname + ": " + utils::failure_words(e));
      // The user's file is at fault: a refusal, not a failure of the panel.
      send_refusal(res, dynamic_cast<const BadBackup*>(&e) ? 400 : 500, restore_failure(e));
    }
  });

  server.Post("/api/factory-reset/request", [this, reset_inputs, automation_busy](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    std::vector<std::string> selected;
    if (!body.contains("selected_groups") || body["selected_groups"].is_null()) {
      for (auto id : core::DEFAULT_RESET_GROUP_IDS) selected.emplace_back(id);
    } else if (body["selected_groups"].is_array()) {
      selected = texts_of(body["selected_groups"]);
    }
    if (selected.empty()) return send_refusal(res, 400, "请至少选择一个清理范围");
    // Folders outside the user-data folder are deleted only when the user ticked them.
    const std::vector<std::string> outside =
        body.contains("selected_outside") && body["selected_outside"].is_array() ? texts_of(body["selected_outside"])
                                                                                 : std::vector<std::string>{};
    if (auto busy = automation_busy("恢复出厂设置")) return send_refusal(res, 409, *busy);
    const Json cfg = config();
    core::ResetPreview preview;
    try {
      preview = core::preview_reset_targets(reset_inputs(cfg), selected, outside);
    } catch (const std::invalid_argument& e) {
      return send_refusal(res, 400, utils::failure_words(e));
    } catch (const core::ResetScopeChanged& e) {
      return send_refusal(res, 409, utils::failure_words(e));
    }
    std::string token = utils::uuid4_hex();
    {
      std::lock_guard lock(reset_mutex);
      pending_reset = PendingFactoryReset{token, unix_now(), preview};
    }
    log.log_line("⚠ 收到恢复出厂设置请求，等待二次确认...");
    send_json(res, {{"ok", true},
                    {"token", token},
                    {"preview", preview_json(preview)},
                    {"password_required", deletes_account(preview.selected_groups)},
                    {"message", "请核对清理范围，并在60秒内输入确认令牌完成操作"}});
  });

  server.Post("/api/factory-reset", [this, reset_inputs, automation_busy](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    // Checked before the token, so a refused attempt leaves the pending request for a retry.
    if (auto busy = automation_busy("恢复出厂设置")) return send_refusal(res, 409, *busy);
    // Asked only of a confirmation that would go through, so a wrong or late token is refused as
    // before; a refused proof leaves the request for a retry. The token is unique to its request,
    // so the request taken below is the one checked here.
    bool account_goes = false;
    {
      std::lock_guard lock(reset_mutex);
      account_goes = confirms_reset(pending_reset, body) && deletes_account(pending_reset->preview.selected_groups);
    }
    if (account_goes) {
      const std::optional<CurrentProof> proof = prove_current(body, res);
      if (!proof) return;
      // A recovery code is spent when used, as at a login: a reset refused below leaves the new one
      // in the recovery file, one that succeeds deletes it with the account. The reset goes on
      // whether or not the new code could be stored, so its outcome is not needed here.
      if (proof->by_recovery_code()) (void)rotate_recovery_code(proof->username);
    }
    // Held from before the first delete to the end: no agent role starts on a half-erased folder,
    // and one that started since the check above (or a job of this panel) is refused here instead
    // of losing its folder.
    const ExclusiveWork exclusive(job_gate, utils::LockHolder::kReset, "恢复出厂设置",
                                  [&] { return automation_busy("恢复出厂设置"); });
    if (exclusive.refusal) return send_refusal(res, 409, *exclusive.refusal);
    std::optional<PendingFactoryReset> pending;
    {
      std::lock_guard lock(reset_mutex);
      pending = std::move(pending_reset);
      pending_reset.reset();
      if (!confirms_reset(pending, body)) return send_refusal(res, 403, "确认令牌无效或已过期，请重新请求令牌");
    }
    try {
      const Json cfg = config();
      const core::ResetPreview& shown = pending->preview;
      core::ResetOutcome outcome =
          core::erase_all_user_data(reset_inputs(cfg), shown.selected_groups, shown.selected_outside, &shown);
      if (deletes_account(shown.selected_groups)) {
        log.clear();
        // The account these sessions belonged to is gone: none of them may outlive it.
        sessions.remove_all_except("");
        res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
      }
      // Mount points the reset left are named in the message the page shows.
      const std::string mounts =
          outcome.mounts.empty() ? "" : "。" + std::string(core::RESET_MOUNTS_KEPT) + utils::join(outcome.mounts, "、");
      if (!outcome.failures.empty()) {
        return send_json(res, {{"ok", false}, {"message", "部分项目未能清除" + mounts}, {"failures", outcome.failures},
                               {"deleted", outcome.deleted}, {"mounts", outcome.mounts}}, 500);
      }
      send_json(res, {{"ok", true},
                      {"message", "已清除所选的私人数据和生成产物" + mounts},
                      {"deleted", outcome.deleted},
                      {"mounts", outcome.mounts},
                      {"selected_groups", outcome.selected_groups}});
    } catch (const core::ResetScopeChanged& e) {
      send_refusal(res, 409, utils::failure_words(e));
    } catch (const std::exception& e) {
      send_refusal(res, 500, utils::failure_words(e));
    }
  });
}

}  // namespace mirawen::web_panel
