// The learning-tool jobs of the task table (batch learning of videos, slide pages, quizzes, deep
// dives and research, learning-agent turns), the look-ups that prepare a batch (uploader search and
// videos), the Word and PDF export of a generated page and the learning-agent session routes.

#include "api/client.hpp"
#include "core/user_data.hpp"
#include "services/doc_export.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/search.hpp"
#include "web_panel/content_disposition.hpp"
#include "web_panel/learning_jobs.hpp"
#include "web_panel/panel_impl.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

using services::LearningAgentSession;

// A refused request: answered 400 with its text, like every failure while a job is prepared.
struct Refused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// An integer member: its default when absent or null; a value that is no integer is refused.
long long integer_member(const Json& body, const char* key, long long fallback) {
  auto it = body.find(key);
  // The fallback covers an absent or null member. A value that is present but unreadable is
  // refused, so a typing mistake is reported to the caller and does not turn into the default.
  if (it == body.end() || it->is_null()) return fallback;
  if (auto n = as_integer(*it)) return *n;
  throw Refused(std::string(key) + " 必须是整数");
}

// The clamp runs in long long and the cast comes last, so a value too large for int, such as
// 5000000000, ends at the upper bound and cannot wrap to something inside the range.
int clamped(long long v, int low, int high) { return static_cast<int>(std::clamp<long long>(v, low, high)); }

// The object check comes first because callers pass configuration sections and tool results whose
// shape is not guaranteed; anything that is no object reads as an empty text.
std::string learning_body_member(const Json& object, const char* key) { return object.is_object() ? body_text(object, key) : ""; }

std::size_t list_size(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? it->size() : 0;
}

// The first BV id in a text, else the text unchanged.
std::string video_of(const std::string& input) {
  // Compiled once and shared by later calls. A pasted address containing BV1xx411c7mD?p=2 gives
  // BV1xx411c7mD, because the pattern stops after ten characters. Input without such an id is
  // passed on for the tool to interpret.
  static const utils::Regex bv("BV[0-9A-Za-z]{10}");
  auto m = bv.search(input);
  return m ? std::string(m->str()) : input;
}

// The knowledge file a quiz names, when it is an existing file inside the knowledge base; else "".
std::string confined_kb_file(const fs::path& kb, const std::string& requested) {
  if (requested.empty()) return "";
  std::error_code ec;
  // Root and target are both resolved before they are compared, so ".." steps and symbolic links
  // are followed first and the containment test sees real locations. Comparing the raw texts would
  // accept a name like "notes/../../x.md".
  const fs::path root = fs::weakly_canonical(kb, ec);
  if (ec) return "";
  fs::path candidate = fs::path(requested);
  // A relative name is taken from the knowledge base, not from the working directory of the
  // process. An absolute one is used as given and must still end up inside the root.
  if (candidate.is_relative()) candidate = root / candidate;
  const fs::path target = fs::weakly_canonical(candidate, ec);
  // weakly_canonical accepts paths whose last parts do not exist, so existence has to be tested
  // separately. A directory fails here too.
  if (ec || !fs::is_regular_file(target, ec)) return "";
  return utils::lies_within(target, root) ? target.string() : "";
}

// A session id the routes accept: letters, digits, "_" and "-" only.
bool plain_session_id(const std::string& sid) {
  static const utils::Regex plain("[A-Za-z0-9_-]+");
  // The whole id must match, not just a part of it, which keeps out dots and slashes. The "+"
  // makes an empty id fail as well.
  return plain.full_match(sid).has_value();
}

Json sources_of(const LearningAgentSession& session) {
  // A list that is missing or is not an array counts as 0, so a new session whose agent has not
  // searched yet still gives three numbers.
  return {{"videos", list_size(session.metadata(), "searched_videos")},
          {"web", list_size(session.metadata(), "web_results")},
          {"video_contents", list_size(session.metadata(), "video_contents")}};
}

std::string message_text(const Json& v) {
  // Null becomes empty and strings come out without JSON quotes; other values are written as JSON,
  // so 12 gives "12". Callers can therefore feed in loosely typed fields without checking their
  // type.
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

void Panel::Impl::register_learning_routes() {
  // A job route: `prepare` checks the body and starts the task, answering its own start text.
  auto job = [this](const char* path, std::function<Json(const Json& body)> prepare) {
    // The handler takes ownership of `prepare` because the server calls it long after this
    // registration function has returned; a reference to the local would dangle. For the same
    // reason the job lambdas capture `started` by value.
    server.Post(path, [prepare = std::move(prepare)](const httplib::Request& req, httplib::Response& res) {
      try {
        send_json(res, prepare(json_body(req)));
      } catch (const JobRefused& e) {
        // JobRefused has its own handler ahead of the general one so that it answers 409. Placed
        // after it, the general handler would choose the status.
        send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, 409);
      } catch (const std::exception& e) {
        send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, caught_failure_status(e));
      }
    });
  };
  auto started = [](const std::string& task_id, const std::string& message) {
    return Json{{"ok", true}, {"task_id", task_id}, {"message", message}};
  };

  job("/api/action/up-learn", [this, started](const Json& body) {
    std::vector<std::string> bvids;
    // A missing list, or one that is no array, leaves `bvids` empty and is refused below with the
    // same message as an empty selection.
    if (auto it = body.find("bvids"); it != body.end() && it->is_array()) {
      for (const Json& v : *it) {
        std::string id(utils::strip(message_text(v)));
        if (!id.empty()) bvids.push_back(std::move(id));
      }
    }
    if (bvids.empty()) throw Refused("请至少选择一个视频");
    // The limit applies to the ids left after blanks are dropped, so 51 entries with one blank
    // pass. Repeated ids are not merged: each occurrence counts and is analysed again.
    if (bvids.size() > 50) throw Refused("单次最多学习 50 个视频");
    // Time-out, mode and intent are settled before the task starts, so a failure here goes back in
    // the HTTP answer, and a configuration change during the batch does not alter it.
    const int timeout = batch_timeout_seconds(body, config());
    const std::string force = batch_force_mode(body_text(body, "mode"));
    const std::string intent = trimmed_body_text(body, "intent");
    const std::string n = std::to_string(bvids.size());
    std::string id = tasks._start_task("准备学习 " + n + " 个视频...", [this, bvids, timeout, force, intent, n](const std::string& task_id) {
      // The table is fetched once and kept for the whole batch, so all its videos go through the
      // same tools even if the table is replaced meanwhile.
      const LearningTools tools = learning_tools();
      // This limit is applied to one video at a time, not to the batch: with 600 seconds and 3
      // videos the analyses may take up to about 1800 seconds in total.
      const auto limit = utils::time_limit(timeout);
      Json details = Json::array();
      int succeeded = 0;
      for (std::size_t i = 0; i < bvids.size(); ++i) {
        const std::string& bvid = bvids[i];
        const std::string step = "[" + std::to_string(i + 1) + "/" + n + "] ";
        tasks._update_task(task_id, {{"message", step + "分析中: " + bvid}});
        // Keeps the two outputs in step: a permanent entry in `details` and the progress line.
        // `message` is the plain reason for the entry, while `shown` carries the outcome word in
        // front and gets the "[2/5] " prefix.
        auto record = [&](bool ok, const char* stage, const std::string& message, const std::string& shown) {
          details.push_back({{"bvid", bvid}, {"ok", ok}, {"stage", stage}, {"message", message}});
          tasks._update_task(task_id, {{"message", step + shown}});
        };
        // The try block sits inside the loop, so an exception from one video becomes a detail
        // entry and the next video still runs. Around the loop, it would end the batch at the
        // first failure.
        try {
          const auto outcome = _run_coro(utils::with_timeout(tools.analyse(bvid, force, intent), limit));
          // An empty outcome means the time limit ran out. It must be tested before the outcome's
          // fields are read.
          if (!outcome) {
            const std::string text = "单个视频分析超过 " + std::to_string(timeout) + " 秒，已跳过并继续下一条";
            record(false, "超时", text, "超时: " + text);
          } else {
            // Redacted once, before use, because the same text goes into both the stored details
            // and the progress message.
            const std::string message = utils::redact_sensitive_text(outcome->message);
            if (outcome->ok) ++succeeded;
            record(outcome->ok, outcome->ok ? "完成" : "分析失败", message, (outcome->ok ? "完成: " : "失败: ") + message);
          }
        } catch (const std::exception& e) {
          const std::string error = utils::redact_sensitive_text(utils::failure_words(e));
          record(false, "异常", error, "异常: " + error);
        }
      }
      // Failures are derived by subtraction, so time-outs and exceptions count along with failed
      // analyses: of 10 videos with 7 successes, 1 time-out and 2 errors, `failed` is 3. The task
      // finishes normally even when no video succeeded; the counts tell the difference.
      tasks._finish_task(task_id, {{"ok", succeeded},
                                   {"failed", static_cast<int>(bvids.size()) - succeeded},
                                   {"total", bvids.size()},
                                   {"details", details}});
    });
    return started(id, "已启动学习 " + n + " 个视频");
  });

  job("/api/action/video2web", [this, started](const Json& body) {
    const std::string input = trimmed_body_text(body, "bvid");
    if (input.empty()) throw Refused("请输入视频 BV号/链接");
    const Json count = body.value("slide_count", Json());
    // A missing or null count means 10 and a value that is no integer is refused. An integer out
    // of range is accepted and clamped further down, so 30 gives 20 pages and 1 gives 4.
    std::optional<long long> slides = count.is_null() ? std::optional<long long>(10) : as_integer(count);
    if (!slides) throw Refused("页数必须是 4 到 20 的整数");
    services::SlideDeckOptions o;
    o.bvid = video_of(input);
    o.theme = body.contains("theme") && !body["theme"].is_null() ? body_text(body, "theme") : "auto";
    o.custom_prompt = body_text(body, "custom_prompt");
    o.enhanced_animations = utils::truthy(body.value("enhanced_animations", Json(false)));
    o.slide_count = clamped(*slides, 4, 20);
    o.open_browser = false;
    o.auto_save = true;
    // The lambda is mutable because the task completes its own copy of the options with key,
    // address, model and cookies. These are read when the task runs, not when the request is
    // checked.
    std::string id = tasks._start_task("AI 正在生成网页...", [this, o](const std::string& task_id) mutable {
      const Json cfg = config();
      const Json api = cfg.value("api", Json::object());
      // Looks a setting up in order: the configured key, then the fallback key, then the
      // environment variable, taking the first text that is not empty. A null pointer skips that
      // step, so the model has no environment source and the key and address have no second
      // configuration name.
      auto setting = [&](const char* key, const char* fallback_key, const char* env) {
        std::string v = learning_body_member(api, key);
        if (v.empty() && fallback_key) v = learning_body_member(api, fallback_key);
        if (v.empty() && env) {
          const char* e = std::getenv(env);
          // getenv returns null for an unset variable, and building a std::string from null is
          // undefined, hence the explicit empty text.
          v = e ? e : "";
        }
        return v;
      };
      o.api_key = setting("unified_api_key", nullptr, "BILI_AI_API_KEY");
      o.base_url = setting("unified_base_url", nullptr, "BILI_AI_BASE_URL");
      o.model = setting("model_brain", "model", nullptr);
      const Json cookies = read_json(cookie_file, Json::object());
      // A cookie file holding something other than an object adds no cookies and the job goes on.
      // Values that are not strings are passed as their JSON text.
      if (cookies.is_object()) {
        for (const auto& [k, v] : cookies.items()) o.cookies_obj[k] = message_text(v);
      }
      const Json r = _run_coro(learning_tools().slide_deck(o));
      // The tool reports an ordinary failure in its result, not by throwing, so this must be
      // checked before finishing. A result without `success` counts as failed.
      if (!r.value("success", false)) {
        const std::string error = learning_body_member(r, "error");
        tasks._fail_task(task_id, error.empty() ? "生成失败" : error);
        return;
      }
      tasks._finish_task(task_id, {{"html", r.value("html_content", Json(""))},
                                   {"path", r.value("html_path", Json(""))},
                                   {"title", r.value("title", Json(""))},
                                   {"theme", r.value("theme", Json(""))},
                                   {"slide_count", r.value("slide_count", Json(0))},
                                   {"requested_slide_count", r.value("requested_slide_count", Json(0))}});
    });
    return started(id, "已启动网页生成");
  });

  job("/api/action/quiz", [this, started](const Json& body) {
    services::QuizRequest q;
    q.source_type = body.contains("source_type") && !body["source_type"].is_null() ? body_text(body, "source_type") : "video";
    q.bvid = body_text(body, "bvid");
    // A path outside the knowledge base, or one that names no file, becomes empty here and is not
    // refused. The quiz tool then sees no file path and works from the other fields.
    q.kb_file_path = confined_kb_file(active_knowledge_base_dir(config_file), body_text(body, "kb_file_path"));
    q.kb_file_content = body_text(body, "kb_file_content");
    q.question_count = static_cast<int>(integer_member(body, "question_count", 5));
    // Pairs each body key with the field it sets. A key that is absent or null leaves the field
    // alone, so the defaults of QuizRequest stay in force.
    for (auto [key, field] : {std::pair{"difficulty", &q.difficulty}, {"question_type", &q.question_type}, {"style", &q.style}}) {
      if (body.contains(key) && !body[key].is_null()) *field = body_text(body, key);
    }
    q.custom_prompt = body_text(body, "custom_prompt");
    std::string id = tasks._start_task("AI 正在出题...", [this, q](const std::string& task_id) {
      const services::QuizResult r = _run_coro(learning_tools().quiz(q));
      if (!r.success) {
        // The error is optional and may also be present but empty; both cases get the fixed text
        // so that the failed task shows a reason.
        tasks._fail_task(task_id, r.error && !r.error->empty() ? *r.error : "出题失败");
        return;
      }
      tasks._finish_task(task_id, {{"content", r.quiz_content}, {"path", r.saved_path}, {"title", r.source_title}});
    });
    return started(id, "已启动出题");
  });

  job("/api/action/deep-dive", [this, started](const Json& body) {
    services::DeepDiveOptions o;
    o.topic = trimmed_body_text(body, "topic");
    if (o.topic.empty()) throw Refused("请输入想了解的主题");
    // Assigned just when the request carries a value; otherwise the default in DeepDiveOptions
    // holds. `sort_by` below follows the same rule.
    if (body.contains("mode") && !body["mode"].is_null()) o.mode = body_text(body, "mode");
    o.video_count = static_cast<int>(integer_member(body, "video_count", 10));
    if (body.contains("sort_by") && !body["sort_by"].is_null()) o.sort_by = body_text(body, "sort_by");
    o.additional_context = body_text(body, "context");
    // The options are captured by value, so the task works on its own copy and does not depend on
    // the request body after the handler has answered.
    std::string id = tasks._start_task("AI 正在深入学习...", [this, o](const std::string& task_id) {
      const Json r = _run_coro(learning_tools().deep_dive(o));
      if (!r.value("success", false)) {
        const std::string error = learning_body_member(r, "error");
        tasks._fail_task(task_id, error.empty() ? "深入了解失败" : error);
        return;
      }
      tasks._finish_task(task_id, {{"report", r.value("report", Json(""))}, {"path", r.value("saved_path", Json(""))}});
    });
    return started(id, "已启动深入了解");
  });

  job("/api/action/deep-research", [this, started](const Json& body) {
    services::DeepResearchOptions o;
    o.topic = trimmed_body_text(body, "topic");
    if (o.topic.empty()) throw Refused("请输入研究主题");
    // Anything other than the exact text "bilibili", including a missing mode, selects "search",
    // so the tool receives one of two known values.
    o.mode = body_text(body, "mode") == "bilibili" ? "bilibili" : "search";
    // Unlike the counts read through integer_member, an unreadable count is not refused here but
    // becomes 24. Readable ones are clamped: 5 gives 12 and 100 gives 40.
    const std::optional<long long> count = as_integer(body.value("source_count", Json(24)));
    o.source_count = clamped(count.value_or(24), 12, 40);
    if (body.contains("sort_by") && !body["sort_by"].is_null()) o.sort_by = body_text(body, "sort_by");
    o.additional_context = trimmed_body_text(body, "context");
    o.custom_prompt = trimmed_body_text(body, "custom_prompt");
    std::string id = tasks._start_task("深研计划正在收集来源与整理证据链...", [this, o](const std::string& task_id) {
      const Json r = _run_coro(learning_tools().deep_research(o));
      if (!r.value("success", false)) {
        const std::string error = learning_body_member(r, "error");
        tasks._fail_task(task_id, error.empty() ? "深研计划失败" : error);
        return;
      }
      tasks._finish_task(task_id, {{"report", r.value("report", Json(""))},
                                   {"path", r.value("saved_path", Json(""))},
                                   {"manifest_path", r.value("research_manifest_path", Json(""))},
                                   {"extra_paths", r.value("extra_paths", Json::object())}});
    });
    return started(id, "深研计划已启动");
  });

  job("/api/action/deep-dive-agent", [this, started](const Json& body) {
    const std::string topic = trimmed_body_text(body, "topic");
    const std::string sid = trimmed_body_text(body, "session_id");
    const std::string message = trimmed_body_text(body, "message");
    // Without a session id the topic is required, even if a message was sent, because it starts a
    // new session. With an id, either a message or a topic is enough to continue.
    if (sid.empty() && topic.empty()) throw Refused("请输入主题或提供 session_id");
    if (!sid.empty() && message.empty() && topic.empty()) throw Refused("请输入消息内容");
    std::string id = tasks._start_task("Agent 正在处理...", [this, topic, sid, message](const std::string& task_id) {
      // An empty id creates a fresh session, otherwise the stored one is loaded. Loading may give
      // nothing, so the optional must be checked before it is dereferenced below.
      std::optional<LearningAgentSession> session =
          sid.empty() ? std::optional<LearningAgentSession>(LearningAgentSession("", "deep_dive")) : LearningAgentSession::load(sid);
      if (!session) {
        tasks._fail_task(task_id, "会话 " + sid + " 不存在");
        return;
      }
      tasks._update_task(task_id, {{"message", "正在分析学习目标，并由 Agent 规划检索与阅读步骤..."}});
      // The message wins over the topic when both are given. The turn receives the session by
      // reference and can change it, so id, topic, message count and sources are read after it
      // returns; reading them earlier would report the state before the turn.
      const std::string reply = _run_coro(learning_tools().agent_turn(*session, message.empty() ? topic : message));
      tasks._finish_task(task_id, {{"reply", reply},
                                   {"session_id", session->session_id},
                                   {"topic", session->topic},
                                   {"msg_count", session->messages().size()},
                                   {"sources", sources_of(*session)}});
    });
    return started(id, "Agent 已启动");
  });

  job("/api/action/deep-dive-multi", [this, started](const Json& body) {
    // Accepts a list or a comma-separated text: "a, ,b" gives two topics, since blank parts are
    // dropped. The count shown in the messages is taken from this cleaned list.
    const std::vector<std::string> topics = requested_topics(body.value("topics", Json()));
    if (topics.empty()) throw Refused("请提供至少一个主题");
    services::MultiDiveOptions o;
    if (body.contains("mode") && !body["mode"].is_null()) o.mode = body_text(body, "mode");
    if (body.contains("sort_by") && !body["sort_by"].is_null()) o.sort_by = body_text(body, "sort_by");
    o.video_count = static_cast<int>(integer_member(body, "video_count", 8));
    o.additional_context = body_text(body, "context");
    // Both values are fixed here and the request cannot change them, unlike mode, order and video
    // count.
    o.parallel = true;
    o.verbose = false;
    const std::string n = std::to_string(topics.size());
    std::string id = tasks._start_task("多Agent正在并行探索 " + n + " 个主题...", [this, topics, o](const std::string& task_id) {
      const Json r = _run_coro(learning_tools().multi_dive(topics, o));
      if (!r.value("success", false)) {
        tasks._fail_task(task_id, "所有主题探索失败");
        return;
      }
      // The combined report is cut to 500 for the task result, so the result holds an excerpt next
      // to `saved_path`. If the tool gives no `total`, the number of requested topics stands in.
      tasks._finish_task(task_id, {{"total", r.value("total", Json(topics.size()))},
                                   {"success_count", r.value("success_count", Json(0))},
                                   {"saved_path", r.value("saved_path", Json(""))},
                                   {"combined_report", utils::cp_cut(learning_body_member(r, "combined_report"), 500)},
                                   {"topics", topics}});
    });
    return started(id, "多Agent已启动 (" + n + " 主题)");
  });

  job("/api/action/quiz-agent", [this, started](const Json& body) {
    const std::string sid = trimmed_body_text(body, "session_id");
    const std::string message = trimmed_body_text(body, "message");
    const std::string bvid = trimmed_body_text(body, "bvid");
    const std::string kb_file = trimmed_body_text(body, "kb_file_path");
    const std::string prompt = trimmed_body_text(body, "prompt");
    // A new quiz session needs a video or a knowledge file as its source; a prompt alone is
    // refused. Continuing a session needs a message instead, which the next check enforces.
    if (sid.empty() && bvid.empty() && kb_file.empty()) throw Refused("请提供 BV号 或 知识库文件路径");
    if (!sid.empty() && message.empty()) throw Refused("请输入消息内容");
    std::string id = tasks._start_task("Agent 正在出题...", [this, sid, message, bvid, kb_file, prompt](const std::string& task_id) {
      std::optional<LearningAgentSession> session =
          sid.empty() ? std::optional<LearningAgentSession>(LearningAgentSession("", "quiz")) : LearningAgentSession::load(sid);
      if (!session) {
        tasks._fail_task(task_id, "会话 " + sid + " 不存在");
        return;
      }
      // Picks the core request: the message when a session continues, else the user's prompt, else
      // a generated sentence. That sentence adds a missing prefix, so 1xx411c7mD is written as
      // BV1xx411c7mD.
      std::string text = !sid.empty()          ? message
                         : !prompt.empty()     ? prompt
                         : !bvid.empty()       ? "请生成考题：" + std::string(bvid.starts_with("BV") ? "" : "BV") + bvid
                                               : "请从知识库文件生成考题：" + kb_file;
      // Sources are recorded in the session metadata and also put in front of the text. Since each
      // block prepends, the file line ends up first: for a new session with both sources and no
      // prompt the agent reads the knowledge file line, the video line, then the generated
      // request.
      if (!bvid.empty()) {
        session->metadata()["target_bvid"] = bvid;
        text = "BV号: " + bvid + "\n" + text;
      }
      if (!kb_file.empty()) {
        session->metadata()["target_kb"] = kb_file;
        text = "知识库文件: " + kb_file + "\n" + text;
      }
      const std::string reply = _run_coro(learning_tools().agent_turn(*session, text));
      tasks._finish_task(task_id, {{"reply", reply},
                                   {"session_id", session->session_id},
                                   {"topic", session->topic},
                                   {"msg_count", session->messages().size()}});
    });
    return started(id, "出题Agent已启动");
  });

  server.Post("/api/action/up-search", [](const httplib::Request& req, httplib::Response& res) {
    try {
      const std::string query = trimmed_body_text(json_body(req), "query");
      if (query.empty()) throw Refused("请输入UP主名字或UID");
      // A query made of digits alone is taken as a uid and answered without a search, with the
      // number itself as the name. The digit test keeps out signed numbers, and digits that
      // as_integer cannot read go on to the name search.
      if (auto uid = as_integer(Json(query)); uid && query.find_first_not_of("0123456789") == std::string::npos) {
        send_json(res, {{"ok", true}, {"ups", Json::array({{{"uid", *uid}, {"name", query}, {"sign", ""}, {"fans", 0}, {"is_uid", true}}})}});
        return;
      }
      const Json data = _run_coro(vidkit::search::search_by_type(
          query, vidkit::search::TypedSearch{.search_type = vidkit::search::SearchObjectType::USER, .page = 1}));
      const Json rows = data.is_object() ? data.value("result", Json::array()) : Json::array();
      Json ups = Json::array();
      std::set<long long> seen;
      // Reads field `a`, falling back to `b` when the first is null, empty or 0. A row with mid 0
      // and uid 42 therefore gives 42.
      auto pick = [](const Json& row, const char* a, const char* b) {
        const Json v = row.value(a, Json());
        return v.is_null() || v == Json("") || v == Json(0) ? row.value(b, Json()) : v;
      };
      // The bound of ten applies to rows examined, not rows kept, so skipped rows can leave fewer
      // results. If `rows` is no array the loop does not run and the answer is a successful, empty
      // list.
      for (std::size_t i = 0; rows.is_array() && i < std::min<std::size_t>(rows.size(), 10); ++i) {
        const Json& row = rows[i];
        if (!row.is_object()) continue;
        const long long uid = as_integer(pick(row, "mid", "uid")).value_or(0);
        // A uid of 0 marks a row without a readable id. insert reports whether the id was new, so
        // the first row of a repeated uploader is kept and later ones are dropped.
        if (uid == 0 || !seen.insert(uid).second) continue;
        ups.push_back({{"uid", uid},
                       {"name", message_text(pick(row, "uname", "name"))},
                       {"sign", utils::cp_cut(message_text(pick(row, "usign", "sign")), 80)},
                       {"fans", row.value("fans", Json(0))}});
      }
      send_json(res, {{"ok", true}, {"ups", ups}});
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, caught_failure_status(e));
    }
  });

  server.Post("/api/action/up-videos", [](const httplib::Request& req, httplib::Response& res) {
    try {
      const Json body = json_body(req);
      const long long uid = integer_member(body, "uid", 0);
      // 0 serves as the marker for a missing uid, so an explicit 0 is refused in the same way.
      if (uid == 0) throw Refused("缺少 uid");
      // Only the upper end is bounded here. A limit of zero or less is allowed and means profile
      // without videos: the conditional below then skips the video request.
      const int limit = static_cast<int>(std::min<long long>(integer_member(body, "limit", 20), 50));
      api::BiliClient client;
      // The credential is set before the first request so that both calls below are made with it.
      client.credential = client._load_credential();
      const api::UpInfoRecord info = _run_coro(client.get_up_info(uid));
      const std::vector<api::UpVideoItem> items = limit > 0 ? _run_coro(client.get_up_videos(uid, limit)) : std::vector<api::UpVideoItem>{};
      Json up = {{"uid", info.uid},       {"name", info.name},   {"sign", info.sign},
                 {"level", info.level},   {"follower", info.follower}, {"video_count", info.video_count}};
      // A profile error is reported inside `up`, while the answer as a whole stays ok and still
      // lists the videos that were fetched.
      if (info.error) up["error"] = utils::failure_words(*info.error);
      Json videos = Json::array();
      std::set<std::string> seen;
      for (const api::UpVideoItem& v : items) {
        // Entries without an id are dropped and a repeated id keeps its first entry, so the list
        // may be shorter than the limit.
        if (v.bvid.empty() || !seen.insert(v.bvid).second) continue;
        videos.push_back({{"title", v.title}, {"bvid", v.bvid}, {"aid", v.aid},       {"play", v.play},
                          {"created", v.created}, {"description", v.description}, {"pic", v.pic}});
      }
      send_json(res, {{"ok", true}, {"up", up}, {"videos", videos}});
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, caught_failure_status(e));
    }
  });

  // The page's text as a Word or PDF file in DocumentExports, sent as an attachment.
  auto export_route = [this](const char* path, const char* content_type, auto writer) {
    // One handler serves both formats: `writer` takes plain text, title and directory and gives
    // back the document's path and bytes. It is copied into the handler because the server calls
    // it after registration has ended.
    server.Post(path, [this, content_type, writer](const httplib::Request& req, httplib::Response& res) {
      try {
        const Json body = json_body(req);
        std::string title = trimmed_body_text(body, "title");
        if (title.empty()) title = "视频学习页";
        // The bytes this export wrote, not the file read back by name: an export of the same
        // title on another thread may replace that file at any moment.
        const services::ExportedDocument document =
            writer(_html_to_plain_text(body_text(body, "html")), title, options.data_dir / "DocumentExports");
        res.status = 200;
        // The attachment name comes from the path the writer reports, not from the requested
        // title, so the download carries the name of the file actually written.
        res.set_header("Content-Disposition", attachment_disposition(document.path.filename().string()));
        res.set_content(document.content, content_type);
      } catch (const services::DocumentWriterMissing& e) {
        // Caught ahead of the general handler so that a missing document writer answers 500 as a
        // server-side condition, without going through caught_failure_status.
        send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, 500);
      } catch (const std::exception& e) {
        send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, caught_failure_status(e));
      }
    });
  };
  export_route("/api/action/export-docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
               [](const std::string& text, const std::string& title, const fs::path& dir) {
                 // The wrapper gives the Word writer the three-argument form that the shared
                 // handler calls; the PDF route below does the same.
                 return services::export_docx_text_bytes(text, title, dir);
               });
  export_route("/api/action/export-pdf", "application/pdf",
               [](const std::string& text, const std::string& title, const fs::path& dir) {
                 return services::export_pdf_text_bytes(text, title, dir);
               });

  server.Get("/api/learning-agent/sessions", [](const httplib::Request& req, httplib::Response& res) {
    try {
      Json sessions = Json::array();
      // Without a `type` parameter httplib supplies an empty string, which is passed on as the
      // filter unchanged.
      for (const services::SessionSummary& s : LearningAgentSession::list_sessions(req.get_param_value("type"))) {
        sessions.push_back({{"session_id", s.session_id}, {"session_type", s.session_type}, {"topic", s.topic},
                            {"msg_count", s.msg_count},   {"updated_at", s.updated_at}});
      }
      send_json(res, {{"ok", true}, {"sessions", sessions}});
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, 500);
    }
  });

  // The group captures one path segment, without slashes, as the session id. Reading and deleting
  // share this pattern and read the id from matches[1].
  const char* session_path = R"(/api/learning-agent/session/([^/]+))";
  server.Get(session_path, [](const httplib::Request& req, httplib::Response& res) {
    const std::string sid = req.matches[1];
    try {
      std::optional<LearningAgentSession> session;
      // The id is checked before anything is loaded. A malformed id leaves `session` empty, so it
      // gets the same 404 as an unknown one.
      if (plain_session_id(sid)) session = LearningAgentSession::load(sid);
      if (!session) {
        send_json(res, {{"ok", false}, {"message", "会话不存在"}}, 404);
        return;
      }
      const Json& all = session->messages();
      Json messages = Json::array();
      // Only the newest 80 messages are sent: with 100 stored, the loop starts at index 20.
      // `msg_count` below still reports 100, so the caller can tell that older ones were left out.
      const std::size_t from = all.is_array() && all.size() > 80 ? all.size() - 80 : 0;
      for (std::size_t i = from; all.is_array() && i < all.size(); ++i) {
        const Json& m = all[i];
        // A message that is no object still yields an entry, with empty content, and a missing or
        // empty role becomes "assistant". The entries thus keep one shape and the position of the
        // stored messages.
        const std::string role = m.is_object() ? message_text(m.value("role", Json())) : "";
        messages.push_back({{"role", role.empty() ? "assistant" : role},
                            {"content", m.is_object() ? message_text(m.value("content", Json())) : ""}});
      }
      send_json(res, {{"ok", true},
                      {"session", {{"session_id", session->session_id},
                                   {"session_type", session->session_type},
                                   {"topic", session->topic},
                                   {"msg_count", all.is_array() ? all.size() : 0},
                                   {"created_at", session->created_at},
                                   {"updated_at", session->updated_at},
                                   {"results", session->results()},
                                   {"messages", messages}}}});
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, 500);
    }
  });
  server.Delete(session_path, [](const httplib::Request& req, httplib::Response& res) {
    const std::string sid = req.matches[1];
    try {
      const fs::path file = services::SESSION_DIR() / (sid + ".json");
      // The order matters: || stops at a malformed id, so the path built from it above is not
      // looked up on disk. Both cases answer 404.
      if (!plain_session_id(sid) || !fs::is_regular_file(file)) {
        send_json(res, {{"ok", false}, {"message", "会话不存在"}}, 404);
        return;
      }
      // This overload throws when the removal fails, which leads to the 500 below. If the file
      // vanished since the check it returns false without throwing, and the answer still reports
      // the session as deleted.
      fs::remove(file);
      send_json(res, {{"ok", true}, {"deleted", sid}});
    } catch (const std::exception& e) {
      send_json(res, {{"ok", false}, {"message", utils::failure_words(e)}}, 500);
    }
  });
}

}  // namespace mirawen::web_panel
