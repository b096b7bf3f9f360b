/*
 * Runs one check for new private messages: it settles what earlier tries left sending, fetches the
 * new messages and hands a limited number of them to handle_message. Two records work side by
 * side, the JSON log (processed ids, history, the newest place seen per talker) and the work items
 * through which the outbox claims each message. When a claim finds its item closed, the id joins
 * processed_msg_ids_, which save_log() copies into the log. At the end of a check the claims still
 * held are given back first and the newest places stored after that. The helpers at the top read
 * loosely typed JSON.
 */
#include "brain/private_messages.hpp"
#include "brain/private_messages_detail.hpp"

#include "brain/outbox.hpp"
#include "brain/work_items.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/random.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <shared_mutex>

namespace mirawen::brain {
namespace fs = std::filesystem;
using S = core::Setting;

// ---- what the files of the manager share ------------------------------------------------------

namespace private_messages_detail {

using utils::member;

// Ids arrive as numbers or as strings; 123 and "123" both become "123", so they match the same
// processed id. Null becomes empty, which the callers that collect ids drop.
std::string message_text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return v.dump();
}

std::string strip_text(std::string_view s) { return std::string(utils::strip(s)); }

// Gives 0 for whatever is not a number, so callers treat 0 as missing. A string must be a number
// to its end: "42" gives 42, while "42x" gives 0 because only 2 of its 3 characters were used. A
// number too large for stoll throws and also ends as 0. Floats are cut, 3.9 to 3.
std::int64_t int_of(const Json& v) {
  try {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_string()) {
      const std::string s = strip_text(v.get<std::string>());
      if (s.empty()) return 0;
      std::size_t used = 0;
      const long long n = std::stoll(s, &used);
      return used == s.size() ? n : 0;
    }
  } catch (const std::exception&) {
  }
  return 0;
}

// Drops the decimals of a whole value: 3.0 prints as "3" and 2.5 as "2.5". Otherwise %g keeps six
// significant digits, so 0.1234567 prints as "0.123457".
std::string shortest(double value) {
  if (std::floor(value) == value) return std::to_string(static_cast<std::int64_t>(value));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

// Built at the first call and then shared, so the reference stays valid. Case is ignored, so a
// pasted "bv" prefix matches too.
const utils::Regex& bvid_pattern() {
  static const utils::Regex re("BV[0-9A-Za-z]{10}", utils::Regex::kIgnoreCase);
  return re;
}

std::optional<Json> load_config_file() {
  try {
    return core::load_config();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The result is an object in every case: an unreadable config, a missing section and a value of
// the wrong type all give an empty one. It is returned by value because `agent` refers into the
// local cfg.
Json stored_agent_settings() {
  const auto cfg = load_config_file();
  if (!cfg) return Json::object();
  const Json& agent = member(member(*cfg, "private_message"), "agent");
  return agent.is_object() ? agent : Json::object();
}

// Numbers are never empty, so a stored 0 counts as a value, whereas false, blank text and empty
// containers do not.
bool is_empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && strip_text(v.get<std::string>()).empty()) ||
         (v.is_boolean() && !v.get<bool>()) || ((v.is_array() || v.is_object()) && v.empty());
}

Json message_part(std::string role, std::string content) {
  return Json{{"role", std::move(role)}, {"content", std::move(content)}};
}

// Lists the ids a record stands for. A merged_msg_ids array replaces the record's own id rather
// than adding to it, so an empty array gives an empty list.
std::vector<std::string> message_bundle(const Json& record) {
  std::vector<std::string> ids;
  const Json& merged = member(record, "merged_msg_ids");
  if (merged.is_array()) {
    for (const auto& id : merged) ids.push_back(message_text_of(id));
  } else {
    ids.push_back(message_text_of(member(record, "id")));
  }
  std::erase(ids, std::string());
  return ids;
}

}  // namespace private_messages_detail

using private_messages_detail::int_of;
using private_messages_detail::message_bundle;
using private_messages_detail::message_text_of;
using utils::member;

namespace {

// The log's member that keeps, per conversation (the talker's uid), the place (msg_seqno) of the
// newest message of the talker's that a check took up or passed over for good.
constexpr const char* kNewestSeenSeqno = "newest_seen_seqno";

// Uses the system clock because is_old() subtracts message stamps, which are Unix seconds, from
// it.
double now_unix() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool is_api_configured() {
  Json doc;
  {
    std::shared_lock lock(core::config_mutex());
    // Copies just the api section, so the configuration lock is free again before the check runs.
    doc = {{"api", member(core::config(), "api")}};
  }
  return core::model_configured(doc);
}

SitePrivateMessageManager::SitePrivateMessageManager(vidkit::Credential credential, std::int64_t uid,
                                                     std::int64_t since_ts, std::string previous_seen_at)
    : now_seconds(now_unix),
      credential_(std::move(credential)),
      uid_(uid),
      since_ts_(since_ts),
      previous_seen_at_(std::move(previous_seen_at)),
      log_file_(core::PRIVATE_MESSAGE_LOG_FILE()),
      claims_dir_(core::DATA_DIR() / kClaimsFolder),
      items_(std::make_unique<WorkItems>(core::DATA_DIR())),
      state_(std::make_unique<State>()) {
  // The toolbox keeps a pointer to the context. Both live in State, which stays at one heap
  // address for the manager's lifetime.
  state_->toolbox = std::make_unique<services::BiliToolbox>(credential_, uid_, &state_->context);
  // The empty log is set first, so a missing or unreadable file leaves a usable one behind.
  state_->log_data = Json{{"processed_msg_ids", Json::array()}, {"history", Json::array()}};
  std::error_code ec;
  if (fs::exists(log_file_, ec)) {
    try {
      Json loaded = utils::parse_json(core::detail::read_file_bytes(log_file_));
      if (!loaded.is_object()) throw std::runtime_error("日志不是 JSON 对象");
      if (!loaded.contains("processed_msg_ids") || !loaded["processed_msg_ids"].is_array()) {
        loaded["processed_msg_ids"] = Json::array();
      }
      if (!loaded.contains("history") || !loaded["history"].is_array()) loaded["history"] = Json::array();
      // A pending_msgs of another type is dropped here because _mark_message_bundle_processed()
      // calls key() on its iterators, which throws for anything but an object.
      if (loaded.contains("pending_msgs") && !loaded["pending_msgs"].is_object()) loaded.erase("pending_msgs");
      // Taken over only after all the repairs above, so a throw on the way leaves the empty log in
      // place.
      state_->log_data = std::move(loaded);
    } catch (const std::exception& e) {
      utils::log(std::string("[WARN] 私信日志加载失败: ") + e.what(), "WARN");
      // Replacing the file at the next save would drop the processed ids and answer old messages
      // again: the broken file is kept aside for the user instead. A failed move is logged; what
      // stops it (a read-only or busy file or folder) also stops the save's rename over it.
      (void)utils::quarantine_corrupt_file(log_file_, e.what());
    }
  }
  for (const auto& id : state_->log_data["processed_msg_ids"]) {
    const std::string text = message_text_of(id);
    if (!text.empty()) processed_msg_ids_.insert(text);
  }

  fs::create_directories(claims_dir_, ec);
  const auto now = fs::file_time_type::clock::now();
  // With the error_code overloads a missing or unreadable folder ends the loop instead of failing
  // the constructor.
  for (fs::directory_iterator it(claims_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code item_ec;
    if (it->path().extension() != ".claim") continue;
    const auto written = fs::last_write_time(it->path(), item_ec);
    if (item_ec) continue;
    // _claim_message() checks only that a claim file exists, not its age, so an expired one keeps
    // blocking its message until it is removed.
    if (std::chrono::duration<double>(now - written).count() > kClaimLifetimeSeconds) fs::remove(it->path(), item_ec);
  }
}

// Defined where State is a complete type, which the unique_ptr needs in order to destroy it.
SitePrivateMessageManager::~SitePrivateMessageManager() = default;

const Json& SitePrivateMessageManager::log_data() const { return state_->log_data; }

void SitePrivateMessageManager::seed_for_tests(std::uint64_t seed) { state_->dice.seed(seed); }

void SitePrivateMessageManager::save_log() {
  Json& log = state_->log_data;
  // The set is the master copy and the array is rebuilt from it at each save, so an id added
  // straight to the log's array would be lost.
  log["processed_msg_ids"] = Json::array();
  for (const auto& id : processed_msg_ids_) log["processed_msg_ids"].push_back(id);
  try {
    utils::atomic_write_file(log_file_, utils::dump_json(log, 2));
  } catch (const std::exception& e) {
    // A failed write is only logged; the log in memory stays as it is, and the next save writes
    // all of it again.
    utils::log(std::string("保存私信日志失败: ") + e.what(), "WARN");
  }
}

// ---- claims and the log -------------------------------------------------------------------------

Outbox& SitePrivateMessageManager::outbox() {
  // Built at first use on the same WorkItems that _is_pending() and store_newest_seen() read, so
  // claims made through it show up there at once.
  if (!state_->outbox) state_->outbox = std::make_unique<Outbox>(*items_, site_outbox(credential_, uid_));
  return *state_->outbox;
}

// Claims one message for a reply. On kHeld the claim sits in state_->claims under msg_id; with any
// other result the caller must not answer the message. The checks that need no request come first.
// The parameters are taken by value because the coroutine uses them after suspending, when a
// caller's temporaries may be gone.
awaitable<Taken::Result> SitePrivateMessageManager::_claim_message(std::string msg_id, Json talker_id, std::int64_t seq,
                                                                   std::string incoming) {
  if (processed_msg_ids_.contains(msg_id)) co_return Taken::Result::kClosed;
  // A claim file of an earlier version stands until it expires.
  std::error_code ec;
  if (fs::exists(claims_dir_ / (utils::sha256_hex(msg_id) + ".claim"), ec)) co_return Taken::Result::kBusy;
  WorkItems::ClaimOptions options;
  options.talker_id = talker_id;
  options.seq = seq;
  options.incoming = std::move(incoming);
  const Json& pending = member(member(state_->log_data, "pending_msgs"), msg_id.c_str());
  if (const std::int64_t attempts = int_of(member(pending, "attempts")); attempts > 0) {
    // Tries counted in the log are carried into the claim: an entry with 2 attempts passes {2,
    // "reply"}. The count is capped at kMaxAttempts before it is narrowed to int.
    options.earlier = {static_cast<int>(std::min<std::int64_t>(attempts, WorkItems::kMaxAttempts)), "reply"};
  }
  std::optional<Destination> where;
  // A talker id that reads as 0 names no conversation, so no destination is offered.
  if (const std::int64_t talker = int_of(talker_id); talker != 0) where = ToTalker{talker};
  Taken taken = co_await outbox().take(WorkItems::message_key(msg_id), "private_message", options, where);
  // `found` and `left_text` are set when the take settled a text left sending. With `found` the
  // talker already has the reply; with `left_text` the earlier try never arrived.
  if (taken.found) {
    utils::log("上次发送中断，会话里已有本账号的回复，不再重复发送 @" + message_text_of(talker_id), "DM");
  } else if (!taken.left_text.empty()) {
    utils::log("上次发送中断，会话里没有回复，重新回复 @" + message_text_of(talker_id), "DM");
  } else if (taken.result == Taken::Result::kPending) {
    utils::log("上次发送中断，暂时无法确认是否已回复，下次检查再看 @" + message_text_of(talker_id), "DM");
  }
  // Remembering a closed item lets later checks stop at the first line of this function without
  // asking the record.
  if (taken.result == Taken::Result::kClosed) _mark_processed(msg_id);
  // From here the map owns the claim, and erasing the entry gives it back.
  if (taken.held) state_->claims.insert_or_assign(msg_id, std::move(*taken.held));
  co_return taken.result;
}

void SitePrivateMessageManager::_release_claim(const std::string& msg_id) {
  // Destroying the Held gives the claim back if it is still held; after an outcome has ended it,
  // this just clears the entry.
  state_->claims.erase(msg_id);
  std::error_code ec;
  fs::remove(claims_dir_ / (utils::sha256_hex(msg_id) + ".claim"), ec);
}

void SitePrivateMessageManager::_mark_processed(const std::string& msg_id) {
  processed_msg_ids_.insert(msg_id);
  save_log();
}

bool SitePrivateMessageManager::_is_pending(const std::string& msg_id) const {
  // Asks both records, since a message tried before may be known only from the log's pending_msgs.
  return items_->look(WorkItems::message_key(msg_id)).open_after_a_try() || _tried_before(msg_id);
}

bool SitePrivateMessageManager::is_old(std::int64_t talker, std::int64_t seq, std::int64_t ts) const {
  const std::int64_t recent = core::frozen_settings().get<S::PRIVATE_MESSAGE_ONLY_RECENT_SECONDS>();
  // The age limit applies even without a start point. With a limit of 3600 seconds, a message 3601
  // seconds old is skipped and one exactly 3600 seconds old is not. A limit or a stamp of 0 turns
  // the test off.
  if (recent > 0 && ts > 0 && now_seconds() - static_cast<double>(ts) > static_cast<double>(recent)) return true;
  if (since_ts_ == 0) return false;
  // By the site's own order: its stamps may run behind our clock, which took the start point.
  const Json& seen = member(member(state_->log_data, kNewestSeenSeqno), std::to_string(talker));
  // Where both numbers are known they decide alone and the stamp is ignored. With 40 stored,
  // message 40 is old and 41 is new.
  if (seen.is_number_integer() && seq > 0) return seq <= seen.get<std::int64_t>();
  // A talker no check met: the start point less the most the site's clock may lag behind ours.
  return ts > 0 && Outbox::stamped_before_start(ts, since_ts_);
}

void SitePrivateMessageManager::store_newest_seen() {
  Json& seen = state_->log_data[kNewestSeenSeqno];
  if (!seen.is_object()) seen = Json::object();
  bool changed = false;
  for (const auto& [talker, passed_over] : state_->met) {
    // What the record knows was taken up; a message claimed and given back untouched it no longer
    // knows, so that one stays new.
    const std::int64_t newest = std::max(passed_over, items_->newest_message(Json(talker)));
    Json& stored = seen[std::to_string(talker)];
    // The stored place only moves up: with 50 stored, a newest of 48 changes nothing. A talker not
    // stored yet is null here and gets its first value below.
    if (stored.is_number_integer() && stored.get<std::int64_t>() >= newest) continue;
    stored = newest;
    changed = true;
  }
  // Emptied so that the next check starts with only the talkers it meets itself.
  state_->met.clear();
  if (changed) save_log();
}

bool SitePrivateMessageManager::_tried_before(const std::string& msg_id) const {
  if (items_->look(WorkItems::message_key(msg_id)).attempts > 0) return true;
  // An entry in pending_msgs counts as a try whatever its attempts say.
  const Json& pending = member(state_->log_data, "pending_msgs");
  return pending.is_object() && pending.contains(msg_id);
}

// Closes the whole bundle in the log. The talker's other pending entries go too, so an older
// message is not retried once this one is dealt with.
void SitePrivateMessageManager::_mark_message_bundle_processed(const Json& record) {
  bool any = false;
  const std::vector<std::string> bundle = message_bundle(record);
  if (auto pending = state_->log_data.find("pending_msgs"); pending != state_->log_data.end()) {
    const std::string talker = message_text_of(member(record, "talker_id"));
    for (auto it = pending->begin(); it != pending->end();) {
      if (std::find(bundle.begin(), bundle.end(), it.key()) != bundle.end() ||
          message_text_of(member(*it, "talker_id")) == talker) {
        // erase() returns the following entry, so the iterator must not be advanced again on this
        // path.
        it = pending->erase(it);
        any = true;
      } else {
        ++it;
      }
    }
  }
  // The insert stands before `|| any` on purpose: the other way round, short-circuiting would skip
  // every insert once `any` is true.
  for (const auto& id : bundle) any = processed_msg_ids_.insert(id).second || any;
  if (any) save_log();
}

void SitePrivateMessageManager::_log_blocked(const Json& record, const std::string& reply, const std::string& reason,
                                             const std::vector<std::string>& hits) {
  // Adds to the history only; neither the processed ids nor the message's claim change here.
  state_->log_data["history"].push_back(Json{{"timestamp", utils::now_iso()},
                                             {"msg_id", message_text_of(member(record, "id"))},
                                             {"talker_id", member(record, "talker_id")},
                                             {"incoming", message_text_of(member(record, "content"))},
                                             {"reply", reply},
                                             {"sent", false},
                                             {"blocked", true},
                                             {"reason", reason},
                                             {"hits", hits}});
  save_log();
}

// ---- one check ------------------------------------------------------------------------------

awaitable<int> SitePrivateMessageManager::process_new_messages(std::optional<int> max_replies,
                                                               std::optional<bool> auto_reply) {
  // What earlier tries left (a reply whose fate is unknown, a claim of a process that ended) is
  // settled first, each by its own look, with private messages off too: a text left sending holds
  // its conversation, whoever wrote it. What could not be settled waits for the next check.
  for (const std::string& key : co_await outbox().settle_left()) {
    // The settled keys may belong to other channels, such as comments. message_key("") gives the
    // bare prefix, and cutting it off leaves the message id that the log uses.
    if (key.starts_with(WorkItems::message_key(""))) _mark_processed(key.substr(WorkItems::message_key("").size()));
  }
  const auto& settings = core::frozen_settings();
  if (!settings.get<S::PRIVATE_MESSAGE_ENABLED>()) co_return 0;
  // At least one message is taken per check, so a limit of 0 or less acts as 1.
  const int limit = std::max<int>(1, max_replies ? *max_replies
                                                 : static_cast<int>(settings.get<S::PRIVATE_MESSAGE_MAX_REPLIES>()));
  const bool reply_on = auto_reply ? *auto_reply : settings.get<S::PRIVATE_MESSAGE_AUTO_REPLY>();
  utils::log("正在检查是否有新私信...", "DM");
  std::vector<Json> messages;
  std::exception_ptr failure;
  std::size_t next = 0;
  int handled = 0;
  try {
    messages = co_await get_new_messages();
    if (messages.empty()) utils::log("没有新私信需要处理", "DM");
    if (!messages.empty()) utils::log("发现 " + std::to_string(messages.size()) + " 条新私信", "DM");
    // With 5 messages and a limit of 3, the first three are handled and the other two are left for
    // a later check.
    const std::size_t now_count = std::min<std::size_t>(messages.size(), static_cast<std::size_t>(limit));
    for (; next < now_count; ++next) {
      if (co_await handle_message(messages[next], reply_on)) ++handled;
    }
  } catch (...) {
    // Held back rather than thrown on, so the claims are returned and the places stored after a
    // failure too; it is rethrown below.
    failure = std::current_exception();
  }
  // The rest stay open for the next check, untouched.
  state_->claims.clear();
  // Must follow the clear above: while a claim is held the record still counts its message, whose
  // place would be stored as seen, and is_old() would then skip it at the next check.
  store_newest_seen();
  if (failure) std::rethrow_exception(failure);
  co_return handled;
}

// Each call of the factory builds a fresh manager, which reads the log file and sweeps the claims
// folder again.
void install_private_message_manager_factory() {
  set_private_message_manager_factory([](const vidkit::Credential& credential, std::int64_t uid, std::int64_t since_ts,
                                         const std::string& since_at) -> std::shared_ptr<PrivateMessageManager> {
    return std::make_shared<SitePrivateMessageManager>(credential, uid, since_ts, since_at);
  });
}

}  // namespace mirawen::brain
