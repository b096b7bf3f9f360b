/*
 * Keeps proposed account actions as rows of a JSON file and logs what becomes of them. A proposal
 * starts as a pending row, a decision changes its status, and the outcome of the action, which is
 * carried out elsewhere, is merged in later. Row changes go through change_rows, which runs the
 * caller's function inside one store update and throws when that update fails. Audit lines follow
 * only after the row is saved, so the log may lack a line but does not report an unsaved change.
 * The settings functions tell whether an action needs approval.
 */
#include "services/like_review.hpp"

#include "core/config.hpp"
#include "core/json_util.hpp"
#include "utils/desktop_notifications.hpp"
#include "utils/display.hpp"
#include "utils/file_lock.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"
#include "utils/write_guard.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace mirawen::services {
namespace fs = std::filesystem;
namespace {

// The pointer leads into the constant table, so it stays valid for the whole run; null marks an
// unknown type.
const ReviewActionType* find_type(std::string_view type) {
  for (const auto& t : ACTION_TYPES) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

std::string now_text() { return utils::now_iso(utils::IsoPrecision::kSeconds); }

// False and 0 count as content, so such values still reach the audit line.
bool is_empty_detail(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// A value that is not a string comes back as its JSON text, so an id stored as the number 42 reads
// "42"; null and a missing key give an empty text.
std::string review_text_member(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  const Json& v = obj[key];
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "" : v.dump();
}

// A JSON file of the Data folder, or null when it is missing or cannot be read or parsed (these
// side files belong to other modules: they are only read here, never quarantined).
Json read_side_file(const fs::path& path) {
  try {
    return Json::parse(core::detail::read_file_bytes(path));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string account_uid(const fs::path& data_dir) {
  Json cookies = read_side_file(data_dir / "bilibili_cookies.json");
  return std::string(utils::strip(review_text_member(cookies, "DedeUserID")));
}

void notify_proposal(const fs::path& data_dir, const Json& row) {
  Json config = read_side_file(data_dir / "config.json");
  if (!config.is_object()) return;
  const Json* section = config.contains("approval_review") ? &config["approval_review"] : nullptr;
  // Only a stored false silences the notice. A missing section or key leaves it on, whereas an
  // unreadable config.json has already ended the function without one.
  if (section && section->is_object() && section->contains("desktop_notification") &&
      (*section)["desktop_notification"] == false)
    return;
  utils::enqueue(data_dir, "Mirawen approval needed",
                 row["action_label"].get<std::string>() + ": " + row["title"].get<std::string>());
}

// Whether the kit has set a copy of `file` aside as unreadable ("<name>.corrupt-<time>").
bool set_aside_copy_exists(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".corrupt-";
  std::error_code ec;
  // A directory that cannot be read ends the scan through ec and counts as holding no copy.
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// The older inbox's rows as rows of this inbox; empty when it is missing or unreadable.
Json migrated_legacy_rows(const fs::path& legacy) {
  Json rows = Json::array();
  Json old = read_side_file(legacy);
  if (!old.is_array()) return rows;
  for (const auto& item : old) {
    if (!item.is_object()) continue;
    // The old row is copied whole and only absent members are filled in, so its id, status and
    // times survive the move. A row with just a bvid and a reason gains the type video_like, a
    // payload holding that bvid, and the reason as its summary.
    Json row = item;
    if (!row.contains("action_type")) row["action_type"] = "video_like";
    if (!row.contains("payload")) row["payload"] = {{"bvid", review_text_member(item, "bvid")}};
    if (!row.contains("summary")) row["summary"] = review_text_member(item, "reason");
    if (!row.contains("scope")) row["scope"] = "platform";
    rows.push_back(std::move(row));
  }
  return rows;
}

// A row that waits for the user: a proposal, or an approved text that did not go out.
bool awaits_decision(const Json& row) {
  // An unsent text counts too, so the user can decide on it again; any other status makes decide
  // pass the row by.
  const Json status = row.value("status", Json());
  return status == "pending" || status == "not_sent";
}

// The lines of the audit log that hold something.
std::vector<std::string> audit_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : utils::split(text, "\n")) {
    if (!utils::strip(line).empty()) out.push_back(line);
  }
  return out;
}

// write may take only part of the text: if 60 of 100 bytes go out, the loop goes on with the
// remaining 40. An interrupted call is repeated, and any other error or a zero result gives false,
// possibly with part of the text already in the file.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// ---- settings -----------------------------------------------------------------------------------

Json default_review_settings() {
  Json types = Json::object();
  for (const auto& t : ACTION_TYPES) types[std::string(t.type)] = t.default_on;
  return {{"enabled", true}, {"desktop_notification", true}, {"action_types", std::move(types)}};
}

Json review_settings(const Json& config) {
  Json settings = default_review_settings();
  if (!config.is_object() || !config.contains("approval_review") || !config["approval_review"].is_object()) return settings;
  const Json& stored = config["approval_review"];
  for (const char* key : {"enabled", "desktop_notification"}) {
    // Anything but a literal false, even null or 0, leaves the switch on, so a damaged value does
    // not turn review off.
    if (stored.contains(key)) settings[key] = !(stored[key] == false);
  }
  if (stored.contains("action_types") && stored["action_types"].is_object()) {
    // Walking the table instead of the stored map drops unknown types and keeps the default of
    // each type the configuration leaves out.
    for (const auto& t : ACTION_TYPES) {
      std::string key(t.type);
      if (stored["action_types"].contains(key)) settings["action_types"][key] = core::detail::truthy(stored["action_types"][key]);
    }
  }
  return settings;
}

bool requires_review(const Json& config, std::string_view action_type) {
  // This test also guards the lookup below, which relies on the settings holding an entry for each
  // type of the table.
  if (!find_type(action_type)) return false;
  Json settings = review_settings(config);
  return settings["enabled"].get<bool>() && settings["action_types"][std::string(action_type)].get<bool>();
}

bool requires_review_now(std::string_view action_type) {
  if (std::optional<Json> stored = core::load_config_if_readable()) return requires_review(*stored, action_type);
  return find_type(action_type) != nullptr;
}

// ---- the inbox ----------------------------------------------------------------------------------

ActionReviewInbox::ActionReviewInbox(fs::path data_dir)
    : data_dir_(std::move(data_dir)), doc_(utils::SharedDocument::open(data_dir_ / REVIEW_INBOX_FILE)) {}

// The function gets an array in every case and returns whether it changed it. It runs inside the
// store update, so results it captures may be used only once this call has returned without
// throwing.
void ActionReviewInbox::change_rows(const std::function<bool(Json& rows)>& fn) {
  bool ok = doc_->update([&](Json& doc) {
    bool migrated = false;
    if (!doc.is_array()) {
      // An inbox that never existed starts from the older like inbox when there is one; one that
      // was set aside as unreadable keeps its rows in the copy, and the old rows, decided long
      // ago, must not come back as pending.
      if (doc.is_null() && !fs::exists(doc_->path()) && !set_aside_copy_exists(doc_->path()) &&
          fs::exists(data_dir_ / LEGACY_LIKE_INBOX_FILE)) {
        doc = migrated_legacy_rows(data_dir_ / LEGACY_LIKE_INBOX_FILE);
        migrated = true;
      } else {
        doc = Json::array();
      }
    }
    bool changed = fn(doc);
    // A migration must be saved even when the function changed nothing; list relies on this.
    return migrated || changed;
  });
  if (!ok) throw std::runtime_error("无法写入审核收件箱: " + doc_->path().string());
}

std::optional<Json> ActionReviewInbox::propose(std::string_view action_type, std::string_view title,
                                               std::string_view summary) {
  // With an empty payload the derived key depends on the type alone, so a second call for that
  // type returns nothing while the first row is pending, whatever its title.
  return propose(action_type, title, summary, Json::object(), Json::object());
}

std::optional<Json> ActionReviewInbox::propose(std::string_view action_type, std::string_view title,
                                               std::string_view summary, const Json& payload, const Json& metadata,
                                               std::string_view dedupe_key) {
  const ReviewActionType* type = find_type(action_type);
  if (!type) throw std::invalid_argument("未知审核行为: " + std::string(action_type));
  Json body = payload.is_null() ? Json::object() : payload;
  Json meta = metadata.is_null() ? Json::object() : metadata;
  // Sorted members make the key independent of the order in which the payload was built: {a, b}
  // and {b, a} give the same text.
  std::string key = dedupe_key.empty() ? std::string(action_type) + ":" + utils::dump_spaced_json(body, true)
                                       : std::string(dedupe_key);

  std::optional<Json> made;
  change_rows([&](Json& rows) {
    // The search shares one store update with the insertion, so no other writer using the store
    // can add the same key in between. Only a pending row blocks; once it is decided, the same
    // action may be proposed again.
    for (const auto& row : rows) {
      if (row.is_object() && row.value("dedupe_key", Json()) == key && row.value("status", Json()) == "pending") return false;
    }
    std::string shown_title = title.empty() ? std::string(type->label) : std::string(title);
    Json row = {
        {"id", utils::uuid4_hex()},
        {"action_type", type->type},
        {"action_label", type->label},
        {"scope", type->scope},
        {"title", utils::cp_cut(utils::fix_utf8(shown_title), 180)},
        {"summary", utils::cp_cut(utils::fix_utf8(summary), 500)},
        {"payload", body},
        {"metadata", meta},
        {"account_uid", account_uid(data_dir_)},
        {"dedupe_key", key},
        {"status", "pending"},
        {"created_at", now_text()},
    };
    rows.push_back(row);
    made = std::move(row);
    return true;
  });
  // A failed save has thrown by now, so the user is not called to a row that does not exist.
  if (made) notify_proposal(data_dir_, *made);
  return made;
}

std::vector<Json> ActionReviewInbox::list(std::optional<std::string> status, std::optional<std::string> action_type) {
  Json rows = doc_->read();
  if (!rows.is_array() && !fs::exists(doc_->path()) && fs::exists(data_dir_ / LEGACY_LIKE_INBOX_FILE)) {
    // The function changes nothing and is passed only to trigger the migration, after which the
    // rows are read again. Without this, old proposals would stay invisible until the first write.
    change_rows([](Json&) { return false; });
    rows = doc_->read();
  }
  std::vector<Json> out;
  if (!rows.is_array()) return out;
  // New rows are appended at the end, so walking backwards gives the newest first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!it->is_object()) continue;
    if (status && it->value("status", Json()) != *status) continue;
    if (action_type && it->value("action_type", Json()) != *action_type) continue;
    out.push_back(*it);
  }
  return out;
}

std::optional<Json> ActionReviewInbox::decide(std::string_view id, std::string_view status) {
  std::optional<Json> decided;
  change_rows([&](Json& rows) {
    for (auto& row : rows) {
      // The status is checked inside the update, so of two decisions on one pending row, say
      // "approved" from two browser tabs, the second finds it no longer waiting and gets nothing.
      if (!row.is_object() || row.value("id", Json()) != id || !awaits_decision(row)) continue;
      row["status"] = status;
      row["decided_at"] = now_text();
      decided = row;
      return true;
    }
    return false;
  });
  if (decided) append_audit(std::string(status), *decided, {{"decision_at", (*decided)["decided_at"]}});
  return decided;
}

std::optional<Json> ActionReviewInbox::update(std::string_view id, const Json& fields) {
  std::optional<Json> updated;
  change_rows([&](Json& rows) {
    for (auto& row : rows) {
      if (!row.is_object() || row.value("id", Json()) != id) continue;
      if (fields.is_object()) {
        // Members are replaced one by one: those not named in the fields stay, nested objects are
        // overwritten whole, and a null is stored instead of removing the member.
        for (auto it = fields.begin(); it != fields.end(); ++it) row[it.key()] = it.value();
      }
      updated = row;
      return true;
    }
    return false;
  });
  if (updated) {
    // The status comes from the merged row, not from the fields, so a later update of a row
    // already "executed" writes another audit line.
    Json status = updated->value("status", Json());
    if (status == "executed" || status == "failed" || status == "unknown" || status == "not_sent") {
      append_audit(status.get<std::string>(), *updated,
                   {{"execution", updated->value("execution", Json())}, {"error", updated->value("error", Json())}});
    }
  }
  return updated;
}

// Both ids serve only the audit lines; rows are picked by the status "pending" alone, without
// comparing their account_uid.
std::size_t ActionReviewInbox::cancel_pending_for_account_switch(std::string_view previous_uid,
                                                                 std::string_view next_uid) {
  std::vector<Json> cancelled;
  change_rows([&](Json& rows) {
    for (auto& row : rows) {
      if (!row.is_object() || row.value("status", Json()) != "pending") continue;
      row["status"] = "cancelled_account_switch";
      row["cancelled_at"] = now_text();
      row["cancelled_reason"] = ACCOUNT_SWITCH_REASON;
      cancelled.push_back(row);
    }
    // With nothing cancelled the update reports no change.
    return !cancelled.empty();
  });
  for (const auto& row : cancelled) {
    append_audit("cancelled_account_switch", row,
                 {{"previous_uid", std::string(previous_uid)}, {"next_uid", std::string(next_uid)}});
  }
  return cancelled.size();
}

void ActionReviewInbox::append_audit(const std::string& event, const Json& row, const Json& details) {
  Json entry = {
      {"time", now_text()},
      {"event", event},
      {"item_id", row.value("id", Json())},
      {"action_type", row.value("action_type", Json())},
      {"action_label", row.value("action_label", Json())},
      {"title", utils::cp_cut(review_text_member(row, "title"), 180)},
      {"status", row.value("status", Json())},
  };
  for (auto it = details.begin(); it != details.end(); ++it) {
    // Empty details are left out: a successful execution with a null error gets no "error" member
    // at all.
    if (!is_empty_detail(it.value())) entry[it.key()] = it.value();
  }
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  const fs::path path = data_dir_ / REVIEW_AUDIT_FILE;
  // This must be asked before the lock is taken, because O_CREAT creates the file and it would
  // then always seem to have existed.
  const bool existed = fs::exists(path, ec);
  // One append of the whole line under the log's own lock, so lines of other processes never
  // interleave with it.
  const utils::FileLock lock(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  struct stat before {};
  // The size before the write is the point to return to: if a log of 500 bytes grows to 560 by
  // half a line, it is cut back to 500.
  const bool measured = lock.held() && ::fstat(lock.fd(), &before) == 0;
  if (!lock.held() || !write_all(lock.fd(), entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")) {
    // The error code is saved before the clean-up calls below can overwrite errno.
    const int err = lock.held() ? errno : lock.error();
    // Under the lock nothing else was appended: no half line stays, and no empty file where there
    // was none.
    if (measured && !existed && before.st_size == 0) {
      ::unlink(path.c_str());
    } else if (measured) {
      (void)::ftruncate(lock.fd(), before.st_size);  // nothing better is left to do when this fails too
    }
    utils::note_write_failure(path, err);
    // The row itself is saved; a lost audit line must not turn the decision into a failure.
    utils::log("无法写入审核日志: " + path.string(), "WARN");
  }
}

std::vector<Json> ActionReviewInbox::audit(int limit) {
  std::string text;
  try {
    text = core::detail::read_file_bytes(data_dir_ / REVIEW_AUDIT_FILE);
  } catch (const std::exception&) {
    return {};
  }
  auto lines = audit_lines(text);
  std::size_t keep = static_cast<std::size_t>(std::clamp(limit, 1, 1000));
  std::size_t first = lines.size() > keep ? lines.size() - keep : 0;
  std::vector<Json> out;
  // The comparison happens before the decrement, so the unsigned index cannot wrap below zero.
  // Lines that do not parse are skipped but still count toward the limit.
  for (std::size_t i = lines.size(); i-- > first;) {
    try {
      Json entry = Json::parse(lines[i]);
      if (entry.is_object()) out.push_back(std::move(entry));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::size_t ActionReviewInbox::clear_audit() {
  fs::path path = data_dir_ / REVIEW_AUDIT_FILE;
  if (!fs::exists(path)) return 0;
  // It is the same lock that append_audit takes, so no line can arrive between the reading and the
  // truncation and vanish uncounted. Without O_CREAT a missing log is not created.
  const utils::FileLock lock(path, O_RDWR);
  if (!lock.held()) return 0;
  std::string text;
  try {
    text = core::detail::read_file_bytes(path);
  } catch (const std::exception&) {
    return 0;
  }
  // The file is emptied in place, not deleted, so a writer waiting for the lock still appends to
  // the live log. The text was read beforehand because the count comes from it.
  if (::ftruncate(lock.fd(), 0) != 0) return 0;
  return audit_lines(text).size();
}

// ---- the older facade ---------------------------------------------------------------------------

std::optional<Json> LikeReviewInbox::propose(std::string_view bvid, std::string_view title, std::string_view up_name,
                                             double score, std::string_view reason, std::string_view url) {
  // The key holds only the video, so a second proposal for BV1 with another score or reason
  // returns nothing while the first is pending. Name, score and link go into the metadata and
  // leave the payload with the bvid alone.
  return ActionReviewInbox::propose("video_like", title, reason, {{"bvid", std::string(bvid)}},
                                    {{"up_name", std::string(up_name)}, {"score", score}, {"url", std::string(url)}},
                                    "video_like:" + std::string(bvid));
}

}  // namespace mirawen::services
