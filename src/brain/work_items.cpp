#include "brain/work_items.hpp"

#include "utils/display.hpp"
#include "utils/process.hpp"
#include "utils/store_kit.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace mirawen::brain {
namespace work_items_local {

namespace fs = std::filesystem;

double now_seconds() { return std::chrono::duration<double>(utils::now().time_since_epoch()).count(); }

std::string id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

const char* state_name(ItemState state) {
  switch (state) {
    case ItemState::kNew: return "new";
    case ItemState::kClaimed: return "claimed";
    case ItemState::kSending: return "sending";
    case ItemState::kAnswered: return "answered";
    case ItemState::kHandled: return "handled";
    case ItemState::kFailed: return "failed";
    case ItemState::kGivenUp: return "given_up";
  }
  return "new";
}

ItemState state_of(const Json& entry) {
  const Json state = entry.is_object() ? entry.value("state", Json()) : Json();
  const std::string name = state.is_string() ? state.get<std::string>() : "";
  for (ItemState s : {ItemState::kClaimed, ItemState::kSending, ItemState::kAnswered, ItemState::kHandled,
                      ItemState::kFailed, ItemState::kGivenUp}) {
    if (name == state_name(s)) return s;
  }
  return ItemState::kNew;
}

int attempts_of(const Json& entry) {
  const Json n = entry.is_object() ? entry.value("attempts", Json()) : Json();
  return n.is_number_integer() ? std::max(0, n.get<int>()) : 0;
}

ItemView view_of(const Json& entry) {
  ItemView view;
  if (!entry.is_object()) return view;
  view.state = state_of(entry);
  const Json decision = entry.value("decision", Json());
  if (decision.is_string()) view.decision = decision.get<std::string>();
  view.attempts = attempts_of(entry);
  if (view.state == ItemState::kSending) {
    view.sending_text = id_text(entry.value("sending_text", Json()));
    const Json at = entry.value("sending_at", Json());
    if (at.is_number()) view.sending_at = at.get<double>();
  }
  if (view.state == ItemState::kAnswered) view.sent_text = id_text(entry.value("sent_text", Json()));
  return view;
}

// Claimed or sending: the states in which an entry has an owner.
bool held_state(ItemState state) { return state == ItemState::kClaimed || state == ItemState::kSending; }

const std::string& own_start() {
  static const std::string start = utils::process_start_ticks(::getpid());
  return start;
}

bool owner_runs(const Json& owner) {
  const Json pid = owner.is_object() ? owner.value("pid", Json()) : Json();
  return pid.is_number_integer() && utils::process_still_runs(pid.get<long long>(), id_text(owner.value("start", Json())));
}

bool claim_is_live(const Json& entry, double now) {
  const Json owner = entry.value("owner", Json::object());
  const Json at = owner.is_object() ? owner.value("at", Json()) : Json();
  const double since = at.is_number() ? now - at.get<double>() : WorkItems::kClaimLifetimeSeconds + 1;
  return since <= WorkItems::kClaimLifetimeSeconds && owner_runs(owner);
}

bool is_own_claim(const Json& entry, const std::string& holder) {
  if (!held_state(state_of(entry))) return false;
  const Json owner = entry.value("owner", Json::object());
  return owner.is_object() && owner.value("pid", Json()) == Json(static_cast<long long>(::getpid())) &&
         id_text(owner.value("start", Json())) == own_start() && id_text(owner.value("holder", Json())) == holder;
}

// Closed entries live a week, open ones a month after their last change; past the limit the oldest
// go first. Only the claims of running owners always stay.
bool trim(Json& items, double now) {
  const std::size_t before = items.size();
  std::vector<std::pair<double, std::string>> removable;
  for (auto it = items.begin(); it != items.end();) {
    const Json& entry = *it;
    const Json updated = entry.is_object() ? entry.value("updated", Json()) : Json();
    const double age = updated.is_number() ? now - updated.get<double>() : WorkItems::kOpenKeptSeconds + 1;
    const ItemView view = view_of(entry);
    const bool held = held_state(view.state) && claim_is_live(entry, now);
    const double kept = view.closed() ? WorkItems::kClosedKeptSeconds : WorkItems::kOpenKeptSeconds;
    if (!held && age > kept) {
      it = items.erase(it);
      continue;
    }
    if (!held) removable.emplace_back(now - age, it.key());
    ++it;
  }
  if (items.size() > WorkItems::kEntryLimit) {
    std::sort(removable.begin(), removable.end());
    for (const auto& [when, key] : removable) {
      if (items.size() <= WorkItems::kEntryLimit) break;
      items.erase(key);
    }
  }
  return items.size() != before;
}

Json& items_of(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  Json& items = doc["items"];
  if (!items.is_object()) items = Json::object();
  return items;
}

std::atomic<long long> g_holders{0};

}  // namespace work_items_local

using namespace work_items_local;

WorkItems::WorkItems(const std::filesystem::path& data_dir)
    : doc_(utils::SharedDocument::open(data_dir / WORK_ITEMS_FILE_NAME)), holder_(std::to_string(++g_holders)) {}

WorkItems::~WorkItems() = default;

std::string WorkItems::comment_key(const Json& comment_id) { return "comment:" + id_text(comment_id); }

std::string WorkItems::message_key(std::string_view msg_id) { return "message:" + std::string(msg_id); }

std::string WorkItems::post_key(std::string_view kind, std::string_view subject) {
  return std::string(kind) + ":" + std::string(subject);
}

ItemView WorkItems::look(const std::string& key) {
  ItemView view;
  doc_->view([&](const Json& doc) {
    if (!doc.is_object()) return;
    const Json& items = doc.value("items", Json::object());
    if (auto it = items.find(key); items.is_object() && it != items.end()) view = view_of(*it);
  });
  return view;
}

Claim WorkItems::claim(const std::string& key, std::string_view channel, const ClaimOptions& options) {
  Claim out;
  const double now = now_seconds();
  const bool stored = doc_->update([&](Json& doc) {
    Json& items = items_of(doc);
    bool changed = trim(items, now);
    Json entry = items.contains(key) && items[key].is_object() ? items[key]
                                                               : Json{{"state", "new"}, {"attempts", 0}, {"updated", now}};
    ItemState state = state_of(entry);
    if (held_state(state) && claim_is_live(entry, now)) {
      out = {ClaimResult::kBusy, view_of(entry)};
      return changed;
    }
    if (state == ItemState::kClaimed) {
      // Its owner ended without an outcome and sent nothing: the work it began may have failed anywhere.
      const int attempts = attempts_of(entry) + 1;
      entry["attempts"] = attempts;
      entry.erase("owner");
      entry.erase("before");
      state = attempts >= kMaxAttempts ? ItemState::kGivenUp : ItemState::kFailed;
      entry["state"] = state_name(state);
      entry["reason"] = "claim_not_completed";
      entry["updated"] = now;
      items[key] = entry;
      changed = true;
    }
    if (options.again && (state == ItemState::kAnswered || state == ItemState::kHandled)) {
      entry = Json{{"state", "new"}, {"attempts", 0}};
      state = ItemState::kNew;
    }
    if (state == ItemState::kAnswered || state == ItemState::kGivenUp ||
        (state == ItemState::kHandled && !options.reopen_handled)) {
      out = {ClaimResult::kClosed, view_of(entry)};
      return changed;
    }
    if (const int earlier = std::clamp(options.earlier.attempts, 0, kMaxAttempts); earlier > attempts_of(entry)) {
      entry["attempts"] = earlier;
    }
    if (!entry.contains("decision") && !options.earlier.decision.empty()) entry["decision"] = options.earlier.decision;
    // A reply left sending stays so until its taker has looked for it on the site.
    entry["before"] = state_name(state);
    entry["state"] = state == ItemState::kSending ? "sending" : "claimed";
    entry["owner"] = Json{{"pid", static_cast<long long>(::getpid())},
                          {"start", own_start()},
                          {"holder", holder_},
                          {"channel", std::string(channel)},
                          {"at", now}};
    if (!options.talker_id.is_null()) entry["talker_id"] = options.talker_id;
    entry["updated"] = now;
    out = {ClaimResult::kClaimed, view_of(entry)};
    items[key] = std::move(entry);
    return true;
  });
  if (!stored) {
    // The change must not outlive the failed write as a claim nobody ends.
    if (out.result == ClaimResult::kClaimed) release(key);
    out = {ClaimResult::kUnstored, ItemView{}};
  }
  return out;
}

namespace work_items_local {

// Applies `change` to the item's entry (made when missing) and ends its claim.
bool settle(utils::SharedDocument& doc, const std::string& key, const std::function<void(Json& entry)>& change) {
  const double now = now_seconds();
  return doc.update([&](Json& root) {
    Json& items = items_of(root);
    Json& entry = items[key];
    if (!entry.is_object()) entry = Json{{"state", "new"}, {"attempts", 0}};
    change(entry);
    entry["updated"] = now;
    return true;
  });
}

void close_entry(Json& entry, ItemState state, std::string_view field, std::string_view why) {
  entry["state"] = state_name(state);
  entry.erase("owner");
  entry.erase("before");
  entry.erase("sending_text");
  entry.erase("sending_at");
  if (!field.empty()) entry[std::string(field)] = std::string(why);
}

}  // namespace work_items_local

bool WorkItems::decide(const std::string& key, std::string_view decision) {
  return settle(*doc_, key, [&](Json& entry) { entry["decision"] = std::string(decision); });
}

bool WorkItems::sending(const std::string& key, std::string_view text) {
  return settle(*doc_, key, [&](Json& entry) {
    entry["state"] = state_name(ItemState::kSending);
    entry["sending_text"] = std::string(text);
    entry["sending_at"] = now_seconds();
  });
}

WorkItems::Failure WorkItems::unsent(const std::string& key) {
  Failure out;
  out.stored = settle(*doc_, key, [&](Json& entry) {
    out.attempts = attempts_of(entry) + 1;
    out.given_up = out.attempts >= kMaxAttempts;
    entry["attempts"] = out.attempts;
    if (out.given_up) {
      close_entry(entry, ItemState::kGivenUp, "reason", "reply_not_on_site");
      return;
    }
    entry["state"] = state_name(ItemState::kClaimed);
    entry["before"] = state_name(ItemState::kFailed);
    entry["reason"] = "reply_not_on_site";
    entry.erase("sending_text");
    entry.erase("sending_at");
  });
  return out;
}

bool WorkItems::answered(const std::string& key) {
  return settle(*doc_, key, [](Json& entry) {
    const Json text = entry.value("sending_text", Json());
    close_entry(entry, ItemState::kAnswered, "", "");
    if (!text.is_null()) entry["sent_text"] = text;
  });
}

bool WorkItems::handled(const std::string& key, std::string_view outcome) {
  return settle(*doc_, key, [&](Json& entry) { close_entry(entry, ItemState::kHandled, "outcome", outcome); });
}

bool WorkItems::give_up(const std::string& key, std::string_view reason) {
  return settle(*doc_, key, [&](Json& entry) { close_entry(entry, ItemState::kGivenUp, "reason", reason); });
}

WorkItems::Failure WorkItems::failed(const std::string& key, std::string_view reason) {
  Failure out;
  out.stored = settle(*doc_, key, [&](Json& entry) {
    out.attempts = attempts_of(entry) + 1;
    out.given_up = out.attempts >= kMaxAttempts;
    entry["attempts"] = out.attempts;
    close_entry(entry, out.given_up ? ItemState::kGivenUp : ItemState::kFailed, "reason", reason);
  });
  return out;
}

void WorkItems::release(const std::string& key) {
  const bool stored = doc_->update([&](Json& root) {
    Json& items = items_of(root);
    auto it = items.find(key);
    if (it == items.end() || !is_own_claim(*it, holder_)) return false;
    Json& entry = *it;
    const Json before = entry.value("before", Json("new"));
    entry.erase("owner");
    entry.erase("before");
    if (state_of(entry) == ItemState::kSending) return true;
    entry["state"] = before.is_string() ? before : Json("new");
    if (state_of(entry) == ItemState::kNew && attempts_of(entry) == 0 && !entry.contains("decision")) items.erase(it);
    return true;
  });
  // Left claimed, the item waits for this process to end (or a day), then counts one attempt.
  if (!stored) utils::log("工作记录未能写入，条目 " + key + " 的认领将在本进程结束后失效", "WARN");
}

std::vector<std::string> WorkItems::messages_left(const Json& talker_id, ItemState state) {
  std::vector<std::string> ids;
  const std::string talker = id_text(talker_id);
  const std::string prefix = message_key("");
  const double now = now_seconds();
  doc_->view([&](const Json& doc) {
    const auto items = doc.is_object() ? doc.find("items") : doc.end();
    if (items == doc.end() || !items->is_object()) return;
    for (auto it = items->begin(); it != items->end(); ++it) {
      if (!it.key().starts_with(prefix) || state_of(*it) != state) continue;
      if (id_text(it->value("talker_id", Json())) == talker && !claim_is_live(*it, now)) {
        ids.push_back(it.key().substr(prefix.size()));
      }
    }
  });
  return ids;
}

void WorkItems::close_talker_messages(const Json& talker_id, const std::vector<std::string>& except) {
  const std::string talker = id_text(talker_id);
  if (talker.empty()) return;
  const double now = now_seconds();
  const bool stored = doc_->update([&](Json& root) {
    bool changed = false;
    for (auto it = items_of(root).begin(); it != items_of(root).end(); ++it) {
      if (!it.key().starts_with("message:") || std::find(except.begin(), except.end(), it.key()) != except.end()) continue;
      const ItemView view = view_of(*it);
      if (view.state != ItemState::kFailed && !(view.state == ItemState::kNew && view.attempts > 0)) continue;
      if (id_text(it->value("talker_id", Json())) != talker) continue;
      close_entry(*it, ItemState::kHandled, "outcome", "superseded");
      (*it)["updated"] = now;
      changed = true;
    }
    return changed;
  });
  if (!stored) utils::log("工作记录未能写入：同一会话中较早的待回复私信未能关闭", "WARN");
}

// ---- held claims ------------------------------------------------------------------------------------

HeldItems::~HeldItems() { release(); }

bool HeldItems::decide(std::string_view decision) {
  bool ok = true;
  for (const auto& key : keys_) ok = items_.decide(key, decision) && ok;
  return ok;
}

bool HeldItems::sending(std::string_view text) {
  bool ok = true;
  for (const auto& key : keys_) ok = items_.sending(key, text) && ok;
  return ok;
}

LeftReply HeldItems::settle_sending(std::optional<bool> on_site) {
  if (on_site && *on_site) {
    if (!answered()) utils::log("工作记录未能写入（已在平台找到回复）", "WARN");
    return LeftReply::kAnswered;
  }
  WorkItems::Failure first;
  for (std::size_t i = 0; on_site && i < keys_.size(); ++i) {
    const WorkItems::Failure f = items_.unsent(keys_[i]);
    if (i == 0) first = f;
  }
  // Unstored, the item is still sending: nothing may be sent for it now.
  if (!first.stored) {
    release();
    return LeftReply::kUnknown;
  }
  if (!first.given_up) return LeftReply::kResend;
  keys_.clear();
  return LeftReply::kGivenUp;
}

bool HeldItems::answered() {
  bool ok = true;
  for (const auto& key : keys_) ok = items_.answered(key) && ok;
  keys_.clear();
  return ok;
}

bool HeldItems::handled(std::string_view outcome) {
  bool ok = true;
  for (const auto& key : keys_) ok = items_.handled(key, outcome) && ok;
  keys_.clear();
  return ok;
}

bool HeldItems::give_up(std::string_view reason) {
  bool ok = true;
  for (const auto& key : keys_) ok = items_.give_up(key, reason) && ok;
  keys_.clear();
  return ok;
}

WorkItems::Failure HeldItems::failed(std::string_view reason) {
  WorkItems::Failure first;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const WorkItems::Failure f = items_.failed(keys_[i], reason);
    if (i == 0) first = f;
  }
  keys_.clear();
  return first;
}

void HeldItems::release() {
  for (const auto& key : keys_) items_.release(key);
  keys_.clear();
}

}  // namespace mirawen::brain
