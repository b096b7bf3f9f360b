#include "core/factory_reset.hpp"

#include "core/user_data.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace mirawen::core {
namespace {

namespace fs = std::filesystem;

// A fixed entry of the user-data folder by its real place, its own name kept: a link there is the
// entry, removed itself, never followed.
std::optional<fs::path> real_entry(const fs::path& p) {
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return real_path(p);
  auto parent = real_path(fs::absolute(p).parent_path());
  if (!parent) return std::nullopt;
  return *parent / name;
}

// `inner` lies strictly below `outer` (both resolved).
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

bool same_or_holds(const fs::path& outer, const fs::path& inner) { return outer == inner || strictly_inside(inner, outer); }

class TargetRule {
 public:
  explicit TargetRule(const ResetInputs& inputs) {
    for (const fs::path& p : {inputs.project_dir, inputs.user_data_dir, utils::expand_user("~")}) {
      if (auto r = real_path(p)) protected_.push_back(*r);
    }
    if (auto r = real_path(inputs.project_dir)) program_ = *r;
    if (auto r = real_path(inputs.user_data_dir); r && r->has_relative_path()) user_data_ = *r;
    if (auto r = real_path(inputs.backup_dir); r && r->has_relative_path()) backup_ = *r;
    // A home folder of "/" offers nothing.
    if (auto r = real_path(utils::expand_user("~")); r && r->has_relative_path()) home_ = *r;
  }

  // Never a root, never one of the protected folders, never a folder holding one of them (deleting
  // it would take the protected folder along).
  bool safe(const fs::path& real) const {
    if (!real.has_relative_path()) return false;
    return std::none_of(protected_.begin(), protected_.end(), [&](const fs::path& q) { return same_or_holds(real, q); });
  }

  enum class Place { kNever, kInside, kOutside };

  // A configured value may come from an imported file: beside the program (a source tree, or an
  // install that holds more than this program), around the backups and outside the user's own
  // folders it is never trusted; outside the user-data folder only the user's own tick deletes it.
  Place place_configured(const fs::path& real) const {
    if (!safe(real)) return Place::kNever;
    if (!backup_.empty() && (same_or_holds(real, backup_) || strictly_inside(real, backup_))) return Place::kNever;
    const bool in_user_data = !user_data_.empty() && strictly_inside(real, user_data_);
    if (!program_.empty() && strictly_inside(real, program_) && !in_user_data) return Place::kNever;
    if (in_user_data) return Place::kInside;
    return !home_.empty() && strictly_inside(real, home_) ? Place::kOutside : Place::kNever;
  }

 private:
  std::vector<fs::path> protected_;
  fs::path program_, user_data_, backup_, home_;
};

void add_once(std::vector<fs::path>& list, const ResetTargets& group, const fs::path& p) {
  auto listed = [&](const std::vector<fs::path>& v) { return std::find(v.begin(), v.end(), p) != v.end(); };
  if (!listed(group.paths) && !listed(group.outside)) list.push_back(p);
}

struct Usage {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Files below `target` (itself a file: one), links not followed and not counted, and nothing of
// what the reset keeps inside it.
Usage usage_of(const fs::path& target, const std::vector<fs::path>& kept) {
  Usage u;
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return u;
  if (std::find(kept.begin(), kept.end(), target) != kept.end()) return u;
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
    if (std::find(kept.begin(), kept.end(), it->path()) != kept.end()) {
      if (it->is_directory(fec)) it.disable_recursion_pending();
      continue;
    }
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

// What a selection deletes, checked: the selected groups, their targets, and the ticked outside
// folders by group.
struct Plan {
  std::vector<std::string> ids;
  std::map<std::string, ResetTargets> targets;
  std::map<std::string, std::vector<fs::path>> ticked;
  std::vector<std::string> ticked_in_order;
  std::vector<fs::path> kept;  // the lock file and the backup folder unless its group is selected
};

Plan plan_of(const ResetInputs& inputs, const std::vector<std::string>& selected, const std::vector<std::string>& outside) {
  Plan plan;
  plan.ids = checked_selection(selected);
  plan.targets = collect_reset_target_groups(inputs);
  std::set<std::string> unknown(outside.begin(), outside.end());
  for (const std::string& id : plan.ids) {
    for (const fs::path& p : plan.targets[id].outside) {
      if (unknown.erase(p.string()) == 0) continue;
      plan.ticked[id].push_back(p);
      plan.ticked_in_order.push_back(p.string());
    }
  }
  if (!unknown.empty()) {
    throw std::invalid_argument("Unknown reset folders: " +
                                utils::join(std::vector<std::string>(unknown.begin(), unknown.end()), ", "));
  }
  if (!inputs.lock_file.empty()) {
    if (auto r = real_entry(inputs.lock_file)) plan.kept.push_back(*r);
  }
  if (!contains(plan.ids, "backup_files")) {
    if (auto r = real_path(inputs.backup_dir); r && r->has_relative_path()) plan.kept.push_back(*r);
  }
  return plan;
}

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_before_delete;

void before_delete(const fs::path& target) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_before_delete;
  }
  if (hook) hook(target);
}

// Removes what `dir` holds except the kept paths and the folders on the way to them.
void remove_all_but(const fs::path& dir, const std::vector<fs::path>& kept, std::error_code& first_error) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec && !first_error) first_error = ec;
  for (const fs::path& entry : entries) {
    if (std::find(kept.begin(), kept.end(), entry) != kept.end()) continue;
    std::error_code sec;
    const auto st = fs::symlink_status(entry, sec);
    const bool on_the_way = std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return strictly_inside(k, entry); });
    std::error_code rec;
    if (on_the_way && fs::is_directory(st)) {
      remove_all_but(entry, kept, first_error);
    } else {
      fs::remove_all(entry, rec);
    }
    if (rec && !first_error) first_error = rec;
  }
}

// Deletes one listed target: nothing when it no longer exists, else why it could not be deleted
// (empty when it was).
std::optional<std::string> delete_target(const fs::path& target, const std::vector<fs::path>& kept) {
  std::error_code ec;
  const auto st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (std::find(kept.begin(), kept.end(), target) != kept.end()) return std::nullopt;
  // The place was resolved when it was listed: a link put on the way since would lead elsewhere.
  if (real_entry(target) != target) return "路径在列出之后变成了别处（中间出现了链接），未删除";
  const bool holds_kept = std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return strictly_inside(k, target); });
  if (fs::is_directory(st) && holds_kept) {
    remove_all_but(target, kept, ec);
  } else if (fs::is_directory(st)) {
    fs::remove_all(target, ec);
  } else {
    // A link is removed itself; its target may lie anywhere.
    fs::remove(target, ec);
  }
  return ec ? ec.message() : std::string();
}

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.string());
  return out;
}

}  // namespace

std::map<std::string, ResetTargets> collect_reset_target_groups(const ResetInputs& inputs) {
  static const Json kEmpty = Json::object();
  const Json& config = inputs.config && inputs.config->is_object() ? *inputs.config : kEmpty;
  const fs::path& U = inputs.user_data_dir;
  const fs::path base = inputs.artifacts_dir.empty() ? U : inputs.artifacts_dir;
  TargetRule rule(inputs);
  std::map<std::string, ResetTargets> groups;
  for (const ResetGroup& g : RESET_GROUPS) groups[std::string(g.id)];

  auto add_fixed = [&](ResetTargets& group, const fs::path& p) {
    if (auto r = real_entry(p); r && rule.safe(*r)) add_once(group.paths, group, *r);
  };
  auto add_configured = [&](ResetTargets& group, FolderSetting setting) {
    auto p = configured_folder(config, setting, base);
    if (!p) return;
    switch (rule.place_configured(*p)) {
      case TargetRule::Place::kInside:
        add_once(group.paths, group, *p);
        break;
      case TargetRule::Place::kOutside:
        add_once(group.outside, group, *p);
        break;
      case TargetRule::Place::kNever:
        break;
    }
  };

  // Only the user's data: nothing beside the program is a fixed target.
  ResetTargets& credentials = groups["credentials_runtime"];
  add_fixed(credentials, inputs.data_dir);
  add_fixed(credentials, inputs.cipher_key_file);
  for (const char* name : {"bot_memory.json", "bot_journal.md", "knowledge_metadata.json", "learning_log.md",
                           ".cipher_key", ".legacy_migration_v1_done", ".project_layout_v2_done", "Data", "qr_codes",
                           "账号恢复"}) {
    add_fixed(credentials, U / name);
  }
  add_configured(credentials, FolderSetting::kVideoDownload);

  ResetTargets& knowledge = groups["knowledge_generated"];
  for (const char* name : {"KnowledgeBase", "highlights", "html_exports", "MindMaps", "Word"}) add_fixed(knowledge, U / name);
  for (FolderSetting setting : {FolderSetting::kKnowledgeBase, FolderSetting::kDocumentExport, FolderSetting::kMindMap}) {
    add_configured(knowledge, setting);
  }
  add_configured(groups["local_models"], FolderSetting::kAsrModels);
  if (auto r = real_path(inputs.backup_dir); r && rule.safe(*r)) groups["backup_files"].paths.push_back(*r);
  return groups;
}

ResetPreview preview_reset_targets(const ResetInputs& inputs, const std::vector<std::string>& selected,
                                   const std::vector<std::string>& outside) {
  Plan plan = plan_of(inputs, selected, outside);
  ResetPreview preview;
  preview.selected_groups = plan.ids;
  preview.selected_outside = plan.ticked_in_order;
  for (const ResetGroup& g : RESET_GROUPS) {
    ResetGroupPreview entry{std::string(g.id), std::string(g.label), std::string(g.description),
                            contains(plan.ids, g.id), {}, 0, 0, {}};
    const ResetTargets& targets = plan.targets[entry.id];
    // The backups are counted where they are listed: in their own group, kept or not.
    const std::vector<fs::path> none;
    const std::vector<fs::path>& kept = entry.id == "backup_files" ? none : plan.kept;
    for (auto p = targets.paths.begin(); p != targets.paths.end(); ++p) {
      entry.paths.push_back(p->string());
      // A folder inside one listed before it (the video cache in the data folder) is counted there.
      if (std::any_of(targets.paths.begin(), p, [&](const fs::path& q) { return strictly_inside(*p, q); })) continue;
      Usage u = usage_of(*p, kept);
      entry.files += u.files;
      entry.bytes += u.bytes;
    }
    // Offered only where the group is chosen: a tick there is what deletes it.
    if (entry.selected) {
      const auto& ticked = plan.ticked[entry.id];
      for (const fs::path& p : targets.outside) {
        Usage u = usage_of(p, plan.kept);
        entry.outside.push_back({p.string(), u.files, u.bytes, std::find(ticked.begin(), ticked.end(), p) != ticked.end()});
      }
    }
    preview.groups.push_back(std::move(entry));
  }
  return preview;
}

ResetOutcome erase_all_user_data(const ResetInputs& inputs, const std::vector<std::string>& selected,
                                 const std::vector<std::string>& outside, const ResetPreview* shown) {
  Plan plan = plan_of(inputs, selected, outside);
  if (shown) {
    bool same = shown->selected_groups == plan.ids && shown->selected_outside == plan.ticked_in_order;
    for (const ResetGroupPreview& g : shown->groups) {
      if (g.selected && g.paths != texts(plan.targets[g.id].paths)) same = false;
    }
    if (!same) throw ResetScopeChanged();
  }
  ResetOutcome outcome;
  for (const std::string& id : plan.ids) {
    std::vector<fs::path> doomed = plan.targets[id].paths;
    const auto& ticked = plan.ticked[id];
    doomed.insert(doomed.end(), ticked.begin(), ticked.end());
    for (const fs::path& p : doomed) {
      before_delete(p);
      const std::optional<std::string> error = delete_target(p, plan.kept);
      if (!error) continue;
      if (error->empty()) {
        outcome.deleted.push_back(p.string());
      } else {
        outcome.failures.push_back(p.string() + ": " + *error);
      }
    }
  }
  if (contains(plan.ids, "credentials_runtime")) {
    std::error_code ec;
    if (!fs::exists(inputs.data_dir, ec)) {
      fs::create_directories(inputs.data_dir, ec);
      if (!ec) fs::permissions(inputs.data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
  }
  outcome.selected_groups = plan.ids;
  std::sort(outcome.selected_groups.begin(), outcome.selected_groups.end());
  return outcome;
}

namespace detail {
void set_before_reset_delete_for_tests(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_delete = std::move(hook);
}
}  // namespace detail

}  // namespace mirawen::core
