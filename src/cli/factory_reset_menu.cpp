#include "cli/factory_reset_menu.hpp"

#include "cli/console_io.hpp"
#include "cli/settings_state.hpp"
#include "core/user_data.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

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

}  // namespace

core::ResetInputs console_reset_inputs() {
  core::ResetInputs inputs;
  inputs.data_dir = core::DATA_DIR();
  inputs.user_data_dir = core::USER_DATA_DIR();
  inputs.project_dir = core::BASE_DIR();
  inputs.backup_dir = core::BACKUP_DIR();
  inputs.cipher_key_file = core::CIPHER_KEY_FILE();
  inputs.config = &config();
  return inputs;
}

void quick_factory_reset_all(const core::ResetInputs& inputs) {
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
  const std::vector<std::string> selection = selection_of(answer);
  core::ResetPreview preview;
  try {
    preview = core::preview_reset_targets(inputs, selection);
  } catch (const std::invalid_argument& e) {
    print(std::string("[ERROR] ") + e.what(), Colour::kRed);
    return;
  }

  print();
  print("将删除以下内容：");
  for (const auto& group : preview.groups) {
    if (!group.selected) continue;
    print("  - " + group.label + ": " + std::to_string(group.files) + " 个文件，" + std::to_string(group.bytes) + " 字节");
    for (const auto& path : group.paths) print("      " + path);
  }
  // The backups hold memory, comments and notes too: the user is told they stay, and where.
  for (const auto& group : preview.groups) {
    if (group.id != "backup_files" || group.selected || group.paths.empty()) continue;
    print("以下备份不会删除（其中可能含有记忆、评论和笔记；输入 ALL 才一并清除）：");
    for (const auto& path : group.paths) print("      " + path);
  }

  // RESET typed at the group question is the confirmation itself; only its exact spelling goes on.
  const std::string confirmation =
      is_word_in_any_case(answer, "RESET") ? answer : ask("不可恢复。输入 RESET 确认，其它输入取消：", Colour::kRed);
  if (confirmation != "RESET") {
    print("已取消恢复出厂设置。", Colour::kYellow);
    return;
  }

  core::ResetOutcome outcome = core::erase_all_user_data(inputs, selection);
  Json& doc = config();
  doc = DEFAULT_CONFIG();
  if (!replace_config(doc)) outcome.failures.emplace_back("默认配置写入失败");
  _reload_all_globals(doc);

  print();
  print("[OK] 已清除 " + std::to_string(outcome.deleted.size()) + " 项私有数据与生成产物。", Colour::kGreen);
  print("下次使用需重新配置 AI、B站登录和网页端账号。", Colour::kGreen);
  if (!outcome.failures.empty()) print("[WARN] 未能清除：" + utils::join(outcome.failures, " ; "), Colour::kYellow);
}

}  // namespace mirawen::cli
