/*
 * Talks to the recommendation service over HTTP and, if needed, starts it as a separate process.
 * The client's requests all pass through send(), which turns a failed exchange into an answer
 * without a 200 status; the methods above it translate that into false, nullopt, null or a failed
 * Outcome. Writes are built as JSON and judged by status alone, while reads also check the shape
 * of the reply. At startup ensure_fw_ready() probes, launches and polls until the service answers,
 * and auto_detect_mode() then picks the mode from the stored profile. That mode changes only how
 * recommendations are requested.
 */
#include "fw_bridge/fw_client.hpp"

#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/regex.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

// POSIX leaves the declaration of environ to the program; launch_fw() passes it on so that the
// service inherits this process's environment.
extern char** environ;

namespace mirawen::fw_bridge {

namespace {

// Used for events, feedback and profile edits in place of the client's own timeout_, which governs
// reads and the refresh.
constexpr double kWriteTimeout = 5.0;

// A missing key or a value of another type gives an empty string, so one odd field does not throw
// away the whole entry.
std::string text_at(const Json& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fractions are cut off, not rounded: 93.7 becomes 93. A number sent as text counts as missing and
// gives 0.
std::int64_t whole_at(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The number as the service's logs show it: 15 for 15.0, 7.5 for 7.5.
std::string plain_number(double v) {
  // %g alone would print 1500000 as 1.5e+06, so whole values below 1e15 are written out in full.
  if (v == std::floor(v) && std::abs(v) < 1e15) return fixed0(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A write the service took answers 200; anything else, or no answer (status 0), failed.
utils::Outcome accepted(int status) {
  if (status == 200) return utils::Outcome::done();
  return utils::Outcome::failed(status == 0 ? "推荐服务无法连接" : "推荐服务回答 HTTP " + std::to_string(status));
}

}  // namespace

std::string mode_value(FWMode mode) { return mode == FWMode::PRECISION ? "precision" : "explore"; }

// Never rejects an entry: anything but an object yields a default item, and each unusable field
// falls back on its own.
RecommendationItem RecommendationItem::from_json(const Json& entry) {
  RecommendationItem item;
  if (!entry.is_object()) return item;
  item.bvid = text_at(entry, "bvid");
  item.title = text_at(entry, "title");
  item.up_name = text_at(entry, "up_name");
  item.cover_url = text_at(entry, "cover_url");
  item.expression = text_at(entry, "expression");
  item.topic_label = text_at(entry, "topic_label");
  item.duration = whole_at(entry, "duration");
  item.content_id = text_at(entry, "content_id");
  // Assigned only when a string is present, so that the member's default survives; text_at() would
  // overwrite it with an empty string.
  if (auto it = entry.find("source_platform"); it != entry.end() && it->is_string()) {
    item.source_platform = it->get<std::string>();
  }
  item.content_url = text_at(entry, "content_url");
  // The service calls this field "id". If it is absent the value is 0, which report_feedback()
  // refuses to send.
  item.recommendation_id = whole_at(entry, "id");
  return item;
}

// Reshapes the item into the nested form with "owner" and "pic". The numeric ids are fixed at 0
// because the item carries none; the underscore keys hold the service's own data, with _fw_id
// being the number that report_feedback() takes.
Json RecommendationItem::to_bili_format() const {
  return Json{{"bvid", bvid},
              {"title", title},
              {"pic", cover_url},
              {"owner", {{"name", up_name}, {"mid", 0}}},
              {"id", 0},
              {"aid", 0},
              {"duration", duration},
              {"_fw_id", recommendation_id},
              {"_fw_reason", expression},
              {"_fw_topic", topic_label},
              {"_source", "feedwright"}};
}

FWClient::FWClient(std::string base_url, double timeout) : base_url_(std::move(base_url)), timeout_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// The exchange returns the previous mode in the same step, and only a real change is logged.
void FWClient::set_mode(FWMode mode) {
  FWMode old = mode_.exchange(mode);
  if (old != mode) utils::log("[FW] 模式切换: " + mode_value(old) + " → " + mode_value(mode), "CONFIG");
}

// The arguments are taken by value so that they live in the coroutine's frame while the request is
// suspended. An exception from the request leaves the answer at its initial state, which callers
// see as a status other than 200.
awaitable<FWClient::Answer> FWClient::send(std::string method, std::string path_and_query, std::string body,
                                           double timeout) {
  vidkit::HttpRequest req;
  req.method = std::move(method);
  req.url = base_url_ + path_and_query;
  req.timeout = timeout;
  // The service is local: an environment proxy must not carry the viewing events elsewhere.
  req.trust_env = false;
  // A redirect comes back as its own 3xx status and so counts as a failure for the callers.
  req.follow_redirects = false;
  // Requests without a body, such as the GETs and the refresh, carry no Content-Type.
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  Answer answer;
  bool failed = false;
  try {
    auto res = co_await vidkit::http_request(std::move(req));
    answer.status = res.status;
    answer.body = std::move(res.body);
  } catch (const std::exception&) {
    // C++ forbids co_await inside a catch block, so the handler only sets a flag and the awaiting
    // check follows after it.
    failed = true;
  }
  if (failed) co_await utils::throw_if_caller_cancelled();
  co_return answer;
}

awaitable<bool> FWClient::health_check() {
  auto answer = co_await send("GET", "/api/health", "", timeout_);
  co_return answer.status == 200;
}

// Every unusable result is nullopt: a bad status, broken JSON, a missing list or an empty one. A
// caller that gets a vector can rely on at least one item.
awaitable<std::optional<std::vector<RecommendationItem>>> FWClient::get_recommendations(int limit) {
  std::string path = "/api/recommendations";
  // Only explore mode is named in the request; precision mode sends the bare path.
  if (mode() == FWMode::EXPLORE) path += "?mode=explore";
  auto answer = co_await send("GET", path, "", timeout_);
  if (answer.status != 200) co_return std::nullopt;
  // With exceptions switched off, malformed text gives a discarded value, which the is_object()
  // test below turns away.
  Json doc = Json::parse(answer.body, nullptr, false);
  if (!doc.is_object()) co_return std::nullopt;
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) co_return std::nullopt;
  std::vector<RecommendationItem> out;
  for (const auto& entry : *items) {
    // The limit is applied here and not sent to the service. With a limit of 0 or less nothing is
    // taken and the result is nullopt.
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(RecommendationItem::from_json(entry));
  }
  if (out.empty()) co_return std::nullopt;
  co_return out;
}

awaitable<utils::Outcome> FWClient::report_event(std::string bvid, std::string event_type) {
  co_return co_await report_event(std::move(bvid), std::move(event_type), Json::object());
}

// Sends a single event, wrapped in a list because the body has an "events" array. Metadata that is
// not an object is replaced by an empty one.
awaitable<utils::Outcome> FWClient::report_event(std::string bvid, std::string event_type, Json metadata) {
  Json event{{"type", event_type},
             {"url", std::string(vidkit::MAIN_HOST) + "/video/" + bvid},
             {"source_platform", "bilibili"},
             {"metadata", metadata.is_object() ? metadata : Json::object()}};
  Json body{{"events", Json::array({event})}};
  // By default dump() throws on invalid UTF-8; the replace handler substitutes the bad bytes, so a
  // damaged title cannot stop the report.
  auto answer = co_await send("POST", "/api/events", body.dump(-1, ' ', false, Json::error_handler_t::replace),
                              kWriteTimeout);
  co_return accepted(answer.status);
}

awaitable<utils::Outcome> FWClient::report_feedback(std::int64_t recommendation_id, std::string feedback_type,
                                                    std::string note) {
  // Zero is what from_json() leaves when the service gave no id, so the call fails here without a
  // request.
  if (recommendation_id == 0) co_return utils::Outcome::failed("没有推荐编号");
  Json body{{"recommendation_id", recommendation_id}, {"feedback_type", feedback_type}, {"note", note}};
  auto answer = co_await send("POST", "/api/recommendations/click",
                              body.dump(-1, ' ', false, Json::error_handler_t::replace), kWriteTimeout);
  co_return accepted(answer.status);
}

// Gives null for a failed request as well as for a reply that is not an object; callers cannot
// tell the two apart.
awaitable<Json> FWClient::get_profile_summary() {
  auto answer = co_await send("GET", "/api/profile-summary", "", timeout_);
  if (answer.status != 200) co_return Json(nullptr);
  Json doc = Json::parse(answer.body, nullptr, false);
  co_return doc.is_object() ? doc : Json(nullptr);
}

// Walks profile, surface and primary_interests, checking the type at each level. Any gap, or an
// unreachable service, answers false just as an empty list does.
awaitable<bool> FWClient::has_interests() {
  Json doc = co_await get_profile_summary();
  if (!doc.is_object()) co_return false;
  auto profile = doc.find("profile");
  if (profile == doc.end() || !profile->is_object()) co_return false;
  auto surface = profile->find("surface");
  if (surface == profile->end() || !surface->is_object()) co_return false;
  auto primary = surface->find("primary_interests");
  co_return primary != surface->end() && primary->is_array() && !primary->empty();
}

awaitable<utils::Outcome> FWClient::refresh_recommendations() {
  auto answer = co_await send("POST", "/api/recommendations/refresh", "", timeout_);
  co_return accepted(answer.status);
}

awaitable<utils::Outcome> FWClient::edit_profile(std::string layer, std::string operation, std::string topic,
                                                 double weight, double ttl_hours, std::string source) {
  Json body{{"layer", layer}, {"operation", operation}, {"topic", topic}, {"weight", weight}, {"source", source}};
  // A lifetime of 0 or less means none is set, and the key is left out instead of being sent as 0.
  if (ttl_hours > 0) body["ttl_hours"] = ttl_hours;
  auto answer = co_await send("POST", "/api/profile/edit", body.dump(-1, ' ', false, Json::error_handler_t::replace),
                              kWriteTimeout);
  co_return accepted(answer.status);
}

awaitable<utils::Outcome> FWClient::add_curiosity_keyword(std::string keyword, double weight, double ttl_hours,
                                                          std::string source) {
  co_return co_await edit_profile("surface", "add_curiosity_keyword", std::move(keyword), weight, ttl_hours,
                                  std::move(source));
}

awaitable<utils::Outcome> FWClient::adjust_interest_weight(std::string topic, double weight, std::string source) {
  // A weight of 0 or less becomes a removal. Others are capped at 2.0: 2.7 is sent as set_weight
  // with 2.0, while -0.5 is sent as remove with 0.0.
  const char* operation = weight <= 0 ? "remove" : "set_weight";
  co_return co_await edit_profile("surface", operation, std::move(topic), std::clamp(weight, 0.0, 2.0), 0,
                                  std::move(source));
}

// The name goes into the topic field with the "UP:" prefix. The second argument is ignored and the
// source label is fixed.
awaitable<utils::Outcome> FWClient::add_dislike_up(std::string up_name, std::string) {
  co_return co_await edit_profile("surface", "add_dislike", "UP:" + up_name, 0.0, 0, "mirabot_audit");
}

bool is_loopback_url(std::string_view url) {
  // Parsed here: Boost.URL 1.81 takes "127.0.0.1.evil.com" for the address 127.0.0.1.
  static const utils::Regex form(R"(https?://(?:[^/?#@]*@)?(\[[^\]/?#]*\]|[^/?#:@\[\]]*)(?::\d*)?(?:[/?#].*)?)",
                                 utils::Regex::kIgnoreCase | utils::Regex::kDotAll);
  // Covers localhost, dotted addresses starting with 127, and the IPv6 loopback both short, [::1],
  // and spelled out with its zeros.
  static const utils::Regex loopback(R"(localhost|127\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[(?:0{0,4}:){2,7}0{0,3}1\])",
                                     utils::Regex::kIgnoreCase);
  auto m = form.full_match(url);
  return m && loopback.full_match(m->str(1)).has_value();
}

// Splits on blanks outside quotes without involving a shell, so variables and wildcards stay
// literal and a backslash is an ordinary character. Touching pieces join: a"b c"d is the one word
// ab cd. An unclosed quote runs to the end of the command.
std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : command) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Set at the opening quote, so that "" still produces an empty argument.
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clearing it makes sure the next word starts
      // empty.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Probes with a throwaway client, so no existing client is touched. The error text is filled in
// only when the service is offline.
awaitable<FWStatus> detect_fw(std::string base_url, double timeout) {
  FWClient probe(base_url, timeout);
  FWStatus status;
  status.url = base_url;
  status.online = co_await probe.health_check();
  if (!status.online) status.error = "无法连接到 " + base_url;
  co_return status;
}

// True means only that the process was started, not that it answers yet; ensure_fw_ready() polls
// for that. An empty cwd keeps the current directory.
bool launch_fw(const std::string& cwd, const std::string& command) {
  std::error_code ec;
  if (!cwd.empty() && !std::filesystem::is_directory(cwd, ec)) {
    utils::log("[FW] 启动目录不存在: " + cwd, "WARN");
    return false;
  }
  utils::log("[FW] 尝试启动: " + command + (cwd.empty() ? "" : " (cwd=" + cwd + ")"), "CONFIG");
  auto words = split_command(command);
  if (words.empty()) {
    utils::log("[FW] 启动失败: 启动命令为空", "WARN");
    return false;
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in words, so that vector must stay unchanged until the spawn
  // call returns. The array has to end with a null pointer.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added: descriptor 1 must already point to /dev/null
  // when it is copied onto 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // A session of its own detaches the service from this terminal, so a Ctrl+C meant for the agent
  // does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // Looks the program up in PATH. The error number is the return value and not errno, which is why
  // the message below uses rc.
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    utils::log("[FW] 启动失败: " + std::string(std::strerror(rc)), "WARN");
    return false;
  }
  // The service outlives this call; a waiter reaps it whenever it ends.
  std::thread([pid] {
    int status = 0;
    // Retries when a signal interrupts the wait; giving up then would leave the ended child behind
    // as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// Returns at once if the service is online, if launching is not allowed or if the launch fails; in
// the last two cases the status of the first probe is handed back.
awaitable<FWStatus> ensure_fw_ready(std::string base_url, bool auto_launch, std::string cwd, std::string command,
                                    double wait, double poll_interval) {
  FWStatus status = co_await detect_fw(base_url, 5.0);
  if (status.online) {
    utils::log("[FW] ✅ 已在线: " + base_url, "SUCCESS");
    co_return status;
  }
  if (!auto_launch) co_return status;
  utils::log("[FW] ⚠️ 不在线，尝试自动拉起...", "CONFIG");
  if (!launch_fw(cwd, command)) co_return status;
  utils::log("[FW] ⏳ 等待 FW 就绪（最多 " + plain_number(wait) + "s）...", "INFO");
  // Adds up the pauses only, not the time spent probing, so the real wait can be longer. With wait
  // 10 and interval 3 the probes come after 3, 6, 9 and 12 seconds of sleep. The interval must be
  // above 0, as nothing else advances the loop.
  double waited = 0;
  while (waited < wait) {
    co_await utils::async_sleep(poll_interval);
    waited += poll_interval;
    status = co_await detect_fw(base_url, 5.0);
    if (status.online) {
      utils::log("[FW] ✅ FW 就绪（" + fixed0(waited) + "s）: " + base_url, "SUCCESS");
      co_return status;
    }
  }
  utils::log("[FW] ❌ FW 启动超时（" + plain_number(wait) + "s），将降级为旧推荐流", "WARN");
  // Replaces the last probe's connection error with the timeout as the reason.
  co_return FWStatus{false, base_url, "启动超时 (" + plain_number(wait) + "s)"};
}

// Sets the mode on the client as well as returning it. A profile that cannot be read also leads to
// explore mode, since has_interests() answers false for it.
awaitable<FWMode> auto_detect_mode(FWClient& client) {
  if (co_await client.has_interests()) {
    client.set_mode(FWMode::PRECISION);
    utils::log("[FW] 🎯 精准模式：检测到用户画像", "INFO");
  } else {
    client.set_mode(FWMode::EXPLORE);
    utils::log("[FW] 🔍 探索模式：画像为空，广撒网帮你发现兴趣", "INFO");
  }
  co_return client.mode();
}

}  // namespace mirawen::fw_bridge
