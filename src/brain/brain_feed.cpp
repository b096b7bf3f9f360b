// The feed batches of the agent and its side of the link to the local recommendation service.

#include "brain/brain_init.hpp"

#include "core/config.hpp"
#include "core/json_util.hpp"
#include "fw_bridge/config_bridge.hpp"
#include "fw_bridge/fw_auditor.hpp"
#include "fw_bridge/fw_client.hpp"
#include "knowledge/kb_classifier.hpp"
#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace mirawen::brain {

namespace {

// A copy of one setting of section `fw`, or `fallback` when it is missing.
Json fw_setting(const char* key, Json fallback) {
  // The lock is held until the result has been copied. An explicit null counts as missing and
  // gives the fallback too.
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  auto sec = cfg.find("fw");
  if (sec == cfg.end() || !sec->is_object()) return fallback;
  auto it = sec->find(key);
  return it == sec->end() || it->is_null() ? fallback : *it;
}

bool fw_flag(const char* key, bool fallback) { return core::detail::truthy(fw_setting(key, fallback)); }

// Strict about the type: a number written as a string, such as "20", is not converted and gives
// the fallback.
double fw_number(const char* key, double fallback) {
  Json v = fw_setting(key, fallback);
  return v.is_number() ? v.get<double>() : fallback;
}

std::string fw_text(const char* key, const std::string& fallback) {
  Json v = fw_setting(key, fallback);
  return v.is_string() ? v.get<std::string>() : fallback;
}

// Hours as the settings give them: 24 for 24.0, 1.5 for 1.5.
std::string hours_text(double v) {
  char buf[64];
  // Whole values avoid %g because it switches to an exponent for large numbers: 1000000 would
  // print as 1e+06.
  if (v == std::floor(v)) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%g", v);
  }
  return buf;
}

// Texts of a list member, the first `n`.
std::vector<std::string> first_texts(const Json& map, const char* key, std::size_t n) {
  // Entries that are not strings are kept as their JSON text and count towards `n`, so a profile
  // with structured interests still yields something readable. A missing or non-array member gives
  // an empty list.
  std::vector<std::string> out;
  auto it = map.find(key);
  if (it == map.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (out.size() >= n) break;
    out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

std::size_t list_size(const Json& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && it->is_array() ? it->size() : 0;
}

// Returns a reference into the argument, or to a static empty object when the path profile/surface
// is absent. The argument must outlive the result, so do not pass a temporary.
const Json& surface_of(const Json& profile_map) {
  static const Json empty = Json::object();
  auto p = profile_map.find("profile");
  if (p == profile_map.end() || !p->is_object()) return empty;
  auto s = p->find("surface");
  return s != p->end() && s->is_object() ? *s : empty;
}

}  // namespace

// ---- the feed ----------------------------------------------------------------------------------

awaitable<Json> BrainInitMixin::fetch_native_batch() {
  // An answer that is not an array becomes an empty one, so callers need only test empty().
  Json batch = co_await bili.get_recommendations();
  if (!batch.is_array()) co_return Json::array();
  for (auto& item : batch) {
    // The tag is what count_batch reads to credit the source. Entries that are not objects are
    // passed on untagged, since indexing them by key would throw.
    if (item.is_object()) item["_source"] = "native";
  }
  co_return batch;
}

awaitable<Json> BrainInitMixin::fetch_fw_batch() {
  int limit = static_cast<int>(fw_number("recommendation_fetch_limit", 20));
  auto items = co_await fw_client->get_recommendations(limit);
  Json batch = Json::array();
  // No answer from the service and an answer without items look the same to callers: an empty
  // array, which makes _get_cached_recommendations fall back to the native feed.
  if (!items) co_return batch;
  for (const auto& item : *items) {
    Json entry = item.to_bili_format();
    entry["_source"] = "fw";
    batch.push_back(std::move(entry));
  }
  co_return batch;
}

// Credits a whole batch to one source, read from its first entry; this works because each fetch
// method fills a batch from a single source. Call it once per batch, or the statistics count the
// same recommendations twice.
void BrainInitMixin::count_batch(const Json& batch) {
  if (batch.empty()) return;
  const bool fw = batch.front().value("_source", std::string()) == "fw";
  // The tracker takes the batch size in one call while the auditor gets one record per entry: 20
  // entries tagged fw mean one call with 20 here and 20 records below.
  if (_fw_ab_tracker) _fw_ab_tracker->record_recommend(fw ? "fw" : "native", static_cast<int>(batch.size()));
  if (_fw_auditor) {
    for (std::size_t i = 0; i < batch.size(); ++i) _fw_auditor->record("recommend", fw ? "fw" : "native");
  }
}

awaitable<void> BrainInitMixin::_prefetch_recommendations() {
  // Held during the fetch on purpose: a reader arriving meanwhile waits in
  // _get_cached_recommendations and receives this batch instead of starting a second request.
  auto guard = co_await _prefetch_lock.lock();
  try {
    if (fw_live()) {
      Json batch = co_await fetch_fw_batch();
      if (batch.empty()) {
        // Dropping the old batch sends the next reader to the direct path, which tries the service
        // again and then the native feed.
        _prefetched_recs.reset();
      } else {
        // Counting comes before the move, because the moved-from batch no longer holds the
        // entries.
        count_batch(batch);
        _prefetched_recs = std::make_unique<Json>(std::move(batch));
      }
    } else {
      Json batch = co_await fetch_native_batch();
      if (!batch.empty()) {
        count_batch(batch);
        _prefetched_recs = std::make_unique<Json>(std::move(batch));
      }
    }
  } catch (const std::exception&) {
    _prefetched_recs.reset();
  }
  // Reached after success as well as after a failure, outside the handler because co_await is not
  // allowed inside one.
  co_await utils::throw_if_caller_cancelled();
}

// Sources are tried in order: the prefetched batch, a direct fetch from the service, then the
// native feed, whose result is returned even when empty.
awaitable<Json> BrainInitMixin::_get_cached_recommendations() {
  std::unique_ptr<Json> taken;
  {
    auto guard = co_await _prefetch_lock.lock();
    // Moving the pointer out leaves it null, so a prefetched batch is handed out once. The inner
    // block releases the lock before any direct fetch begins.
    taken = std::move(_prefetched_recs);
  }
  if (taken && taken->is_array() && !taken->empty()) {
    utils::log("📡 [预取命中] 使用后台预加载的推荐流", "SCAN");
    // Not counted here: _prefetch_recommendations already did so when it stored the batch.
    co_return std::move(*taken);
  }
  if (fw_live()) {
    Json batch = co_await fetch_fw_batch();
    if (!batch.empty()) {
      utils::log("[FW] 直接拉取 " + std::to_string(batch.size()) + " 条推荐", "SCAN");
      count_batch(batch);
      co_return batch;
    }
    utils::log("[FW] 拉取失败，降级为原有推荐流", "WARN");
  }
  Json batch = co_await fetch_native_batch();
  count_batch(batch);
  co_return batch;
}

// ---- the link ----------------------------------------------------------------------------------

awaitable<void> BrainInitMixin::_init_fw_bridge() {
  // The link is opt-in: without the setting the method ends before any client, auditor or tracker
  // is created.
  if (!fw_flag("enabled", false)) {
    utils::log("[FW] 未启用，使用原有推荐流", "INFO");
    co_return;
  }
  // Carries the failure text out of the catch handler, so that the cancellation check can be
  // awaited before the message is logged.
  std::string error;
  try {
    const std::string base_url = fw_text("base_url", fw_bridge::kDefaultBaseUrl);
    // The service is local: a remote one would receive the viewing events and write into the
    // decision prompt.
    if (!fw_bridge::is_loopback_url(base_url)) {
      utils::log("[FW] ⚠️ 服务地址不是本机回环地址，保持原有推荐流: " + base_url, "WARN");
      fw_enabled = false;
      co_return;
    }
    const double timeout = fw_number("health_check_timeout_seconds", 5);
    // The start-up limit is three times the health check timeout, so the default of 5 gives 15.
    // Launching the service is off unless auto_launch is set.
    auto status = co_await fw_bridge::ensure_fw_ready(
        base_url, fw_flag("auto_launch", false), fw_text("launch_cwd", ""),
        fw_text("launch_command", fw_bridge::kDefaultLaunchCommand), timeout * 3, 2.0);
    if (!status.online) {
      utils::log("[FW] ⚠️ 无法连接，降级为原有推荐流: " + status.error, "WARN");
      fw_enabled = false;
      co_return;
    }
    // The client is created before fw_enabled becomes true, since the methods below use fw_client
    // as soon as fw_live() lets them through.
    fw_client = std::make_shared<fw_bridge::FWClient>(base_url, timeout);
    fw_enabled = true;
    if (fw_flag("explore_mode_fallback", true)) {
      co_await fw_bridge::auto_detect_mode(*fw_client);
    } else {
      fw_client->set_mode(fw_bridge::FWMode::PRECISION);
      utils::log("[FW] 探索模式自动切换已关闭，使用默认精准模式", "INFO");
    }
    utils::log("[FW] ✅ 集成就绪 | 模式: " + fw_bridge::mode_value(fw_client->mode()) + " | " + fw_client->base_url(),
               "SUCCESS");
    // Auditor and tracker are optional and independent of each other. Their users test the
    // pointers for null, which is how these two settings take effect elsewhere.
    if (fw_flag("audit_enabled", true)) {
      _fw_auditor = std::make_shared<fw_bridge::FWAuditor>();
      utils::log("[FW] 📊 效能审计器已初始化", "CONFIG");
    }
    if (fw_flag("ab_test_enabled", true)) {
      _fw_ab_tracker = std::make_shared<fw_bridge::ABComparisonTracker>(
          static_cast<int>(fw_number("ab_window_size", 200)));
      utils::log("[FW] ⚖️ AB对比跟踪器已初始化", "CONFIG");
    }
    co_return;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("[FW] 初始化异常: " + error, "WARN");
  // The exception may have come after fw_enabled was set, for example from the mode detection, so
  // it has to be switched off again.
  fw_enabled = false;
}

// Best effort: a failed report is neither logged nor returned, because the caller gets no outcome.
awaitable<void> BrainInitMixin::_report_to_fw(std::string bvid, bool learned, double score, std::string topic) {
  if (!fw_live() || !fw_flag("event_report_enabled", true)) co_return;
  const char* type = learned ? "watch" : "skip";
  const utils::Outcome sent =
      co_await fw_client->report_event(bvid, type, Json{{"score", score}, {"learned", learned}, {"topic", topic}});
  if (sent) utils::log("[FW] 事件回传: " + bvid + " (" + type + ")", "DEBUG");
}

awaitable<utils::Outcome> BrainInitMixin::_feedback_to_fw(Json fw_id, double score) {
  // The integer test must precede get<>, which would throw on a string or null id. An id of 0
  // counts as having none.
  if (!fw_live() || !fw_id.is_number_integer() || fw_id.get<std::int64_t>() == 0) co_return utils::Outcome::failed();
  if (!fw_flag("feedback_enabled", true)) co_return utils::Outcome::failed();
  const bool explore = fw_client->mode() == fw_bridge::FWMode::EXPLORE;
  // Exploring lowers both bars. A score of 5.5 is a like while exploring but a dismiss otherwise;
  // 3.5 is a dismiss while exploring and a dislike otherwise.
  const double like_at = explore ? 5.0 : 7.0, dismiss_at = explore ? 3.0 : 4.0;
  std::string type, note;
  if (score >= like_at) {
    type = "like";
    note = explore ? "探索中发现不错的内容" : "高质量内容，对我帮助大";
  } else if (score >= dismiss_at) {
    type = "dismiss";
    note = explore ? "探索中，一般" : "看了但收获不大";
  } else {
    type = "dislike";
    note = explore ? "探索中，不感兴趣" : "纯浪费时间";
  }
  const auto id = fw_id.get<std::int64_t>();
  utils::Outcome sent = co_await fw_client->report_feedback(id, type, note);
  if (sent) utils::log("[FW] 推荐反馈: ID=" + std::to_string(id) + " → " + type, "DEBUG");
  co_return sent;
}

// Null means no profile, whether the link is down, the sync is turned off or the answer is not an
// object. The counts serve the log only; the profile is returned whole.
awaitable<Json> BrainInitMixin::_sync_profile_from_fw() {
  if (!fw_live() || !fw_flag("profile_sync_enabled", true)) co_return Json(nullptr);
  Json profile = co_await fw_client->get_profile_summary();
  if (!profile.is_object()) co_return Json(nullptr);
  const Json& surface = surface_of(profile);
  const std::size_t primary = list_size(surface, "primary_interests");
  const std::size_t secondary = list_size(surface, "secondary_interests");
  if (primary + secondary > 0) {
    utils::log("[FW] 画像同步: " + std::to_string(primary) + " 个主兴趣, " + std::to_string(secondary) + " 个副兴趣",
               "SCAN");
  }
  co_return profile;
}

awaitable<std::string> BrainInitMixin::_inject_fw_profile_to_prompt() {
  Json profile = co_await _sync_profile_from_fw();
  if (!profile.is_object()) co_return std::string();
  // Refers into `profile`, which stays in the coroutine frame until the text is built.
  const Json& surface = surface_of(profile);
  std::vector<std::string> parts;
  auto add = [&](const char* label, const std::vector<std::string>& items) {
    // An empty list adds nothing, so no label appears in the prompt without content behind it.
    if (!items.empty()) parts.push_back(label + utils::join(items, ", "));
  };
  add("FW兴趣: ", first_texts(surface, "primary_interests", 8));
  add("FW排除: ", first_texts(surface, "dislikes", 5));
  add("FW探索方向: ", first_texts(surface, "secondary_interests", 5));
  if (auto s = profile.find("summary"); s != profile.end() && s->is_string() && !s->get_ref<const std::string&>().empty()) {
    parts.push_back("FW画像摘要: " + s->get<std::string>());
  }
  // Without any part the result is empty, not a bare heading, so it can be added to a prompt
  // unconditionally.
  if (parts.empty()) co_return std::string();
  co_return "\n[📊 Feedwright 画像] " + utils::join(parts, " | ") + "\n";
}

// A gap is a category with fewer than three notes. Without a classifier there are no gaps to
// report, and the result is an empty array.
Json BrainInitMixin::knowledge_gaps() const {
  Json gaps = Json::array();
  if (!classifier) return gaps;
  // value() returns a copy, and binding it to a const reference keeps that copy alive for the
  // whole loop.
  const Json& index = classifier->metadata().value("file_index", Json::object());
  for (const auto& [path, entries] : index.items()) {
    // The uncategorised notes name no topic to steer.
    if (path == "未分类" || path.empty()) continue;
    // An entry that is not an array counts as zero notes and is therefore reported as a gap.
    const std::size_t notes = entries.is_array() ? entries.size() : 0;
    if (notes >= 3) continue;
    const auto slash = path.rfind('/');
    // Only the last path segment names the topic: "a/b/c" gives "c". Coverage is a tenth per note,
    // so with the cut at three it is 0, 0.1 or 0.2.
    gaps.push_back(Json{{"topic", slash == std::string::npos ? path : path.substr(slash + 1)},
                        {"coverage", std::min(static_cast<double>(notes) / 10.0, 1.0)}});
  }
  return gaps;
}

awaitable<void> BrainInitMixin::_push_knowledge_gaps_to_fw() {
  if (!fw_live()) co_return;
  std::string error;
  try {
    Json gaps = knowledge_gaps();
    if (gaps.empty()) co_return;
    // The raw pointer only lends the client; fw_client keeps ownership and must stay set until the
    // call has finished.
    int count = co_await fw_bridge::sync_knowledge_gaps_to_fw(std::move(gaps), fw_client.get());
    if (count > 0) utils::log("[FW] 知识盲区同步完成: " + std::to_string(count) + " 个领域已调整权重", "CONFIG");
    co_return;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("[FW] 知识盲区同步失败: " + error, "DEBUG");
}

awaitable<void> BrainInitMixin::_inject_curiosity_from_diary(Json diary_entry) {
  if (!fw_live() || !fw_flag("profile_sync_enabled", true)) co_return;
  std::string error;
  try {
    // One value serves both as the lifetime passed along with the keywords and as the text of the
    // log line, where 24.0 is shown as 24.
    const double ttl = fw_number("curiosity_keyword_ttl_hours", 24);
    auto words = co_await fw_bridge::inject_curiosity_from_diary(std::move(diary_entry), fw_client.get(), ttl);
    if (!words.empty()) {
      utils::log("[FW] 好奇心关键词已注入 (" + std::to_string(words.size()) + "个), TTL=" + hours_text(ttl) + "h",
                 "CONFIG");
    }
    co_return;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("[FW] 好奇心注入异常: " + error, "DEBUG");
}

awaitable<void> BrainInitMixin::_apply_strategy_to_fw(Json evolution_result) {
  if (!fw_live()) co_return;
  std::string error;
  try {
    // No strategy lines in the evolution result means nothing to apply, and the method ends
    // without calling the service.
    auto lines = fw_bridge::extract_strategy_lines(evolution_result);
    if (!lines) co_return;
    Json result = co_await fw_bridge::parse_and_apply_strategy(*lines, fw_client.get());
    // On a non-const Json, a missing key is inserted as null, and null counts as empty, so an
    // answer without "applied" logs nothing and does not throw.
    if (!result["applied"].empty()) {
      utils::log("[FW] 策略同步: " + std::to_string(result["applied"].size()) + " 条已应用", "CONFIG");
    }
    co_return;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("[FW] 策略同步异常: " + error, "DEBUG");
}

// Unlike _apply_strategy_to_fw, this hands over the whole evolution result together with the
// comparison context, and it also reports how many items were skipped.
awaitable<void> BrainInitMixin::_apply_strategy_to_fw_v2(Json evolution_result, std::string ab_context) {
  if (!fw_live()) co_return;
  std::string error;
  try {
    Json result = co_await fw_bridge::apply_evolution_to_fw(std::move(evolution_result), fw_client.get(), ab_context);
    if (!result["applied"].empty()) {
      utils::log("[FW] 进化策略联动: " + std::to_string(result["applied"].size()) + " 条已应用 (+" +
                     std::to_string(result["skipped"].size()) + " 条跳过)",
                 "CONFIG");
    }
    co_return;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("[FW] 进化联动异常: " + error, "DEBUG");
}

void BrainInitMixin::_record_fw_audit(const std::string& source, const std::string& bvid, const std::string& title,
                                      double score, bool learned, const std::string& skip_reason,
                                      const std::string& topic, const std::string& up_name, double duration) {
  // A score of zero or less is taken as no rating; recording it would pull down the averages of
  // its source.
  if (score <= 0) return;
  if (_fw_auditor) _fw_auditor->record_decision(source, bvid, title, score, learned, topic, skip_reason);
  if (_fw_ab_tracker) {
    // The tracker compares exactly two sources, so any name other than "fw" is filed as native,
    // while the auditor above keeps the name it was given. The skip reason goes to the auditor
    // alone, author and duration to the tracker alone.
    _fw_ab_tracker->record_decision(source == "fw" ? "fw" : "native", bvid, title, score, learned, up_name, duration,
                                    topic);
  }
}

void BrainInitMixin::_maybe_audit_report() {
  if (!_fw_auditor || !_fw_auditor->should_report()) return;
  try {
    utils::log(_fw_auditor->format_report(), "AUDIT");
    // Marked only after the report was built and logged, so a report that throws stays due for the
    // next call. The exception goes no further, as an audit must not disturb the session.
    _fw_auditor->mark_reported();
  } catch (const std::exception&) {
  }
}

// Auditor text first, tracker text second, one per line; empty when neither exists or neither has
// anything to say.
std::string BrainInitMixin::_get_fw_audit_context() {
  std::vector<std::string> parts;
  if (_fw_auditor) {
    if (std::string c = _fw_auditor->get_evolution_context(); !c.empty()) parts.push_back("[效能审计] " + c);
  }
  if (_fw_ab_tracker) {
    if (std::string c = _fw_ab_tracker->evolution_context(); !c.empty()) parts.push_back(c);
  }
  return utils::join(parts, "\n");
}

}  // namespace mirawen::brain
