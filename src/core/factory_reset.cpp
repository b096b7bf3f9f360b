#include "core/factory_reset.hpp"

#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

namespace mirawen::core {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// `inner` lies strictly below `outer` (both resolved).
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

class TargetRule {
 public:
  explicit TargetRule(const ResetInputs& inputs) {
    for (const fs::path& p : {inputs.project_dir, inputs.user_data_dir, utils::expand_user("~")}) {
      auto r = resolve(p);
      if (!r) continue;
      protected_.push_back(*r);
    }
    if (auto r = resolve(inputs.project_dir)) program_ = *r;
    if (auto r = resolve(inputs.user_data_dir); r && r->has_relative_path()) user_data_ = *r;
    // A home folder of "/" allows nothing.
    if (auto r = resolve(utils::expand_user("~")); r && r->has_relative_path()) home_ = *r;
  }

  // Never a root, never one of the protected folders, never a folder holding one of them (deleting
  // it would take the protected folder along).
  bool safe(const fs::path& p) const {
    auto r = resolve(p);
    if (!r || !r->has_relative_path()) return false;
    return std::none_of(protected_.begin(), protected_.end(),
                        [&](const fs::path& q) { return *r == q || strictly_inside(q, *r); });
  }

  // A configured value may come from an imported file: it is only trusted inside the user's own
  // folders, and never beside the program, whose folder may be a source tree or an install that
  // holds more than this program.
  bool safe_configured(const fs::path& p) const {
    if (!safe(p)) return false;
    auto r = resolve(p);
    const bool in_user_data = !user_data_.empty() && strictly_inside(*r, user_data_);
    if (!program_.empty() && strictly_inside(*r, program_) && !in_user_data) return false;
    return in_user_data || (!home_.empty() && strictly_inside(*r, home_));
  }

 private:
  std::vector<fs::path> protected_;
  fs::path program_, user_data_, home_;
};

// "MindMaps/" and "./MindMaps" name the folder "MindMaps": without the empty and "." parts the
// de-duplication also matches folders that do not exist yet. ".." stays: what it names depends on
// links, which the resolution follows.
fs::path without_empty_parts(const fs::path& p) {
  fs::path out;
  for (const fs::path& part : p) {
    if (!part.empty() && part != ".") out /= part;
  }
  return out;
}

// A configured folder: text that is not blank, "~" expanded, relative to the program folder.
std::optional<fs::path> configured_folder(const Json& config, std::string_view section, std::string_view key,
                                          const fs::path& project_dir) {
  const Json* value = nullptr;
  if (section.empty()) {
    auto it = config.find(key);
    if (it != config.end()) value = &*it;
  } else if (auto s = config.find(section); s != config.end() && s->is_object()) {
    auto it = s->find(key);
    if (it != s->end()) value = &*it;
  }
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = utils::strip(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  fs::path p = utils::expand_user(text);
  return without_empty_parts(p.is_absolute() ? p : project_dir / p);
}

std::vector<fs::path> dedupe(const std::vector<fs::path>& paths, const TargetRule& rule) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const fs::path& p : paths) {
    std::error_code ec;
    fs::path key = resolve(p).value_or(fs::absolute(p, ec));
    if (!seen.insert(key).second) continue;
    if (rule.safe(p)) out.push_back(p);
  }
  return out;
}

struct Usage {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

Usage usage_of(const fs::path& target) {
  Usage u;
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return u;
  if (!fs::is_directory(st)) {
    auto size = fs::file_size(target, ec);
    if (!ec) {
      u.files = 1;
      u.bytes = static_cast<std::int64_t>(size);
    }
    return u;
  }
  fs::recursive_directory_iterator it(target, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_symlink(fec) || fec || !it->is_regular_file(fec) || fec) continue;
    auto size = it->file_size(fec);
    if (fec) continue;
    ++u.files;
    u.bytes += static_cast<std::int64_t>(size);
  }
  return u;
}

std::vector<std::string> checked_selection(const std::vector<std::string>& selected) {
  std::set<std::string> unknown;
  for (const auto& id : selected) {
    if (std::none_of(RESET_GROUPS.begin(), RESET_GROUPS.end(), [&](const ResetGroup& g) { return g.id == id; })) {
      unknown.insert(id);
    }
  }
  if (!unknown.empty()) {
    throw std::invalid_argument("Unknown reset groups: " +
                                utils::join(std::vector<std::string>(unknown.begin(), unknown.end()), ", "));
  }
  std::vector<std::string> ids;
  for (const ResetGroup& g : RESET_GROUPS) {
    bool chosen = selected.empty()
                      ? std::find(DEFAULT_RESET_GROUP_IDS.begin(), DEFAULT_RESET_GROUP_IDS.end(), g.id) !=
                            DEFAULT_RESET_GROUP_IDS.end()
                      : std::find(selected.begin(), selected.end(), g.id) != selected.end();
    if (chosen) ids.emplace_back(g.id);
  }
  return ids;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::map<std::string, std::vector<fs::path>> collect_reset_target_groups(const ResetInputs& inputs) {
  static const Json kEmpty = Json::object();
  const Json& config = inputs.config && inputs.config->is_object() ? *inputs.config : kEmpty;
  const fs::path& P = inputs.project_dir;
  const fs::path& U = inputs.user_data_dir;
  TargetRule rule(inputs);

  // Only the user's data: nothing beside the program is a fixed target.
  std::vector<fs::path> credentials = {inputs.data_dir, inputs.cipher_key_file};
  for (const char* name : {"bot_memory.json", "bot_journal.md", "knowledge_metadata.json", "learning_log.md",
                           ".cipher_key", ".legacy_migration_v1_done", ".project_layout_v2_done"}) {
    credentials.push_back(U / name);
  }
  for (const char* name : {"Data", "qr_codes", "账号恢复"}) credentials.push_back(U / name);

  auto add_configured = [&](std::vector<fs::path>& list, std::string_view section, std::string_view key) {
    if (auto p = configured_folder(config, section, key, P); p && rule.safe_configured(*p)) list.push_back(*p);
  };

  std::vector<fs::path> knowledge;
  for (const char* name : {"KnowledgeBase", "highlights", "html_exports", "MindMaps", "Word"}) {
    knowledge.push_back(U / name);
  }
  add_configured(knowledge, "", "knowledge_base_dir");
  add_configured(knowledge, "knowledge", "base_dir");
  add_configured(knowledge, "document_export", "output_dir");
  add_configured(knowledge, "document_export", "folder_name");
  add_configured(knowledge, "mindmap", "output_dir");
  add_configured(knowledge, "dry_goods", "folder_name");

  std::vector<fs::path> models;
  add_configured(models, "asr", "funasr_model_dir");

  return {
      {"credentials_runtime", dedupe(credentials, rule)},
      {"knowledge_generated", dedupe(knowledge, rule)},
      {"local_models", dedupe(models, rule)},
      {"project_docs", {}},
      {"backup_files", dedupe({inputs.backup_dir}, rule)},
  };
}

ResetPreview preview_reset_targets(const ResetInputs& inputs, const std::vector<std::string>& selected) {
  ResetPreview preview;
  preview.selected_groups = checked_selection(selected);
  auto targets = collect_reset_target_groups(inputs);
  for (const ResetGroup& g : RESET_GROUPS) {
    ResetGroupPreview entry{std::string(g.id), std::string(g.label), std::string(g.description),
                            contains(preview.selected_groups, g.id), {}, 0, 0};
    for (const fs::path& p : targets[entry.id]) {
      entry.paths.push_back(p.string());
      Usage u = usage_of(p);
      entry.files += u.files;
      entry.bytes += u.bytes;
    }
    preview.groups.push_back(std::move(entry));
  }
  return preview;
}

ResetOutcome erase_all_user_data(const ResetInputs& inputs, const std::vector<std::string>& selected) {
  ResetOutcome outcome;
  std::vector<std::string> ids = checked_selection(selected);
  auto targets = collect_reset_target_groups(inputs);
  for (const std::string& id : ids) {
    for (const fs::path& p : targets[id]) {
      std::error_code ec;
      auto st = fs::symlink_status(p, ec);
      if (ec || !fs::exists(st)) continue;
      // A link is removed itself; its target may lie anywhere.
      if (fs::is_directory(st)) {
        fs::remove_all(p, ec);
      } else {
        fs::remove(p, ec);
      }
      if (ec) {
        outcome.failures.push_back(p.string() + ": " + ec.message());
      } else {
        outcome.deleted.push_back(p.string());
      }
    }
  }
  if (contains(ids, "credentials_runtime")) {
    std::error_code ec;
    fs::create_directories(inputs.data_dir, ec);
    if (!ec) fs::permissions(inputs.data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  outcome.selected_groups = ids;
  std::sort(outcome.selected_groups.begin(), outcome.selected_groups.end());
  return outcome;
}

}  // namespace mirawen::core
