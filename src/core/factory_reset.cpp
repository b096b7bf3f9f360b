#include "core/factory_reset.hpp"

#include "core/user_data.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// A file or folder whatever path reaches it: a bind mount shows one folder under a second path
// that no link resolution reveals.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> id_of(const fs::path& p, bool follow = true) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool holds_id(const std::vector<FileId>& ids, const FileId& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// A real path with its identity and the identities of the folders above it, so that "the same
// folder" and "inside it" hold under any spelling. A link is itself, not what it leads to.
struct Place {
  fs::path path;
  std::optional<FileId> id;     // nothing while it does not exist
  std::vector<FileId> holders;  // the existing folders above it, nearest first
};

Place place_of(const fs::path& real) {
  Place place{real, id_of(real, /*follow=*/false), {}};
  for (fs::path p = real.parent_path(); !p.empty(); p = p.parent_path()) {
    if (auto id = id_of(p)) place.holders.push_back(*id);
    if (p == p.parent_path()) break;
  }
  return place;
}

bool same(const Place& a, const Place& b) { return a.path == b.path || (a.id && a.id == b.id); }
bool below(const Place& inner, const Place& outer) {
  return utils::lies_within(inner.path, outer.path, true) || (outer.id && holds_id(inner.holders, *outer.id));
}
bool same_or_holds(const Place& outer, const Place& inner) { return same(outer, inner) || below(inner, outer); }

class TargetRule {
 public:
  explicit TargetRule(const ResetInputs& inputs) {
    for (const fs::path& p : {inputs.project_dir, inputs.user_data_dir, utils::expand_user("~")}) {
      if (auto r = real_path(p)) protected_.push_back(place_of(*r));
    }
    if (auto r = real_path(inputs.project_dir)) program_ = place_of(*r);
    if (auto r = real_path(inputs.user_data_dir); r && r->has_relative_path()) user_data_ = *r;
    if (auto r = real_path(inputs.backup_dir); r && r->has_relative_path()) backup_ = place_of(*r);
    // A home folder of "/" offers nothing.
    if (auto r = real_path(utils::expand_user("~")); r && r->has_relative_path()) home_ = *r;
  }

  // Never a root, never one of the protected folders, never a folder holding one of them (deleting
  // it would take the protected folder along).
  bool safe(const fs::path& real) const {
    if (!real.has_relative_path()) return false;
    const Place place = place_of(real);
    return std::none_of(protected_.begin(), protected_.end(), [&](const Place& q) { return same_or_holds(place, q); });
  }

  enum class Where { kNever, kInside, kOutside };

  // A configured value may come from an imported file: beside the program (a source tree, or an
  // install that holds more than this program), around the backups and outside the user's own
  // folders it is never trusted; outside the user-data folder only the user's own tick deletes it.
  Where place_configured(const fs::path& real) const {
    if (!safe(real)) return Where::kNever;
    const Place place = place_of(real);
    if (backup_ && (same_or_holds(place, *backup_) || below(place, *backup_))) return Where::kNever;
    const bool in_user_data = !user_data_.empty() && utils::lies_within(real, user_data_, true);
    if (program_ && below(place, *program_) && !in_user_data) return Where::kNever;
    if (in_user_data) return Where::kInside;
    return !home_.empty() && utils::lies_within(real, home_, true) ? Where::kOutside : Where::kNever;
  }

 private:
  std::vector<Place> protected_;
  std::optional<Place> program_, backup_;
  fs::path user_data_, home_;
};

void add_once(std::vector<fs::path>& list, const ResetTargets& group, const fs::path& p) {
  auto listed = [&](const std::vector<fs::path>& v) { return std::find(v.begin(), v.end(), p) != v.end(); };
  if (!listed(group.paths) && !listed(group.outside)) list.push_back(p);
}

// The device and the mount a folder lies on: a bind mount of a folder of the same disk has a mount
// of its own, another disk a device of its own.
struct Mount {
  dev_t dev = 0;
  std::uint64_t id = 0;  // 0: the kernel did not say
  bool differs_from(const Mount& o) const { return dev != o.dev || (id != 0 && o.id != 0 && id != o.id); }
};

struct Entry {
  FileId file;
  Mount mount;
  mode_t mode = 0;
  std::int64_t size = 0;
};

// `name` in the folder `dir`, not followed when it is a link; an empty name is `dir` itself.
std::optional<Entry> entry_at(int dir, const char* name) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  const dev_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return Entry{{dev, static_cast<ino_t>(sx.stx_ino)},
               {dev, (sx.stx_mask & STATX_MNT_ID) ? static_cast<std::uint64_t>(sx.stx_mnt_id) : 0},
               static_cast<mode_t>(sx.stx_mode),
               static_cast<std::int64_t>(sx.stx_size)};
}

// One walk over a target that counts what a reset would delete or deletes it, never leaving the
// device and mount of the folder that holds the target: a mount point (the target itself included)
// is left as it is and noted, and so is everything the reset keeps, by identity. The walk works on
// folder handles, so a folder swapped for a link meanwhile is not followed.
class TreeWalk {
 public:
  enum class Mode { kCount, kDelete };
  enum class Result { kGone, kPartly, kKept, kFailed };

  TreeWalk(Mode mode, const std::vector<FileId>& kept) : mode_(mode), kept_(kept) {}

  Result walk(const fs::path& target) {
    const int parent = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
      lost(errno);
      return Result::kFailed;
    }
    const auto holder = entry_at(parent, "");
    const auto root = entry_at(parent, target.filename().c_str());
    if (!holder || (root && holds_id(kept_, root->file))) {
      if (!holder) lost(errno);
      ::close(parent);
      return holder ? Result::kKept : Result::kFailed;
    }
    const std::size_t mounts_before = mounts.size();
    const bool gone = visit(parent, holder->mount, target, target.filename().c_str());
    ::close(parent);
    if (error) return Result::kFailed;
    if (gone) return Result::kGone;
    return mounts.size() > mounts_before && mounts.back() == target ? Result::kKept : Result::kPartly;
  }

  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::vector<fs::path> mounts;
  std::error_code error;  // the first failure

 private:
  // True when `name` is gone (counting: would be).
  bool visit(int parent, const Mount& holder, const fs::path& path, const char* name) {
    const auto entry = entry_at(parent, name);
    if (!entry) return lost(errno);
    if (holds_id(kept_, entry->file)) return false;
    if (!S_ISDIR(entry->mode)) {
      if (mode_ == Mode::kDelete) return remove(parent, name, 0);
      if (S_ISREG(entry->mode)) {
        ++files;
        bytes += entry->size;
      }
      return true;
    }
    if (entry->mount.differs_from(holder)) {
      mounts.push_back(path);
      return false;
    }
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return lost(errno);
    // Acted on is what was looked at: a folder put in its place meanwhile is left alone.
    if (const auto opened = entry_at(fd, ""); !opened || !(opened->file == entry->file)) {
      ::close(fd);
      return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return lost(errno);
    }
    std::vector<std::string> names;
    int read_error = 0;
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (!d) {
        read_error = errno;
        break;
      }
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    }
    bool all_gone = read_error == 0 || lost(read_error);
    for (const std::string& child : names) all_gone = visit(::dirfd(dir), entry->mount, path / child, child.c_str()) && all_gone;
    ::closedir(dir);
    if (!all_gone || mode_ == Mode::kCount) return all_gone;
    return remove(parent, name, AT_REMOVEDIR);
  }

  bool remove(int parent, const char* name, int flags) { return ::unlinkat(parent, name, flags) == 0 || lost(errno); }

  // Something that vanished meanwhile is gone; anything else is a failure (while counting: skipped).
  bool lost(int err) {
    if (err == ENOENT) return true;
    if (mode_ == Mode::kDelete && !error) error = std::error_code(err, std::generic_category());
    return false;
  }

  Mode mode_;
  const std::vector<FileId>& kept_;
};

struct Usage {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Files below `target` (itself a file: one), links not followed and not counted, and nothing of
// what the reset keeps or of another mount.
Usage usage_of(const fs::path& target, const std::vector<FileId>& kept) {
  TreeWalk walk(TreeWalk::Mode::kCount, kept);
  (void)walk.walk(target);  // a count skips what it cannot read
  return {walk.files, walk.bytes};
}

std::vector<std::string> checked_selection(const std::vector<std::string>& selected) {
  std::set<std::string> unknown;
  for (const auto& id : selected) {
    if (std::none_of(RESET_GROUPS.begin(), RESET_GROUPS.end(), [&](const ResetGroup& g) { return g.id == id; }) &&
        std::find(RETIRED_RESET_GROUP_IDS.begin(), RETIRED_RESET_GROUP_IDS.end(), id) == RETIRED_RESET_GROUP_IDS.end()) {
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

// An outside folder by every spelling, with every group and setting that names it.
struct NamedFolder {
  Place place;
  std::vector<std::string> groups;
  std::vector<std::string> settings;
};

// What a selection deletes, checked: the selected groups, their targets, the outside folders they
// offer and the ticked ones, by group.
struct Plan {
  std::vector<std::string> ids;
  std::map<std::string, ResetTargets> targets;
  std::map<std::string, std::vector<fs::path>> offered;
  std::vector<NamedFolder> named;            // every existing outside folder of every group, once
  std::map<fs::path, std::size_t> named_as;  // each spelling's entry in `named`
  std::map<std::string, std::vector<fs::path>> ticked;
  std::vector<std::string> ticked_in_order;
  std::vector<FileId> kept_always;  // the lock file and the folders no reset deletes
  std::vector<FileId> kept;         // and the backup folder unless its group is selected
};

Plan plan_of(const ResetInputs& inputs, const std::vector<std::string>& selected, const std::vector<std::string>& outside) {
  Plan plan;
  plan.ids = checked_selection(selected);
  plan.targets = collect_reset_target_groups(inputs);
  // A folder is told by all that name it, selected or not: the export folder that is the download
  // folder too is no login data, nor only an export folder.
  for (const ResetGroup& g : RESET_GROUPS) {
    const ResetTargets& targets = plan.targets[std::string(g.id)];
    for (const fs::path& p : targets.outside) {
      Place place = place_of(p);
      if (!place.id) continue;
      auto it = std::find_if(plan.named.begin(), plan.named.end(), [&](const NamedFolder& n) { return same(n.place, place); });
      if (it == plan.named.end()) it = plan.named.insert(plan.named.end(), NamedFolder{std::move(place), {}, {}});
      if (it->groups.empty() || it->groups.back() != g.id) it->groups.emplace_back(g.id);
      for (const std::string& key : targets.settings.at(p)) it->settings.push_back(key);
      plan.named_as[p] = static_cast<std::size_t>(it - plan.named.begin());
    }
  }
  // One folder is one line, under the first selected group that names it, by any spelling; one that
  // does not exist is not offered.
  std::set<std::size_t> seen;
  std::set<std::string> unknown(outside.begin(), outside.end());
  for (const std::string& id : plan.ids) {
    for (const fs::path& p : plan.targets[id].outside) {
      const auto named = plan.named_as.find(p);
      if (named == plan.named_as.end() || !seen.insert(named->second).second) continue;
      plan.offered[id].push_back(p);
      if (unknown.erase(p.string()) == 0) continue;
      plan.ticked[id].push_back(p);
      plan.ticked_in_order.push_back(p.string());
    }
  }
  if (!unknown.empty()) throw ResetScopeChanged();
  if (!inputs.lock_file.empty()) {
    if (auto r = real_entry(inputs.lock_file)) {
      if (auto id = id_of(*r, /*follow=*/false)) plan.kept_always.push_back(*id);
    }
  }
  for (const fs::path& p : {inputs.project_dir, inputs.user_data_dir, utils::expand_user("~")}) {
    if (auto id = id_of(p)) plan.kept_always.push_back(*id);
  }
  plan.kept = plan.kept_always;
  if (!contains(plan.ids, "backup_files")) {
    if (auto id = id_of(inputs.backup_dir)) plan.kept.push_back(*id);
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

// Deletes one listed target, noting the mount points left in it: nothing when it no longer exists
// or is kept whole, else why it could not be deleted (empty when it was, around what stays).
std::optional<std::string> delete_target(const fs::path& target, const std::vector<FileId>& kept,
                                         std::vector<std::string>& mounts) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return std::nullopt;
  // The place was resolved when it was listed: a link put on the way since would lead elsewhere.
  if (real_entry(target) != target) return "路径在列出之后变成了别处（中间出现了链接），未删除";
  TreeWalk walk(TreeWalk::Mode::kDelete, kept);
  const TreeWalk::Result result = walk.walk(target);
  for (const fs::path& m : walk.mounts) {
    if (std::find(mounts.begin(), mounts.end(), m.string()) == mounts.end()) mounts.push_back(m.string());
  }
  switch (result) {
    case TreeWalk::Result::kGone:
    case TreeWalk::Result::kPartly:
      return std::string();
    case TreeWalk::Result::kKept:
      return std::nullopt;
    case TreeWalk::Result::kFailed:
      break;
  }
  return utils::failure_words(walk.error);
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
      case TargetRule::Where::kInside:
        add_once(group.paths, group, *p);
        break;
      case TargetRule::Where::kOutside:
        add_once(group.outside, group, *p);
        break;
      case TargetRule::Where::kNever:
        return;
    }
    const FolderSettingKey k = *configured_folder_key(config, setting);
    group.settings[*p].push_back(k.section.empty() ? std::string(k.key) : std::string(k.section) + "." + std::string(k.key));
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
    const std::vector<FileId>& kept = entry.id == "backup_files" ? plan.kept_always : plan.kept;
    for (auto p = targets.paths.begin(); p != targets.paths.end(); ++p) {
      entry.paths.push_back(p->string());
      // A folder inside one listed before it (the video cache in the data folder) is counted there.
      if (std::any_of(targets.paths.begin(), p, [&](const fs::path& q) { return utils::lies_within(*p, q, true); })) continue;
      Usage u = usage_of(*p, kept);
      entry.files += u.files;
      entry.bytes += u.bytes;
    }
    // Offered only where the group is chosen: a tick there is what deletes it.
    if (entry.selected) {
      const auto& ticked = plan.ticked[entry.id];
      for (const fs::path& p : plan.offered[entry.id]) {
        Usage u = usage_of(p, plan.kept);
        const NamedFolder& named = plan.named[plan.named_as.at(p)];
        entry.outside.push_back({p.string(), u.files, u.bytes, std::find(ticked.begin(), ticked.end(), p) != ticked.end(),
                                 named.groups, named.settings});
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
    bool unchanged = shown->selected_groups == plan.ids && shown->selected_outside == plan.ticked_in_order;
    for (const ResetGroupPreview& g : shown->groups) {
      if (g.selected && g.paths != texts(plan.targets[g.id].paths)) unchanged = false;
    }
    if (!unchanged) throw ResetScopeChanged();
  }
  ResetOutcome outcome;
  for (const std::string& id : plan.ids) {
    std::vector<fs::path> doomed = plan.targets[id].paths;
    const auto& ticked = plan.ticked[id];
    doomed.insert(doomed.end(), ticked.begin(), ticked.end());
    for (const fs::path& p : doomed) {
      before_delete(p);
      const std::optional<std::string> error = delete_target(p, plan.kept, outcome.mounts);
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
