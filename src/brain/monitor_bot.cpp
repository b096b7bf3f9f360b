/*
 * Polls Bilibili for comments, @ notices and private messages and has them answered. A tick
 * reloads the settings, picks the channels that are due and not paused, and gathers their checks;
 * run surrounds the ticks with the instance lock, the login and the shutdown. An @ notice is
 * flattened, claimed through the work record of its comment, answered with the model's text and
 * remembered in a state file. The same class can be attached to an agent, whose client and
 * managers it then borrows. The command line entry and the settings menu come last.
 */
#include "brain/monitor_bot.hpp"

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/throttle.hpp"
#include "brain/comment_manager.hpp"
#include "brain/left_sending.hpp"
#include "brain/monitor.hpp"
#include "brain/private_messages.hpp"
#include "brain/session_ends.hpp"
#include "brain/work_items.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "services/bili_toolbox.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/helpers.hpp"
#include "utils/lock.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/session.hpp"
#include "vidkit/video.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <random>

namespace fs = std::filesystem;

namespace mirawen::brain {
namespace {

std::string loose_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Below 9e15 a double still holds whole numbers exactly, so the conversion loses nothing;
    // larger or fractional values keep their JSON form.
    if (d == std::floor(d) && std::abs(d) < 9e15) return std::to_string(static_cast<std::int64_t>(d));
    return v.dump();
  }
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return "";
}

// A missing key or a map that is no object gives a shared null, so lookups can be chained without
// checks. The result refers into the map and is valid only as long as the map is.
const Json& at(const Json& map, const char* key) {
  static const Json none;
  if (!map.is_object()) return none;
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// The first set value among `keys` of `map`, else null.
Json first_of(const Json& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    // A value that is not truthy is passed over like an absent key, and the next name gets its
    // turn.
    if (utils::truthy(at(map, key))) return at(map, key);
  }
  return nullptr;
}

// An empty text is refused, so a caller can pass an accepted one on to a number parser.
bool is_all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// All digits and above 100 (a comment id rather than a type code).
bool digits_above_100(const Json& v) {
  const std::string t = loose_text(v);
  if (!is_all_digits(t)) return false;
  // Length is tested first, so std::stoi sees at most three digits and cannot overflow: "17" is
  // refused, "101" passes by value and "1000" by length.
  return t.size() > 3 || std::stoi(t) > 100;
}

// Rounds to a whole percent for the log: 0.256 becomes 26%.
std::string rounded_percent(double v) { return std::to_string(static_cast<int>(std::lround(v * 100))) + "%"; }

std::string local_iso(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime goes no finer than seconds, so the microseconds within the second are taken from the
  // time point and appended with six digits.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
  return std::string(buf) + frac;
}

// Seconds on a clock that does not jump when the system time is set, which suits intervals and
// pauses. The value means nothing outside this process.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fallback covers both an absent key and a value from which no whole number can be read.
std::int64_t cfg_int(const Json& cfg, const char* key, std::int64_t fallback) {
  auto it = cfg.find(key);
  if (it == cfg.end()) return fallback;
  return _setting_int(*it).value_or(fallback);
}

// The fallback covers only an absent key; a value that is present is judged by its truthiness,
// even a null.
bool cfg_on(const Json& cfg, const char* key, bool fallback) {
  auto it = cfg.find(key);
  return it == cfg.end() ? fallback : utils::truthy(*it);
}

// Read from the live configuration on each call and returned as a copy, since the section may
// change once the lock is released.
std::string owner_uid() {
  std::shared_lock lock(core::config_mutex());
  const Json& cfg = core::config();
  const Json& section = at(cfg, "owner_share");
  return std::string(utils::strip(loose_text(at(section, "owner_bili_uid"))));
}

}  // namespace

// The settings in use and the counters of one monitor. A counter missing here, such as
// mentions_processed, comes into being when it is first bumped.
struct MonitorBotImpl::Docs {
  Json cfg;
  Json stats = {{"comments_processed", 0}, {"messages_processed", 0}, {"total_replies", 0}, {"errors", 0}};
};

// Building a monitor already reads its settings and @ state from the data folder, but it neither
// logs in nor takes the lock. The work records are opened from data_dir_, so that member has to be
// declared before items_.
MonitorBotImpl::MonitorBotImpl()
    : docs_(std::make_unique<Docs>()), data_dir_(core::DATA_DIR()), items_(std::make_unique<WorkItems>(data_dir_)) {
  docs_->cfg = load_monitor_config(data_dir_);
  load_at_state();
}

MonitorBotImpl::~MonitorBotImpl() = default;

const Json& MonitorBotImpl::cfg() const { return docs_->cfg; }
const Json& MonitorBotImpl::stats() const { return docs_->stats; }

void MonitorBotImpl::bump(const char* counter, std::int64_t by) {
  Json& stats = docs_->stats;
  // A counter that is absent or holds no number starts from zero.
  stats[counter] = (stats.contains(counter) && stats[counter].is_number() ? stats[counter].get<std::int64_t>() : 0) + by;
}

// Puts the monitor to work inside an agent, with the agent's login and managers in place of those
// initialize would create. The client is kept as a plain pointer and must outlive its use here;
// the managers are shared.
void MonitorBotImpl::attach_agent(const Json& monitor_config, api::BiliClient& bili, std::int64_t uid,
                                  std::shared_ptr<CommentInteractionManager> comment_mgr,
                                  std::shared_ptr<PrivateMessageManager> private_message_mgr) {
  docs_->cfg = monitor_config;
  bili_ = &bili;
  uid_ = uid;
  comment_mgr_ = std::move(comment_mgr);
  private_msg_mgr_ = std::move(private_message_mgr);
}

// ---- the @ state ----------------------------------------------------------------------------------

void MonitorBotImpl::load_at_state() {
  const fs::path file = data_dir_ / MONITOR_AT_STATE_FILE_NAME;
  std::error_code ec;
  // The existence of the file alone marks the baseline. A file that exists but cannot be used
  // still means that the first check has already taken place.
  has_at_baseline_ = fs::exists(file, ec);
  Json state = utils::_load_json_file(file, Json::object());
  if (!state.is_object()) return;
  const Json& ids = at(state, "processed_ids");
  if (ids.is_array()) {
    for (const Json& id : ids) {
      const std::string t = loose_text(id);
      // The set answers lookups and the queue keeps the order for trimming; the insert result
      // stops a duplicate from entering the queue and so keeps the two in step.
      if (!t.empty() && processed_at_set_.insert(t).second) processed_at_ids_.push_back(t);
    }
  }
  const Json& attempts = at(state, "attempts");
  if (attempts.is_object()) {
    // The counts are taken together or not at all: a single value that is no integer drops the
    // whole map, and the notices start again from zero attempts.
    bool whole = std::all_of(attempts.begin(), attempts.end(), [](const Json& v) { return v.is_number_integer(); });
    if (whole) {
      for (const auto& [id, count] : attempts.items()) {
        if (count.get<std::int64_t>() > 0) at_attempts_.emplace_back(id, static_cast<int>(count.get<std::int64_t>()));
      }
    }
  }
  const Json& migrated = at(state, "source_routing_migrated_ids");
  if (migrated.is_array()) {
    for (const Json& id : migrated) {
      if (!loose_text(id).empty()) source_routing_migrated_ids_.push_back(loose_text(id));
    }
  }
}

int MonitorBotImpl::at_attempts(const std::string& id) const {
  // Once a notice has been tied to its comment in this process, the comment's work record holds
  // the count; before that, the number loaded from the state file applies.
  if (auto it = notice_items_.find(id); it != notice_items_.end()) return items_->look(it->second).attempts;
  return earlier_at_attempts(id);
}

int MonitorBotImpl::earlier_at_attempts(const std::string& id) const {
  for (const auto& [k, v] : at_attempts_) {
    if (k == id) return v;
  }
  return 0;
}

void MonitorBotImpl::_save_at_state() {
  // Oldest entries leave first, and an id leaves the set together with the queue. A notice trimmed
  // away here no longer counts as processed.
  while (processed_at_ids_.size() > MONITOR_AT_STATE_LIMIT) {
    processed_at_set_.erase(processed_at_ids_.front());
    processed_at_ids_.pop_front();
  }
  while (at_attempts_.size() > MONITOR_AT_STATE_LIMIT) at_attempts_.erase(at_attempts_.begin());
  while (source_routing_migrated_ids_.size() > MONITOR_AT_STATE_LIMIT) source_routing_migrated_ids_.pop_front();
  Json state = {{"processed_ids", Json::array()}, {"attempts", Json::object()}, {"source_routing_migrated_ids", Json::array()}};
  for (const auto& id : processed_at_ids_) state["processed_ids"].push_back(id);
  for (const auto& [id, n] : at_attempts_) state["attempts"][id] = n;
  for (const auto& id : source_routing_migrated_ids_) state["source_routing_migrated_ids"].push_back(id);
  try {
    fs::create_directories(data_dir_);
    // Invalid UTF-8 in an id is replaced instead of making the dump throw.
    utils::atomic_write_file(data_dir_ / MONITOR_AT_STATE_FILE_NAME,
                             state.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    // A failed save is only logged: the lists in memory stay right for this process, but a restart
    // falls back to the file as last written.
    utils::log(std::string("保存@状态失败: ") + e.what(), "WARN");
  }
}

// Closes a notice for good: later checks skip it, and its old attempt count is dropped. The state
// is saved at once, so that a restart does not answer it again. Calling it twice for one id adds
// no second entry.
void MonitorBotImpl::_mark_at_processed(const std::string& id) {
  if (processed_at_set_.insert(id).second) processed_at_ids_.push_back(id);
  std::erase_if(at_attempts_, [&](const auto& entry) { return entry.first == id; });
  _save_at_state();
}

// ---- reading the notices ----------------------------------------------------------------------------

Json MonitorBotImpl::_at_items(const Json& answer) {
  // The list may sit under a data key or directly in the answer. The first of the three names that
  // holds an array wins, and without one the result is an empty array.
  const Json& data = answer.is_object() && answer.contains("data") ? answer["data"] : answer;
  for (const char* key : {"items", "list", "notifications"}) {
    if (at(data, key).is_array()) return at(data, key);
  }
  return Json::array();
}

// Flattens one raw notice into the fields the rest of the class reads, trying several field names
// for each because the feed's entries differ. Fields that cannot be found are left out, null or
// empty, and the answering step decides whether what remains is enough.
Json MonitorBotImpl::_at_notification(const Json& item) {
  static const utils::Regex bv(R"(BV[A-Za-z0-9]+)", utils::Regex::kIgnoreCase);
  static const utils::Regex av(R"((?:av|aid=)(\d+))", utils::Regex::kIgnoreCase);
  const Json detail = at(item, "item").is_object() ? at(item, "item") : Json::object();
  const Json user = at(item, "user").is_object() ? at(item, "user") : Json::object();
  Json n = Json::object();

  // The notice feed carries the comment itself in `source_content`; `title` is the video's.
  Json content = first_of(detail, {"source_content", "desc", "content", "title"});
  if (content.is_null()) content = at(item, "content");
  n["content"] = std::string(utils::strip(loose_text(content)));
  Json uri = first_of(detail, {"uri"});
  if (uri.is_null()) uri = first_of(item, {"uri"});
  n["uri"] = loose_text(uri);

  // The comment text is searched along with the address, so a video code typed into the comment
  // can also name the video. The first match is taken, with the comment coming first.
  const std::string both = n["content"].get<std::string>() + " " + n["uri"].get<std::string>();
  auto bv_match = bv.search(both);
  n["bvid"] = bv_match ? std::string(bv_match->str()) : "";

  // The field names are tried from the most specific to the least. Only when none holds a value is
  // the address searched, where both "av123" and "aid=123" give 123.
  Json aid = first_of(detail, {"subject_id", "oid"});
  if (aid.is_null()) aid = first_of(item, {"oid"});
  if (aid.is_null()) aid = first_of(detail, {"source_id", "business_id"});
  if (!aid.is_null()) {
    n["aid"] = loose_text(aid);
  } else if (auto m = av.search(n["uri"].get<std::string>())) {
    n["aid"] = std::string(m->str(1));
  }

  Json comment = first_of(detail, {"rpid", "reply_id"});
  // Small numbers in source_id or business_id are taken for type codes, not comment ids: with
  // source_id 1 and target_id 98765 the comment is 98765. A small source_id is used only when
  // nothing else was found.
  if (comment.is_null() && digits_above_100(at(detail, "source_id"))) comment = at(detail, "source_id");
  if (comment.is_null()) comment = first_of(detail, {"target_id"});
  if (comment.is_null() && digits_above_100(at(detail, "business_id"))) comment = at(detail, "business_id");
  if (comment.is_null()) comment = at(detail, "source_id");
  n["comment_id"] = comment;

  Json id = first_of(item, {"id", "item_id"});
  // A notice without an id of its own gets one from its comment and time, such as
  // "555:1700000000". It must come out the same at each check, because the processed list is keyed
  // by it.
  if (id.is_null() && (utils::truthy(comment) || utils::truthy(at(item, "ctime")))) id = loose_text(comment) + ":" + loose_text(at(item, "ctime"));
  n["id"] = loose_text(id);

  Json name = first_of(user, {"nickname", "uname"});
  n["user"] = name.is_null() ? "user" : loose_text(name);
  n["user_id"] = first_of(user, {"mid", "uid"});
  if (utils::truthy(at(detail, "root_id"))) n["root_id"] = at(detail, "root_id");

  Json business = first_of(detail, {"business", "type"});
  if (business.is_null()) business = first_of(item, {"business"});
  n["business"] = business;
  const std::string kind = utils::to_lower(utils::strip(loose_text(business)));
  const bool reply_kind = kind == "reply" || kind == "comment" || kind == "评论";
  // Records which field the comment id is expected to come from. The requeue step acts only on
  // notices marked source_id, so the two places have to agree on this word.
  n["route_source"] = reply_kind && is_all_digits(loose_text(at(detail, "source_id"))) ? "source_id" : "rpid_or_business_id";
  n["legacy_comment_id"] = at(detail, "business_id");
  n["source_id"] = at(detail, "source_id");
  return n;
}

// Gives notices from the configured owner a second chance when they were closed while business_id,
// not source_id, was taken for the comment. They leave the processed list, so the check that
// follows answers them. Without a configured owner nothing happens.
void MonitorBotImpl::_requeue_source_routing_corrections(const Json& notices) {
  const std::string owner = owner_uid();
  if (owner.empty()) return;
  bool changed = false;
  for (const Json& n : notices) {
    const std::string id = loose_text(at(n, "id"));
    if (id.empty() || loose_text(at(n, "user_id")) != owner || at(n, "route_source") != "source_id") continue;
    // With equal ids the new routing would reach the same comment, and a notice not yet processed
    // needs no requeue.
    if (loose_text(at(n, "source_id")) == loose_text(at(n, "legacy_comment_id")) || !is_at_processed(id)) continue;
    if (std::find(source_routing_migrated_ids_.begin(), source_routing_migrated_ids_.end(), id) !=
        source_routing_migrated_ids_.end()) {
      continue;
    }
    processed_at_set_.erase(id);
    std::erase(processed_at_ids_, id);
    std::erase_if(at_attempts_, [&](const auto& entry) { return entry.first == id; });
    // Remembered in the state file, so that a notice is requeued once and not at each check after
    // it has been answered again.
    source_routing_migrated_ids_.push_back(id);
    utils::log("[监听][@] 修正旧通知路由，重新排队 notification=" + id + " 旧rpid=" +
                   loose_text(at(n, "legacy_comment_id")) + " 新rpid=" + loose_text(at(n, "source_id")),
               "INFO");
    changed = true;
  }
  // One save covers the whole batch, after the loop.
  if (changed) _save_at_state();
}

// ---- answering ---------------------------------------------------------------------------------------

awaitable<std::optional<std::string>> MonitorBotImpl::_generate_at_reply(Json notice) {
  // Produces the reply for one notice, with three results: nullopt when the model gave no answer,
  // an empty text when the answer holds nothing besides the AI marker, and otherwise the marked
  // reply. This status goes to the model when no video can be tied to the notice.
  Json evidence = {{"status", "no associated video"}};
  try {
    std::string bvid = loose_text(at(notice, "bvid"));
    const std::string aid = loose_text(at(notice, "aid"));
    // The details lookup needs the BV code, so a notice with only a numeric video id is resolved
    // through the site first.
    if (bvid.empty() && is_all_digits(aid) && bili_ && bili_->credential) {
      vidkit::video::Video video(std::nullopt, std::stoll(aid), *bili_->credential);
      bvid = loose_text(at(co_await video.get_info(), "bvid"));
    }
    if (!bvid.empty() && comment_mgr_) evidence = co_await comment_mgr_->toolbox().video_details(bvid);
  } catch (const std::exception& e) {
    // A failed lookup does not end the reply: the model is told that the evidence is unavailable,
    // with at most 180 code points of the error.
    evidence = {{"status", "unavailable"}, {"error", utils::cp_cut(e.what(), 180)}};
  }
  // The instructions hold the model to the evidence supplied, and the evidence is cut to 7000 code
  // points to bound the size of the request.
  const std::string user_text =
      "Reply to this Bilibili @ mention naturally and briefly. Use only the supplied evidence. Do not say the "
      "video was watched or completed; subtitles are evidence of text read, not playback. If evidence is missing, "
      "say that it cannot be confirmed. Reply in the language used by the commenter.\n\nCommenter: " +
      loose_text(at(notice, "user")) + "\nComment: " + loose_text(at(notice, "content")) + "\nEvidence: " +
      utils::cp_cut(utils::dump_json(evidence, -1), 7000);
  Json messages = Json::array({{{"role", "system"}, {"content", "You are a concise, factual Bilibili AI comment assistant."}},
                               {{"role", "user"}, {"content", user_text}}});
  services::AiCallOptions options;
  options.timeout = 60;
  options.verbose = false;
  const std::optional<std::string> answered = co_await services::try_call_ai(std::move(messages), options);
  if (!answered) co_return std::nullopt;
  // No answer means no reply: the bare marker is never posted on its own.
  if (!utils::has_text_besides_ai_marker(*answered)) co_return std::string();
  co_return utils::ensure_ai_marker(*answered);
}

// Likes the original comment with a configured probability, after a reply has gone out. The
// optional dice function replaces the random roll, which makes the choice repeatable.
awaitable<utils::Outcome> MonitorBotImpl::_maybe_like_at_comment(Json target) {
  const double chance = _reply_comment_like_probability();
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  const double roll = dice ? dice() : std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  const std::string id = loose_text(at(target, "id"));
  // Rolls lie in [0, 1), so a chance of 0 likes nothing and a chance of 1 likes every time; at
  // 0.3, a roll of 0.29 likes and one of 0.30 does not.
  if (roll >= chance) {
    utils::log("[监听][@] 不点赞原评论 rpid=" + id + " (概率 " + rounded_percent(chance) + "，本次 " + rounded_percent(roll) + ")", "INFO");
    co_return utils::Outcome::failed("本次不点赞");
  }
  utils::log("[监听][@] 选择点赞原评论 rpid=" + id + " (概率 " + rounded_percent(chance) + "，本次 " + rounded_percent(roll) + ")",
             "MENTION");
  // This outcome stands when there is no manager or client to send the like with.
  utils::Outcome liked = utils::Outcome::failed("没有评论管理器");
  if (comment_mgr_ && bili_) liked = co_await comment_mgr_->like_comment(*bili_, target);
  if (!liked) utils::log("[监听][@] 原评论点赞未完成 rpid=" + id, "WARN");
  co_return liked;
}

awaitable<int> MonitorBotImpl::_check_mentions() {
  // Stamped before the first wait, so the interval runs from start to start and a failed check
  // also waits its turn.
  _last_at_check = monotonic ? monotonic() : steady_seconds();
  int handled = 0;
  std::optional<std::string> failure;
  try {
    // A missing login takes the same path as a failed request: it is logged, counted as an error
    // and tried again at a later check.
    if (!bili_ || !bili_->credential) throw std::runtime_error("not logged in");
    Json answer = co_await vidkit::session::get_at(*bili_->credential);
    Json notices = Json::array();
    for (const Json& item : _at_items(answer)) {
      if (item.is_object()) notices.push_back(_at_notification(item));
    }
    // Runs before the notices are walked, so that a corrected one is answered in this same pass.
    _requeue_source_routing_corrections(notices);

    const Json& cfg = docs_->cfg;
    // On the first check without a state file, the notices already present are recorded as seen
    // and left unanswered, unless the settings ask for them. This keeps a new installation from
    // replying to old mentions.
    if (!has_at_baseline_ && !cfg_on(cfg, "process_existing_at_mentions", false)) {
      for (const Json& n : notices) {
        const std::string id = loose_text(at(n, "id"));
        if (!id.empty() && processed_at_set_.insert(id).second) processed_at_ids_.push_back(id);
      }
      has_at_baseline_ = true;
      // Saved even when there were no notices, because the existence of the file is what tells the
      // next start that the baseline is set.
      _save_at_state();
      co_return 0;
    }
    has_at_baseline_ = true;

    const std::int64_t limit = cfg_int(cfg, "max_replies_per_check", 5);
    const bool auto_reply = cfg_on(cfg, "auto_reply", true);
    for (const Json& n : notices) {
      // The limit counts notices brought to an end, including those closed without a reply.
      // Notices that failed do not use it up and stay open for a later check.
      if (handled >= limit) break;
      const std::string id = loose_text(at(n, "id"));
      if (is_at_processed(id)) continue;
      if (co_await _answer_mention(n, auto_reply)) ++handled;
    }
  } catch (const std::exception& e) {
    // A coroutine cannot await inside a catch handler, so the failure is kept and dealt with after
    // it.
    failure = e.what();
  }
  if (failure) {
    // A check that was cancelled from outside leaves here by exception and is neither logged nor
    // counted as an error.
    co_await utils::throw_if_caller_cancelled();
    _back_off_after_rate_limit("mentions", *failure);
    bump("errors");
    utils::log("mention check failed: " + *failure, "WARN");
    co_return 0;
  }
  bump("mentions_processed", handled);
  co_return handled;
}

void MonitorBotImpl::_give_up_mention(const Json& notice, const std::string& id) {
  // Marked as processed although unanswered, so that later checks do not take it up again.
  _mark_at_processed(id);
  utils::log("mention delivery abandoned after 3 attempts: @" + loose_text(at(notice, "user")), "WARN");
}

// Takes one notice through claim, model and posting. A done outcome means that the notice has been
// marked processed, with or without a reply; a failed one leaves it unmarked, so the next check
// meets it again. The notice is taken by value, so references into it stay valid while the
// coroutine waits.
awaitable<utils::Outcome> MonitorBotImpl::_answer_mention(Json n, bool auto_reply) {
  const std::string id = loose_text(at(n, "id"));
  const Json& comment_id = at(n, "comment_id");
  const std::string rpid = loose_text(comment_id);
  const std::string aid = loose_text(at(n, "aid"));
  const std::string root = loose_text(at(n, "root_id"));
  // Nothing can be posted without the comment and its video: the notice is done without a model call.
  if (!utils::truthy(comment_id) || aid.empty() || !comment_mgr_) {
    _mark_at_processed(id);
    co_return utils::Outcome::done("无法回复的通知");
  }
  // Asked before the claim: the comment pass may have replied to the same comment, and a second
  // reply would be a duplicate.
  if (comment_mgr_->_is_comment_answered(comment_id)) {
    utils::log("[监听][@] 已由评论通道回复，跳过重复通知 notification=" + id + " rpid=" + rpid, "INFO");
    _mark_at_processed(id);
    co_return utils::Outcome::done("已由评论通道回复");
  }
  const std::string key = WorkItems::comment_key(comment_id);
  // From here on the attempts of this notice are read from the work record of its comment.
  notice_items_[id] = key;
  WorkItems::ClaimOptions options;
  // A comment the comment scan only liked or left was not answered for whoever @-mentioned the account.
  options.reopen_handled = true;
  // Attempts counted per notice in the state file are handed over, so that moving to the comment's
  // record does not start the count again.
  options.earlier.attempts = earlier_at_attempts(id);
  // The reply hangs under the comment itself, which is therefore both target and parent; root_id
  // stays null when the notice names no thread root.
  const Json target = {{"id", comment_id},  {"aid", aid},         {"content", at(n, "content")},
                       {"user", at(n, "user")}, {"user_id", at(n, "user_id")}, {"root_id", at(n, "root_id")},
                       {"parent_id", comment_id}, {"source", "at_notification"}};
  Taken taken = co_await comment_mgr_->take_comment(target, "at_notification", options);
  // Only a held claim goes on to the model. Busy, unstored and pending leave the notice open for
  // the next check, while closed settles it by how the comment's record ended.
  switch (taken.result) {
    case Taken::Result::kBusy:
      utils::log("[监听][@] 评论正由其他通道处理，下次检查再看 notification=" + id + " rpid=" + rpid, "INFO");
      co_return utils::Outcome::failed("另一通道正在处理");
    case Taken::Result::kUnstored:
      utils::log("[监听][@] 工作记录无法读写，下次检查再看 notification=" + id, "WARN");
      co_return utils::Outcome::failed("工作记录无法读写");
    case Taken::Result::kPending: co_return utils::Outcome::failed("无法确认是否已回复");
    case Taken::Result::kClosed:
      // An answered comment needs nothing more; a record closed in another state means that the
      // comment was given up, and the notice follows it.
      if (taken.item.state == ItemState::kAnswered) {
        utils::log("[监听][@] 已由评论通道回复，跳过重复通知 notification=" + id + " rpid=" + rpid, "INFO");
        _mark_at_processed(id);
      } else {
        _give_up_mention(n, id);
      }
      co_return utils::Outcome::done("已结束");
    case Taken::Result::kHeld:
      break;
  }
  // The attempts an earlier version kept for the notice now live with its comment.
  if (std::erase_if(at_attempts_, [&](const auto& entry) { return entry.first == id; }) > 0) _save_at_state();
  // The claim belongs to taken, which lives until the coroutine ends; leaving early therefore lets
  // go of it.
  Held& held = *taken.held;
  // Ends a try that posted nothing: it counts an error, books the failure on the claim and closes
  // the notice once the claim reports that it has given up. It may be called only while the claim
  // is still held.
  const auto note_failure = [&](const std::string& reason) {
    bump("errors");
    if (held.failed(reason).given_up) {
      _give_up_mention(n, id);
      return utils::Outcome::done("已放弃");
    }
    return utils::Outcome::failed(reason);
  };
  std::string failure;
  try {
    utils::log("[监听][@] 收到通知 notification=" + id + " aid=" + aid + " rpid=" + rpid + " root=" +
                   (root.empty() ? "-" : root) + " route=" + loose_text(at(n, "route_source")) + " from=@" +
                   loose_text(at(n, "user")),
               "MENTION");
    // A reply is generated whether or not auto_reply is on; the switch decides below whether it is
    // sent.
    const std::optional<std::string> generated = co_await _generate_at_reply(n);
    if (!generated) {
      // The model could not be reached: a failed attempt, never a notice that needs no reply.
      const utils::Outcome outcome = note_failure("模型无法调用");
      if (!outcome) utils::log("[监听][@] AI 暂时无法调用，下次检查重试 notification=" + id, "WARN");
      co_return outcome;
    }
    if (generated->empty() || !auto_reply) {
      // Not attempted: the comment stays as it was for the comment channel.
      held.release();
      _mark_at_processed(id);
      co_return utils::Outcome::done("未发送");
    }
    utils::log("[监听][@] 准备回复 aid=" + aid + " rpid=" + rpid + " root=" + (root.empty() ? rpid : root) +
                   " parent=" + rpid,
               "MENTION");
    const CommentReplyResult result = co_await comment_mgr_->reply_to_comment(*bili_, target, *generated, held, true);
    if (result.sent) {
      // Both lists are updated: the comment's, so that the comment pass leaves it alone, and the
      // notice's, so that the next check skips it.
      comment_mgr_->_mark_comment_processed(comment_id);
      _mark_at_processed(id);
      bump("total_replies");
      // The like is a courtesy after the reply: its outcome is logged where it happens.
      (void)co_await _maybe_like_at_comment(target);
      co_return utils::Outcome::done("已回复");
    }
    if (result.terminal) {
      // Posting may already have ended the claim, so it is given up here only if still held. A
      // record that cannot be written is logged, and the notice is closed all the same.
      if (held.holding() && !held.give_up(result.reason)) {
        utils::log("[监听][@] 工作记录未能写入（目标已失效）rpid=" + rpid, "WARN");
      }
      comment_mgr_->_mark_comment_processed(comment_id);
      _mark_at_processed(id);
      utils::log("[监听][@] 平台拒绝该评论，已停止重试 notification=" + id + " rpid=" + rpid + ": " +
                     (result.reason.empty() ? std::string("目标已失效") : result.reason),
                 "WARN");
      co_return utils::Outcome::done("目标已失效");
    }
    // Refused before any post (a closed gate, the safety review): the claim is still held, and the
    // try counts.
    if (held.holding()) co_return note_failure(result.reason.empty() ? "未发送" : result.reason);
    // Posted: the outbox ended the try as it ended (a text whose fate is unknown stays sending).
    bump("errors");
    // The claim is gone by now, so the stored record is asked whether this was the last try.
    if (items_->look(key).state == ItemState::kGivenUp) {
      _give_up_mention(n, id);
      co_return utils::Outcome::done("已放弃");
    }
    co_return utils::Outcome::failed(result.reason.empty() ? "未发送" : result.reason);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A stopped check gives the comment back untouched (the held claim is released on the way out).
  co_await utils::throw_if_caller_cancelled();
  utils::log("[监听][@] 处理通知失败 notification=" + id + ": " + failure, "WARN");
  // Other exceptions count as a failed attempt, so a notice that keeps failing is given up in the
  // end instead of being retried forever.
  co_return note_failure(failure);
}

// ---- the monitor mode --------------------------------------------------------------------------------

bool MonitorBotImpl::_is_paused(const std::string& channel) const {
  // A channel without an entry is not paused. An entry that has run out stays in the map and is
  // ignored until the next limit overwrites it.
  auto it = rate_limit_until_.find(channel);
  return it != rate_limit_until_.end() && (monotonic ? monotonic() : steady_seconds()) < it->second;
}

void MonitorBotImpl::_back_off_after_rate_limit(const std::string& channel, std::string_view error) {
  // The site's rate limit pauses every paced call of the process; one that never lifts ends the run.
  if (error.find("-799") != std::string_view::npos || error.find("请求过于频繁") != std::string_view::npos) {
    // Affects the whole process, whereas the limit handled below pauses only the channel that met
    // it.
    api::_bili_trigger_cooldown();
  }
  if (error.find("-509") == std::string_view::npos) return;
  // Ten seconds on the same clock that _is_paused reads: a limit met at 100 pauses the channel
  // until 110, and at 110 it may run again.
  rate_limit_until_[channel] = (monotonic ? monotonic() : steady_seconds()) + 10;
  utils::log("[监听] B站 " + channel + " 请求频率受限（-509），10 秒后再试", "WARN");
}

// Logs in for the stand-alone mode and builds the client and managers that attach_agent would
// otherwise supply. On failure the reason is logged here and the outcome carries it to run.
awaitable<utils::Outcome> MonitorBotImpl::initialize() {
  own_bili_ = std::make_unique<api::BiliClient>();
  auto credential = own_bili_->_load_credential();
  // The cookie file is read only when a credential was loaded; lacking either one counts as not
  // logged in.
  std::optional<Json> cookies = credential ? api::load_cookie_file() : std::nullopt;
  if (!cookies) {
    utils::log_failure("[LOCK] 未登录B站，无法启动监听", "ERROR");
    co_return utils::Outcome::failed("未登录B站");
  }
  own_bili_->credential = credential;
  try {
    const Json& uid = at(*cookies, "DedeUserID");
    // The uid is accepted as a number or as a text of digits; other values give 0. A text too long
    // for the type makes std::stoll throw, which is reported below as a cookie failure.
    uid_ = uid.is_number() ? uid.get<std::int64_t>() : (is_all_digits(loose_text(uid)) ? std::stoll(loose_text(uid)) : 0);
    own_bili_->uid = uid_;
  } catch (const std::exception& e) {
    utils::log_failure(std::string("加载Cookie失败: ") + e.what(), "ERROR");
    co_return utils::Outcome::failed(std::string("加载Cookie失败: ") + e.what());
  }
  // Other methods use only bili_, so they work the same with this client and with one borrowed
  // from an agent.
  bili_ = own_bili_.get();
  utils::log("监听模式登录就绪 (UID: " + std::to_string(uid_) + ")", "SUCCESS");
  // Since 0: the comment intake uses no time filter.
  comment_mgr_ = std::make_shared<CommentManager>(*credential, uid_, 0);
  private_msg_mgr_ = std::make_shared<SitePrivateMessageManager>(*credential, uid_, 0, "");
  docs_->cfg = load_monitor_config(data_dir_);
  co_return utils::Outcome::done();
}

awaitable<int> MonitorBotImpl::_check_comments() {
  _last_comment_check = monotonic ? monotonic() : steady_seconds();
  int count = 0;
  std::string failure;
  // The manager's failure count keeps growing, so it is remembered here and only the difference
  // made by this pass is added to the errors.
  const std::int64_t model_failures = comment_mgr_ ? comment_mgr_->reply_model_failures() : 0;
  try {
    if (!comment_mgr_ || !bili_) throw std::runtime_error("no comment manager");
    const Json& cfg = docs_->cfg;
    // The concrete manager takes the limit and the reply switch of the monitor's settings; another
    // implementation is called with the client alone.
    if (auto* own = dynamic_cast<CommentManager*>(comment_mgr_.get())) {
      count = co_await own->process_new_comments(*bili_, cfg_int(cfg, "max_replies_per_check", 5),
                                                 cfg_on(cfg, "auto_reply", true));
    } else {
      count = co_await comment_mgr_->process_new_comments(*bili_);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Each reply the model could not be asked for is an error of the pass, whatever else happened.
  if (comment_mgr_) bump("errors", comment_mgr_->reply_model_failures() - model_failures);
  if (!failure.empty()) {
    // A cancellation is passed on before the failure is logged, so that stopping the monitor does
    // not look like a site error.
    co_await utils::throw_if_caller_cancelled();
    _back_off_after_rate_limit("comments", failure);
    utils::log("[监听] 评论检查失败: " + failure, "ERROR");
    bump("errors");
    co_return 0;
  }
  // The count goes into both counters; a pass that found nothing leaves them and the log
  // untouched.
  if (count > 0) {
    bump("comments_processed", count);
    bump("total_replies", count);
    utils::log("[监听] 处理了 " + std::to_string(count) + " 条评论", "SUCCESS");
  }
  co_return count;
}

awaitable<int> MonitorBotImpl::_check_messages() {
  const double started = monotonic ? monotonic() : steady_seconds();
  _last_msg_check = started;
  // The schedule uses the replaceable clock, while the elapsed time in the log is measured on the
  // real one.
  const double mono_start = steady_seconds();
  int count = 0;
  std::string failure;
  const std::int64_t model_failures = private_msg_mgr_ ? private_msg_mgr_->reply_model_failures() : 0;
  try {
    if (!private_msg_mgr_) throw std::runtime_error("no private-message manager");
    const Json& cfg = docs_->cfg;
    count = co_await private_msg_mgr_->process_new_messages(static_cast<int>(cfg_int(cfg, "max_replies_per_check", 5)),
                                                            cfg_on(cfg, "auto_reply", true));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (private_msg_mgr_) bump("errors", private_msg_mgr_->reply_model_failures() - model_failures);
  if (!failure.empty()) {
    co_await utils::throw_if_caller_cancelled();
    _back_off_after_rate_limit("messages", failure);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", steady_seconds() - mono_start);
    // Timeouts are recognised by the error text, curl's code 28 or the words "timed out", and
    // logged as a warning because the next interval tries again. Both kinds still count as an
    // error and return 0.
    if (failure.find("curl: (28)") != std::string::npos || utils::to_lower(failure).find("timed out") != std::string::npos) {
      utils::log(std::string("[监听][私信] 拉取超时 elapsed=") + elapsed + "s；本轮跳过，将在 " +
                     std::to_string(cfg_int(docs_->cfg, "private_msg_check_interval", 5)) + "s 后继续检查。底层错误: " +
                     utils::cp_cut(utils::failure_words(failure), 180),
                 "WARN");
    } else {
      utils::log(std::string("[监听][私信] 检查失败 elapsed=") + elapsed + "s: " + utils::cp_cut(utils::failure_words(failure), 240), "ERROR");
    }
    bump("errors");
    co_return 0;
  }
  if (count > 0) {
    bump("messages_processed", count);
    bump("total_replies", count);
    utils::log("[监听] 处理了 " + std::to_string(count) + " 条私信", "SUCCESS");
  }
  co_return count;
}

// Makes one task of both channels for the gather in _tick, so only the private message check runs
// beside them.
awaitable<int> MonitorBotImpl::_check_comment_channels() {
  // In sequence: the @ handler then skips the comments the pass just answered.
  int comments = co_await _check_comments();
  int mentions = co_await _check_mentions();
  co_return comments + mentions;
}

awaitable<void> MonitorBotImpl::_tick() {
  // Read again at each tick, so a change saved in the panel or the menu takes effect without a
  // restart.
  docs_->cfg = load_monitor_config(data_dir_);
  const Json& cfg = docs_->cfg;
  // Switched off, the monitor checks nothing but keeps its loop, and picks up work again once the
  // setting is back on.
  if (!cfg_on(cfg, "enabled", true)) co_return;
  const double now = monotonic ? monotonic() : steady_seconds();
  const auto due = [&](const std::optional<double>& last, const char* interval_key) {
    // A channel that has not been checked yet is due at once. With an interval of 5, one last
    // started at 100 is due from 105.
    return !last || now - *last >= static_cast<double>(cfg_int(cfg, interval_key, 5));
  };
  const bool comments = !_is_paused("comments") && due(_last_comment_check, "comment_check_interval");
  // Mentions have their own switch, stamp and pause but share the interval of the comments.
  const bool mentions = cfg_on(cfg, "at_mentions_enabled", true) && !_is_paused("mentions") &&
                        due(_last_at_check, "comment_check_interval");
  const bool messages = !_is_paused("messages") && due(_last_msg_check, "private_msg_check_interval");
  // An awaitable does not start until it is awaited, so the checks put in this list begin only in
  // the gather below.
  std::vector<awaitable<int>> tasks;
  if (comments && mentions) {
    tasks.push_back(_check_comment_channels());
  } else if (comments) {
    tasks.push_back(_check_comments());
  } else if (mentions) {
    tasks.push_back(_check_mentions());
  }
  if (messages) tasks.push_back(_check_messages());
  if (tasks.empty()) co_return;
  // The counters are compared as text before and after, so a tick that changed none of them writes
  // no file.
  const std::string before = docs_->stats.dump();
  co_await utils::gather(std::move(tasks), 0);
  // The panel ends the monitor by terminating it: counts are kept as they change.
  if (docs_->stats.dump() != before) _save_stats();
}

void MonitorBotImpl::_save_stats() const {
  try {
    // A monitor whose run has not started reports an uptime of zero.
    const double uptime = start_mono_ ? steady_seconds() - *start_mono_ : 0.0;
    // Saved during the run as well, so last_stop holds the time of the latest save and becomes the
    // real stop time with the final one.
    Json doc = {{"last_stop", local_iso(std::chrono::system_clock::now())}, {"stats", docs_->stats}, {"uptime_seconds", uptime}};
    fs::create_directories(data_dir_);
    utils::atomic_write_file(data_dir_ / MONITOR_STATS_FILE_NAME, utils::dump_json(doc, 2));
  } catch (const std::exception&) {
  }
}

void MonitorBotImpl::stop() {
  // Only clears the flag, which the loop looks at between its steps; to break off a wait in
  // progress, the caller also has to cancel the coroutine.
  running_ = false;
  utils::log("正在停止监听...", "INFO");
}

awaitable<utils::Outcome> MonitorBotImpl::run() {
  // The lock before the login: a monitor that may not run touches nothing (a damaged cookie file,
  // say, is set aside by the login).
  if (!take_monitor_lock()) co_return utils::Outcome::failed("单实例锁被占用");
  // A failed login gives the lock back, so that another start is not refused because of this one.
  if (utils::Outcome started = co_await initialize(); !started) {
    utils::_release_bot_lock();
    co_return started;
  }
  running_ = true;
  start_time_ = std::chrono::system_clock::now();
  start_mono_ = steady_seconds();
  const Json& cfg = docs_->cfg;
  utils::log(std::string(60, '='), "INFO");
  utils::log("📡 实时监听模式已启动", "SUCCESS");
  utils::log("  评论检查间隔: " + std::to_string(cfg_int(cfg, "comment_check_interval", 5)) + "秒", "INFO");
  utils::log("  私信检查间隔: " + std::to_string(cfg_int(cfg, "private_msg_check_interval", 5)) + "秒", "INFO");
  utils::log(std::string("  自动回复: ") + (cfg_on(cfg, "auto_reply", true) ? "开启" : "关闭"), "INFO");
  utils::log("  每次最大回复: " + std::to_string(cfg_int(cfg, "max_replies_per_check", 5)) + "条", "INFO");
  utils::log(std::string(60, '='), "INFO");
  std::string failure;
  bool cancelled = false;
  // Tells an end forced from outside from a plain stop: both leave the loop without an exception,
  // but this one makes run report failure.
  bool ended = false;  // by the site: its line is said already
  const auto say = [](const std::string& line) { utils::log_failure(line, "ERROR"); };
  try {
    // Held requests wait for their cancellation: the watches outlive every tick.
    const auto end = co_await SessionEnd::begin("实时监听", say);
    end->watch_login();
    // Texts left sending by earlier runs are looked up before the first tick can send new ones. A
    // failure there is only logged, and the loop starts anyway.
    co_await settle_left_sending("实时监听启动");
    while (running_) {
      // Asked before each tick, so that no further requests start once the rate limit has
      // outlasted its allowance.
      if (rate_limit_outlasted("实时监听", say)) {
        ended = true;
        break;
      }
      using namespace boost::asio::experimental::awaitable_operators;
      // Runs the tick against the wait for the session's end; whichever finishes first cancels the
      // other. Index 1 is the wait, so the session has ended and a tick still in progress was
      // broken off.
      if ((co_await (_tick() || end->wait())).index() == 1) {
        ended = true;
        break;
      }
      // Skips the pause when stop was called during the tick.
      if (!running_) break;
      // One second is the grain of the schedule: an interval of 5 is honoured to about a second,
      // plus the time that the tick itself takes.
      co_await utils::async_sleep(1);
    }
  } catch (const std::exception& e) {
    // The exception is sorted here and reported below: a cancellation is a normal end and adds no
    // error.
    cancelled = utils::is_cancellation(e);
    if (!cancelled) failure = utils::failure_words(e);
  }
  if (cancelled) {
    utils::log("📡 监听模式被取消", "INFO");
  } else if (!failure.empty()) {
    utils::log_failure("监听主循环异常: " + failure, "ERROR");
    bump("errors");
  }
  running_ = false;
  // Written while the lock is still held, so a monitor started next cannot have its statistics
  // overwritten by this one.
  _save_stats();
  utils::_release_bot_lock();
  const std::string left = left_sending_words();
  utils::log("📡 实时监听模式已停止" + (left.empty() ? std::string() : "；留待下次启动：" + left), "INFO");
  // A failure of the loop takes precedence; a cancelled run has neither reason set and so counts
  // as a good end.
  if (!failure.empty()) co_return utils::Outcome::failed(failure);
  // Ended by the site or the data folder: its line was said when it happened.
  if (ended) co_return utils::Outcome::failed("会话已结束");
  co_return utils::Outcome::done();
}

Json MonitorBotImpl::get_status() const {
  Json status = {{"running", running_}, {"start_time", nullptr}, {"uptime", ""}, {"uid", uid_},
                 {"config", docs_->cfg}, {"stats", docs_->stats}, {"last_comment_check", nullptr},
                 {"last_msg_check", nullptr}};
  if (start_time_) status["start_time"] = local_iso(*start_time_);
  // Uptime is shown only while running: 3725 seconds read "1h 2m 5s".
  if (running_ && start_mono_) {
    const auto total = static_cast<std::int64_t>(steady_seconds() - *start_mono_);
    status["uptime"] = std::to_string(total / 3600) + "h " + std::to_string(total % 3600 / 60) + "m " +
                       std::to_string(total % 60) + "s";
  }
  // The checks are stamped on the monotonic clock; the status shows them as wall-clock times.
  const auto wall = [&](const std::optional<double>& mono) -> Json {
    if (!mono) return nullptr;
    // The two clocks have no common zero, so the age of the stamp is taken on the steady clock and
    // subtracted from the current wall-clock time.
    const double ago = steady_seconds() - *mono;
    return local_iso(std::chrono::system_clock::now() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(ago)));
  };
  // With a replaced clock the stamps cannot be compared with the steady clock, so the two fields
  // stay null.
  if (!monotonic) {
    status["last_comment_check"] = wall(_last_comment_check);
    status["last_msg_check"] = wall(_last_msg_check);
  }
  return status;
}

// Succeeds at once when the process already holds the lock. This lets the entry points take it
// before building the monitor and run ask for it again.
bool take_monitor_lock() { return utils::bot_lock_held() || utils::_acquire_bot_lock(utils::LockHolder::kMonitor); }

MonitorBotImpl& get_monitor() {
  // Created at the first call, which is also when its files are read, and then shared by later
  // callers.
  static MonitorBotImpl monitor;
  return monitor;
}

bool is_monitor_running() { return get_monitor().running(); }

awaitable<utils::Outcome> monitor_async_main() {
  // Before the monitor is built: building it reads its files.
  if (!take_monitor_lock()) co_return utils::Outcome::failed("单实例锁被占用");
  MonitorBotImpl bot;
  co_return co_await bot.run();
}

namespace {

// Takes the lock, then runs a new monitor on a new event loop until it ends, SIGINT or SIGTERM;
// whether it ran to a good end, and whether it was interrupted (neither when the lock was refused).
std::pair<bool, bool> run_monitor_until_signal() {
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  bool interrupted = false;
  bool ok = false;
  // Before the monitor is built: building it reads its files.
  if (!take_monitor_lock()) return {false, false};
  auto bot = std::make_shared<MonitorBotImpl>();
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // The wait also completes when the run cancels it at its end; that is no interrupt.
    if (ec) return;
    interrupted = true;
    // The flag ends the loop at its next look, and the cancellation below breaks off the request
    // or sleep it is waiting in.
    bot->stop();
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  std::exception_ptr failure;
  boost::asio::co_spawn(io, bot->run(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, utils::Outcome result) {
                          // Without this the pending signal wait would keep the event loop busy,
                          // and io.run would not return after the monitor has ended.
                          signals.cancel();
                          failure = e;
                          ok = result.ok;
                        }));
  // Blocks until the monitor has finished, so the handlers above may refer to the local variables.
  io.run();
  // Rethrown outside the loop, so the caller sees an error of the run as an ordinary exception.
  if (failure) std::rethrow_exception(failure);
  return {ok, interrupted};
}

void print_colour(const std::string& text, const char* colour) {
  // The colour is the number of a terminal colour sequence, such as "36" for cyan.
  utils::print_coloured_line("\033[" + std::string(colour) + "m", utils::shown_text(text));
}

}  // namespace

// The exit status is 0 after a good end or an interrupt, and 1 after a refused lock, a failed run
// or an exception.
int monitor_main() {
  const std::string rule(60, '=');
  print_colour(rule, "36");
  print_colour("  📡 实时监听模式", "36");
  print_colour("  不刷视频 · 专盯私信+评论 · 实时AI回复", "36");
  print_colour(rule, "36");
  int status = 0;
  try {
    const auto [ok, interrupted] = run_monitor_until_signal();
    if (interrupted) {
      print_colour("📡 监听模式已中断", "33");
    } else if (!ok) {
      status = 1;  // the run has said why on standard error
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ERROR] 监听异常: %s\n", utils::failure_words(e).c_str());
    status = 1;
  }
  // Also covers an exception that left the run before its own release.
  utils::_release_bot_lock();
  return status;
}

void configure_monitor_cli() {
  // This copy only feeds the menu's display; edits are applied to the stored settings, and the
  // copy is replaced after each save.
  Json cfg = load_monitor_config();
  const auto ask = [](const std::string& prompt) -> std::optional<std::string> {
    std::cout << prompt << std::flush;
    std::string line;
    // The end of the input is kept apart from an empty line, so that the menu can stop on the one
    // and ask again on the other.
    if (!std::getline(std::cin, line)) return std::nullopt;
    return std::string(utils::strip(line));
  };
  const auto ask_int = [&](const std::string& prompt) -> std::optional<long long> {
    auto entry = ask(prompt + ": ");
    long long value = 0;
    if (entry) {
      auto [p, ec] = std::from_chars(entry->data(), entry->data() + entry->size(), value);
      // The whole entry must be a number: "10" is accepted, while "10s", an empty line or the end
      // of the input changes nothing.
      if (ec == std::errc() && p == entry->data() + entry->size() && !entry->empty()) return value;
    }
    print_colour("未修改。", "33");
    return std::nullopt;
  };
  for (;;) {
    print_colour(std::string(52, '='), "36");
    std::cout << "实时监听设置\n"
              << "1. 自动回复: " << (cfg_on(cfg, "auto_reply", true) ? "开启" : "关闭") << "\n"
              << "2. 评论/@我检查间隔: " << cfg_int(cfg, "comment_check_interval", 5) << " 秒\n"
              << "3. 私信检查间隔: " << cfg_int(cfg, "private_msg_check_interval", 5) << " 秒\n"
              << "4. 每轮最大处理数: " << cfg_int(cfg, "max_replies_per_check", 5) << "\n"
              << "5. 启动实时监听\n"
              << "0. 返回\n";
    auto choice = ask("请选择: ");
    // Once the input has ended, further prompts would fail at once, so the menu returns instead of
    // looping.
    if (!choice) {
      std::cout << "\n";
      return;
    }
    // The change made to the settings as they are stored when it is saved: one made elsewhere since
    // this menu read them (in the panel, say) stays.
    std::function<void(Json&)> change;
    if (*choice == "0") return;
    if (*choice == "1") {
      // Flips the value found in the file at saving time, which may differ from the one on
      // display.
      change = [](Json& stored) { stored["auto_reply"] = !cfg_on(stored, "auto_reply", true); };
    } else if (*choice == "2" || *choice == "3" || *choice == "4") {
      const char* key = *choice == "2" ? "comment_check_interval" : *choice == "3" ? "private_msg_check_interval"
                                                                                   : "max_replies_per_check";
      const char* prompt = *choice == "2" ? "评论/@我检查间隔（最少 5 秒）"
                           : *choice == "3" ? "私信检查间隔（最少 5 秒）"
                                            : "每轮最大处理数（1-20）";
      if (auto value = ask_int(prompt)) {
        // Values out of range are moved to the nearest bound: an interval of 3 becomes 5 and one
        // of 50 becomes 20, while a reply count of 0 becomes 1.
        const long long fitted = *choice == "4" ? std::clamp<long long>(*value, 1, 20) : std::clamp<long long>(*value, 5, 20);
        // The lambda copies the pointer in key, which stays valid because it points to a string
        // literal.
        change = [key, fitted](Json& stored) { stored[key] = fitted; };
      }
    } else if (*choice == "5") {
      // Every change above was saved when it was made: the monitor reads them from the file.
      auto [ok, interrupted] = run_monitor_until_signal();
      (void)ok;
      if (interrupted) print_colour("监听已停止。", "33");
      return;
    } else {
      print_colour("无效选项。", "33");
    }
    // An invalid choice or a refused number leaves no change to apply, and the menu is shown
    // again.
    if (!change) continue;
    if (std::optional<Json> saved = update_monitor_config(change, core::DATA_DIR())) {
      // Taking over the settings as written also brings edits made elsewhere into the menu. After
      // a failed save the old display stays.
      cfg = std::move(*saved);
      print_colour("监听配置已保存。", "32");
    } else {
      print_colour("[ERROR] 监听配置保存失败，未应用修改", "31");
    }
  }
}

void install_mention_watcher_factory() {
  // Each call of the factory builds a new monitor. It has no login of its own, so its mention
  // checks fail until attach_agent has given it a client.
  set_mention_watcher_factory([] { return std::make_shared<MonitorBotImpl>(); });
}

}  // namespace mirawen::brain
