#include "cli/factory_reset_menu.hpp"

#include "cli/console_io.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "utils/lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace {

bool is_word_in_any_case(std::string_view answer, std::string_view word) { return utils::ascii_lower(answer) == utils::ascii_lower(word); }

// The group ids an answer selects; empty means the default selection.
std::vector<std::string> selection_of(std::string_view answer) {
  if (answer.empty() || is_word_in_any_case(answer, "RESET")) return {};
  std::vector<std::string> ids;
  if (is_word_in_any_case(answer, "ALL")) {
    for (const auto& group : core::RESET_GROUPS) ids.emplace_back(group.id);
    return ids;
  }
  for (const std::string& piece : utils::split(answer, ",")) {
    if (auto id = utils::strip(piece); !id.empty()) ids.emplace_back(id);
  }
  return ids;
}

// Why another process keeps the reset from running: the role holding the bot lock and its id.
std::optional<std::string> held_by_another() {
  if (utils::bot_lock_held()) return std::nullopt;
  auto owner = utils::bot_lock_owner();
  if (!owner) return std::nullopt;
  return utils::lock_refusal(*owner, "恢复出厂设置") + "。当前数据未作改动。";
}

// The outside folders the user ticks by their numbers; nothing when an answer names no offered one.
std::optional<std::vector<std::string>> ticked_folders(std::string_view answer, const std::vector<std::string>& offered) {
  std::vector<std::string> ticked;
  for (const std::string& piece : utils::split(answer, ",")) {
    const std::string_view number = utils::strip(piece);
    if (number.empty()) continue;
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), index);
    if (ec != std::errc() || end != number.data() + number.size() || index < 1 || index > offered.size()) return std::nullopt;
    if (std::find(ticked.begin(), ticked.end(), offered[index - 1]) == ticked.end()) ticked.push_back(offered[index - 1]);
  }
  return ticked;
}

// Who names a folder outside the data folder: every group whose settings do, and those settings,
// so that a folder that is the download and the export folder at once is told as both.
std::string named_by(const core::ResetOutsideFolder& folder) {
  std::vector<std::string> labels;
  for (const std::string& id : folder.groups) {
    for (const auto& group : core::RESET_GROUPS) {
      if (group.id == id) labels.emplace_back(group.label);
    }
  }
  return utils::join(labels, "、") + "；设置 " + utils::join(folder.settings, "、");
}

}  // namespace

core::ResetInputs console_reset_inputs() {
  core::ResetInputs inputs;
  inputs.data_dir = core::DATA_DIR();
  inputs.user_data_dir = core::USER_DATA_DIR();
  inputs.project_dir = core::BASE_DIR();
  inputs.artifacts_dir = core::ARTIFACTS_DIR();
  inputs.backup_dir = core::BACKUP_DIR();
  inputs.cipher_key_file = core::CIPHER_KEY_FILE();
  inputs.lock_file = core::BOT_LOCK_FILE();
  return inputs;
}

void quick_factory_reset_all(const core::ResetInputs& given) {
  // The folders the settings name are read from the settings file at each step, as the panel reads
  // them: the console's own copy is stale once the panel saved, and a change between the preview
  // and the erase is caught by the erase.
  core::ResetInputs inputs = given;
  Json stored;
  auto with_stored_settings = [&]() -> const core::ResetInputs& {
    stored = core::read_config_file(core::CONFIG_FILE());
    inputs.config = &stored;
    return inputs;
  };

  // A role that runs would write its files back, or lose its folder under it.
  if (auto busy = held_by_another()) {
    print("[ERROR] " + *busy, Colour::kRed);
    return;
  }
  const std::string rule(60, '=');
  print(rule, Colour::kRed);
  print("  恢复出厂设置：彻底清除全部私人数据", Colour::kRed);
  print(rule, Colour::kRed);
  print("将清除：API 配置和密钥、Cookie、二维码、网页账号/密码/恢复文件、");
  print("全部日志与审核记录、私信/评论/画像/日记/记忆、知识库，以及 HTML、");
  print("Word、PDF、PPT、思维导图等所有生成产物。已导出的备份默认保留。");
  print("程序源码、模板、依赖和启动脚本不会删除。");
  print();
  print("可选清理范围（默认保留配置备份；输入 ALL 才包含备份）：");
  for (const auto& group : core::RESET_GROUPS) {
    print("  " + std::string(group.id) + ": " + std::string(group.label) + " - " + std::string(group.description));
  }

  const std::string answer = ask("输入 ALL 或逗号分隔的范围 ID：");
  const bool reset_typed = is_word_in_any_case(answer, "RESET");
  const std::vector<std::string> selection = selection_of(answer);
  core::ResetPreview preview;
  try {
    preview = core::preview_reset_targets(with_stored_settings(), selection);
  } catch (const std::invalid_argument& e) {
    print(std::string("[ERROR] ") + utils::failure_words(e), Colour::kRed);
    return;
  }

  // Folders outside the data folder go only when the user names them; RESET typed at once names none.
  std::vector<std::string> offered;
  for (const auto& group : preview.groups) {
    for (const auto& folder : group.outside) offered.push_back(folder.path);
  }
  if (!offered.empty() && !reset_typed) {
    print();
    print("以下文件夹由设置指定，位于数据目录之外，默认不删除：", Colour::kYellow);
    std::size_t number = 0;
    for (const auto& group : preview.groups) {
      for (const auto& folder : group.outside) {
        print("  [" + std::to_string(++number) + "] " + folder.path + "（" + named_by(folder) + "；" +
              std::to_string(folder.files) + " 个文件，" + std::to_string(folder.bytes) + " 字节）");
      }
    }
    const std::string picked = ask("要一并删除的文件夹编号（逗号分隔，直接回车都不删除）：");
    const auto ticked = ticked_folders(picked, offered);
    if (!ticked) {
      print("[ERROR] 编号无效：" + picked + "。已取消恢复出厂设置，未删除任何内容。", Colour::kRed);
      return;
    }
    if (!ticked->empty()) {
      try {
        preview = core::preview_reset_targets(with_stored_settings(), selection, *ticked);
      } catch (const core::ResetScopeChanged& e) {
        print(std::string("[ERROR] ") + utils::failure_words(e), Colour::kRed);
        return;
      }
    }
  }

  print();
  print("将删除以下内容：");
  std::vector<const core::ResetOutsideFolder*> ticked;
  for (const auto& group : preview.groups) {
    if (!group.selected) continue;
    print("  - " + group.label + ": " + std::to_string(group.files) + " 个文件，" + std::to_string(group.bytes) + " 字节");
    for (const auto& path : group.paths) print("      " + path);
    for (const auto& folder : group.outside) {
      if (folder.selected) ticked.push_back(&folder);
    }
  }
  // Under no one group: each is told by every group and setting that names it.
  if (!ticked.empty()) print("  - 数据目录之外、由设置指定的文件夹:");
  for (const core::ResetOutsideFolder* folder : ticked) {
    print("      " + folder->path + "（" + named_by(*folder) + "；" + std::to_string(folder->files) + " 个文件，" +
          std::to_string(folder->bytes) + " 字节）");
  }
  // The backups hold memory, comments and notes too: the user is told they stay, and where.
  for (const auto& group : preview.groups) {
    if (group.id != "backup_files" || group.selected || group.paths.empty()) continue;
    print("以下备份不会删除（其中可能含有记忆、评论和笔记；输入 ALL 才一并清除）：");
    for (const auto& path : group.paths) print("      " + path);
  }

  // RESET typed at the group question is the confirmation itself; only its exact spelling goes on.
  const std::string confirmation = reset_typed ? answer : ask("不可恢复。输入 RESET 确认，其它输入取消：", Colour::kRed);
  if (confirmation != "RESET") {
    print("已取消恢复出厂设置。", Colour::kYellow);
    return;
  }

  // Held from before the first delete to after the default settings are written: no role starts
  // on a half-erased folder, and none erased its own folder under it.
  const utils::ScopedBotLock lock(utils::LockHolder::kReset);
  if (!lock.held()) {
    print("[ERROR] " + held_by_another().value_or("无法获取单实例锁，请稍后再试。当前数据未作改动。"), Colour::kRed);
    return;
  }

  core::ResetOutcome outcome;
  try {
    outcome = core::erase_all_user_data(with_stored_settings(), selection, preview.selected_outside, &preview);
  } catch (const core::ResetScopeChanged& e) {
    print(std::string("[ERROR] ") + utils::failure_words(e), Colour::kRed);
    return;
  }
  Json& doc = config();
  doc = DEFAULT_CONFIG();
  if (!replace_config(doc)) outcome.failures.emplace_back("默认配置写入失败");
  _reload_all_globals(doc);

  print();
  print("[OK] 已清除 " + std::to_string(outcome.deleted.size()) + " 项私有数据与生成产物。", Colour::kGreen);
  print("下次使用需重新配置 AI、B站登录和网页端账号。", Colour::kGreen);
  if (!outcome.failures.empty()) print("[WARN] 未能清除：" + utils::join(outcome.failures, " ; "), Colour::kYellow);
  if (!outcome.mounts.empty()) {
    print("[提示] " + std::string(core::RESET_MOUNTS_KEPT), Colour::kYellow);
    for (const auto& path : outcome.mounts) print("      " + path, Colour::kYellow);
  }
}

}  // namespace mirawen::cli
