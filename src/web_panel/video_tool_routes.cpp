// The panel's tools for one video: the manual analysis, the illustrated study note and its status,
// the platform probe, the slide pages with their list and themes, and the queued actions: the four
// routes that queue a request and the queue as the tools view shows it.

#include "brain/video_analysis.hpp"
#include "cli/web_actions.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/settings.hpp"
#include "corvane_bot/video_modes.hpp"
#include "services/platform_adapter.hpp"
#include "services/video_to_ppt.hpp"
#include "utils/cancellation.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/video_tools.hpp"

#include <algorithm>
#include <cstdlib>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

// `bvid`, else `url`, trimmed.
std::string video_input(const Json& body) {
  std::string input = trimmed_body_text(body, "bvid");
  return input.empty() ? trimmed_body_text(body, "url") : input;
}

constexpr const char* kNoInput = "请输入视频链接 / BV号";
// A queued goal is shown in the queue and sent to the model: a few paragraphs at most.
constexpr std::size_t kGoalLimit = 500;

struct ModeChoice {
  std::string_view key, mode, label;
};
constexpr ModeChoice kToolModes[] = {{"1", "subtitle_only", "仅字幕"},   {"2", "asr_only", "仅ASR"},
                                 {"3", "vision_only", "仅视觉"},     {"4", "subtitle+asr", "字幕+ASR"},
                                 {"5", "subtitle+vision", "字幕+视觉"}, {"6", "asr+vision", "ASR+视觉"},
                                 {"7", "all", "全部"}};

// The stored value of `key` in section `api`, else the environment variable `env`.
std::string api_setting(const Json& cfg, const char* key, const char* env) {
  const Json api = cfg.is_object() && cfg.contains("api") ? cfg["api"] : Json::object();
  if (api.is_object() && api.contains(key) && api[key].is_string()) {
    std::string value(utils::strip(api[key].get<std::string>()));
    if (!value.empty()) return value;
  }
  const char* value = env ? std::getenv(env) : nullptr;
  return value ? std::string(value) : std::string();
}

// One page per theme, in order; each outcome goes to the log.
awaitable<void> generate_slide_themes(services::SlideDeckOptions base, std::vector<std::string> themes,
                                      BackgroundJobs::Logger say) {
  for (const std::string& theme : themes) {
    services::SlideDeckOptions deck = base;
    deck.theme = theme;
    std::string failure;
    try {
      Json result = co_await services::generate_ppt_from_bvid(std::move(deck));
      if (result.value("success", false)) {
        say("[PPT] " + theme + " 主题已生成: " + result.value("html_path", ""));
      } else {
        const Json error = result.value("error", Json());
        say("[PPT] " + theme + " 主题失败: " + (error.is_string() ? error.get<std::string>() : error.dump()));
      }
    } catch (const std::exception& e) {
      // The panel closing stops the job: no failure of the theme, and no later theme starts.
      if (utils::is_cancellation(e)) throw;
      failure = utils::failure_words(e);
    }
    if (!failure.empty()) say("[PPT] " + theme + " 异常: " + failure);
  }
}

constexpr const char* kGoalWithoutLogin = "B站尚未登录：请先在「B站登录」扫码登录，再运行 Agent 目标";

awaitable<brain::WebActionOutcome> goal_without_login() { co_return brain::WebActionOutcome{false, kGoalWithoutLogin}; }

// What an action needs before it may start or wait in the queue; it is refused with the first reason.
struct ActionNeeds {
  bool site_login = false;
  bool model = false;
  const char* without_login = "";
  const char* without_model = "";
};

// Whether the request only asks if its action could run (`check` true).
bool only_checks(const httplib::Request& req) {
  const Json body = lenient_json_body(req);
  auto it = body.find("check");
  return it != body.end() && *it == true;
}

constexpr ActionNeeds kAnalysisNeeds{true, true, "B站尚未登录：请先在「B站登录」扫码登录，再分析视频",
                                     "未配置 AI 模型（API Key 或模型名称）：请先在「配置编辑」填写模型设置，再分析视频"};

}  // namespace

void Panel::Impl::register_video_tool_routes() {
  // What the action lacks to run, as the refusal says it; nothing when it can run.
  auto missing = [this](const ActionNeeds& needs) -> std::optional<std::string> {
    if (needs.site_login && !site_account->_has_valid_bili_cookies()) return needs.without_login;
    if (needs.model && !cli::web_actions_model_configured()) return needs.without_model;
    return std::nullopt;
  };

  server.Post("/api/action/analyze-video", [this, missing](const httplib::Request& req, httplib::Response& res) {
    try {
      const Json body = lenient_json_body(req);
      const std::string input = video_input(body);
      if (input.empty()) return send_refusal(res, 400, kNoInput);
      Json normalized = services::normalize_video_input(input);
      const std::string forced = trimmed_body_text(body, "platform");
      if (!forced.empty() && forced != "auto") {
        normalized["platform"] = forced;
        normalized["ok"] = std::find(services::SUPPORTED_PLATFORMS.begin(), services::SUPPORTED_PLATFORMS.end(),
                                     forced) != services::SUPPORTED_PLATFORMS.end();
      }
      const std::string platform = normalized.value("platform", "");
      if (platform != "bilibili") {
        Json answer = normalized;
        answer["ok"] = false;
        answer["message"] = services::platform_label(platform) + " 已识别，但当前阶段暂不支持分析（仅 B站可用）";
        return send_json(res, answer, 400);
      }
      if (auto lacking = missing(kAnalysisNeeds)) return send_refusal(res, 409, *lacking);
      std::string video = normalized.value("video_id", "");
      if (video.empty()) video = input;
      // A video the site does not know is refused now, not in the result after a "started". The
      // scored analysis reads the subtitles and downloads through the agent's own speech path, so the
      // download limit of the illustrated note is not its limit.
      if (auto refused = refusal_before_start(video, std::nullopt, "分析没有开始")) return send_refusal(res, 400, *refused);
      const std::string mode_key = trimmed_body_text(body, "mode");
      std::string mode, label = "智能流程";
      for (const ModeChoice& m : kToolModes) {
        if (m.key == mode_key) mode = m.mode, label = m.label;
      }
      const std::string intent = trimmed_body_text(body, "intent");
      log.log_line("触发 B站视频分析: " + video + " (模式=" + label + ", 意图=" + (intent.empty() ? "无" : "有") + ")");
      // On the task table, so the view that started the analysis can follow it to its outcome.
      const std::string task_id = tasks._start_task(
          "正在分析 " + video + "（" + label + "）...", [this, video, mode, intent](const std::string& id) {
            brain::AnalysisOutcome outcome = _run_coro(
                brain::analyze_bilibili_video_input(video, mode, intent, knowledge::Filing::kForUser));
            log.log_line(std::string(outcome.ok ? "[分析] 完成: " : "[分析] 失败: ") + outcome.message);
            if (outcome.ok) {
              tasks._finish_task(id, {{"message", outcome.message}});
            } else {
              tasks._fail_task(id, utils::readable_failure_line(outcome.message));
            }
          });
      Json answer = normalized;
      answer["ok"] = true;
      answer["message"] = "已触发 B站视频分析: " + video + "（" + label + "）";
      answer["task_id"] = task_id;
      send_json(res, answer);
    } catch (const JobRefused& e) {
      send_refusal(res, 409, utils::failure_words(e));
    } catch (const std::exception& e) {
      send_refusal(res, caught_failure_status(e), utils::failure_words(e));
    }
  });

  server.Post("/api/action/visual-note", [this, missing](const httplib::Request& req, httplib::Response& res) {
    try {
      const Json body = lenient_json_body(req);
      const std::string input = video_input(body);
      if (input.empty()) return send_refusal(res, 400, kNoInput);
      const Json normalized = services::normalize_video_input(input);
      const std::string platform = normalized.value("platform", "");
      if (platform != "bilibili") return send_refusal(res, 400, "仅支持 B站视频（已识别到 " + platform + " 平台）");
      if (auto lacking = missing(kAnalysisNeeds)) return send_refusal(res, 409, *lacking);
      std::string bvid = normalized.value("video_id", "");
      if (bvid.empty()) bvid = input;
      // The note needs the video downloaded: a video over the download limit is refused now, not
      // after a "started" the user already saw.
      if (auto refused = refusal_before_start(bvid, corvane_bot::load_settings().video_max_duration_seconds,
                                              "图文学习笔记没有开始")) {
        return send_refusal(res, 400, *refused);
      }
      const std::string custom_prompt = trimmed_body_text(body, "custom_prompt");
      log.log_line("触发图文学习笔记分析: " + bvid + (custom_prompt.empty() ? "" : " (自定义提示词)"));
      background_jobs.run(
          "图文学习笔记分析 " + bvid,
          [data_dir = options.data_dir, config_file = config_file, bvid, custom_prompt](const BackgroundJobs::Logger& say) {
            Json result;
            try {
              result = _run_coro(_analyze_visual_note(bvid, custom_prompt, data_dir, config_file));
            } catch (const std::exception& e) {
              result = {{"ok", false}, {"error", utils::failure_words(e)}};
            }
            // The view reads the failure in the panel's words; the log keeps the text as it came.
            if (result.value("ok", false) != true && result.contains("error") && result["error"].is_string()) {
              const std::string error = result["error"].get<std::string>();
              say("[VisualNote] 分析失败: " + error);
              result["error"] = utils::readable_failure_line(error);
            }
            _cache_visual_note_result(data_dir, bvid, result);
          },
          "[VisualNote] 分析失败: ");
      send_json(res, {{"ok", true},
                      {"bvid", bvid},
                      {"message", "已触发图文学习笔记分析: " + bvid},
                      {"status", "processing"}});
    } catch (const JobRefused& e) {
      send_refusal(res, 409, utils::failure_words(e));
    } catch (const std::exception& e) {
      send_refusal(res, caught_failure_status(e), utils::failure_words(e));
    }
  });

  server.Get(R"(/api/action/visual-note/status/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto cached = cached_visual_note(options.data_dir, req.matches[1].str())) return send_json(res, *cached);
    send_json(res, {{"ok", false}, {"status", "pending"}, {"message", "分析进行中或尚未开始"}});
  });

  server.Post("/api/platform/probe", [](const httplib::Request& req, httplib::Response& res) {
    try {
      const Json body = lenient_json_body(req);
      std::string input = trimmed_body_text(body, "url");
      if (input.empty()) input = trimmed_body_text(body, "bvid");
      if (input.empty()) return send_refusal(res, 400, kNoInput);
      const Json answer = services::fetch_platform_metadata(input);
      send_json(res, answer, answer.value("ok", false) ? 200 : 400);
    } catch (const std::exception& e) {
      send_refusal(res, caught_failure_status(e), utils::failure_words(e));
    }
  });

  server.Post("/api/ppt/generate", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = lenient_json_body(req);
    const std::string bvid = trimmed_body_text(body, "bvid");
    if (bvid.empty()) return send_json(res, {{"ok", false}, {"message", "请提供BV号"}});
    std::vector<std::string> themes;
    if (auto it = body.find("themes"); it != body.end() && it->is_array()) {
      for (const Json& t : *it) themes.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    } else if (it != body.end() && it->is_string()) {
      themes.push_back(it->get<std::string>());
    } else {
      themes.push_back("claude_slides");
    }
    const std::string custom_prompt = body_text(body, "custom_prompt");
    background_jobs.run(
        "生成 PPT " + bvid,
        [config_file = config_file, cookie_file = cookie_file, bvid, themes, custom_prompt](
            const BackgroundJobs::Logger& say) {
          const Json cfg = read_json(config_file, Json::object());
          services::SlideDeckOptions deck;
          deck.bvid = bvid;
          deck.api_key = api_setting(cfg, "unified_api_key", "BILI_AI_API_KEY");
          deck.base_url = api_setting(cfg, "unified_base_url", "BILI_AI_BASE_URL");
          deck.model = api_setting(cfg, "model_name", nullptr);
          if (deck.model.empty()) deck.model = "qwen/qwen3.5-122b-a10b";
          if (deck.api_key.empty() || deck.base_url.empty()) return say("[PPT] API未配置，无法生成");
          const Json stored = read_json(cookie_file, Json::object());
          if (stored.is_object()) {
            for (const auto& [name, value] : stored.items()) {
              if (value.is_string()) deck.cookies_obj[name] = value.get<std::string>();
            }
          }
          deck.custom_prompt = custom_prompt;
          deck.open_browser = false;
          _run_coro(generate_slide_themes(std::move(deck), themes, say));
        },
        "[PPT] 异常: ");
    send_json(res, {{"ok", true}, {"message", "正在生成 " + std::to_string(themes.size()) + " 个主题的PPT..."}});
  });

  server.Get("/api/ppt/list", [](const httplib::Request&, httplib::Response& res) {
    std::vector<std::pair<fs::file_time_type, fs::path>> pages;
    std::error_code ec;
    for (fs::directory_iterator it(core::HTML_EXPORTS_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || utils::ascii_lower(it->path().extension().string()) != ".html") continue;
      pages.emplace_back(it->last_write_time(ec), it->path());
    }
    std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (pages.size() > 20) pages.resize(20);
    Json files = Json::array();
    for (const auto& [when, page] : pages) {
      std::error_code size_ec;
      auto size = fs::file_size(page, size_ec);
      files.push_back({{"name", page.filename().string()},
                       {"size", size_ec ? 0 : size},
                       {"time", file_mtime_text(page, "%Y-%m-%d %H:%M:%S")},
                       {"path", page.string()}});
    }
    send_json(res, {{"files", files}});
  });

  server.Get("/api/ppt/themes", [](const httplib::Request&, httplib::Response& res) {
    Json themes = Json::array();
    for (const auto& [id, theme] : services::THEMES) {
      themes.push_back({{"id", id},
                        {"name", theme.name},
                        {"preview_colors", {{"primary", theme.primary}, {"accent", theme.accent}, {"bg_start", theme.bg_start}}}});
    }
    send_json(res, {{"themes", themes}});
  });

  brain::WebActionHandlers handlers = options.web_actions.empty() ? cli::web_action_handlers() : options.web_actions;
  // The panel has no console: a goal runs on the saved site login, never through the console's login
  // wizard, and without one it fails in its queue entry.
  if (auto goal = handlers.find("agent_skill"); goal != handlers.end()) {
    goal->second = [this, run = goal->second](const Json& entry) {
      return site_account->_has_valid_bili_cookies() ? run(entry) : goal_without_login();
    };
  }
  action_runner = std::make_unique<PanelActionRunner>(
      options.data_dir, std::move(handlers),
      // Queued entries wait while a restore or a reset closes the gate, as they do for the agent.
      PanelActionRunner::Hooks{[this] { return children.agent_running() || job_gate.refusal().has_value(); },
                               [this](std::function<void()> job) {
                                 tasks._start_task("正在执行排队的操作...", [this, job](const std::string& id) {
                                   job();
                                   tasks._finish_task(id, Json::object());
                                 });
                               },
                               [this](const std::string& line) { log.log_line(line); }});
  // The running agent takes the entry between videos; without one the panel runs it at once. Only
  // work that can start waits there: what it lacks is said now, not in a failed entry later. A
  // request that only asks (`check` true, before the view asks the user to go on) queues nothing.
  auto queue = [this, missing](httplib::Response& res, const ActionNeeds& needs, Json request, const std::string& log_text,
                               const std::string& message, bool check = false) {
    if (auto lacking = missing(needs)) return send_refusal(res, 409, *lacking);
    if (check) return send_json(res, {{"ok", true}, {"ready", true}, {"message", "可以执行"}});
    Json entry;
    try {
      entry = action_runner->queue().append(std::move(request));
    } catch (const brain::WebActionQueueFull& e) {
      return send_refusal(res, 409, e.what());
    } catch (const std::exception& e) {
      return send_refusal(res, caught_failure_status(e), utils::failure_words(e));
    }
    log.log_line(log_text);
    action_runner->poke();
    send_json(res, {{"ok", true}, {"message", message}, {"id", entry["id"]}});
  };
  server.Get("/api/web-actions", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"ok", true}, {"entries", action_runner->queue().entries()}});
  });
  server.Post("/api/web-actions/clear", [this](const httplib::Request&, httplib::Response& res) {
    std::size_t removed = 0;
    try {
      removed = action_runner->queue().clear_finished();
    } catch (const std::exception& e) {
      return send_refusal(res, 500, utils::failure_words(e));
    }
    send_json(res, {{"ok", true}, {"message", "已清除 " + std::to_string(removed) + " 条已结束的操作"}, {"removed", removed}});
  });
  server.Post("/api/action/send-danmaku", [queue, missing](const httplib::Request& req, httplib::Response& res) {
    const Json body = lenient_json_body(req);
    const std::string bvid = trimmed_body_text(body, "bvid"), text = trimmed_body_text(body, "text");
    if (bvid.empty() || text.empty()) return send_refusal(res, 400, "BV号和弹幕内容不能为空");
    if (!corvane_bot::is_plain_bvid(bvid)) return send_refusal(res, 400, "BV号格式不正确（BV 加 10 位字母或数字）");
    if (utils::cp_len(text) > 20) return send_refusal(res, 400, "弹幕不能超过20字");
    const ActionNeeds needs{.site_login = true, .without_login = "B站尚未登录：请先在「B站登录」扫码登录，再发送弹幕"};
    if (auto lacking = missing(needs)) return send_refusal(res, 409, *lacking);
    // A video the site does not know is refused now, not in a failed entry after "queued".
    if (auto refused = refusal_before_start(bvid, std::nullopt, "弹幕未加入队列")) return send_refusal(res, 400, *refused);
    queue(res, needs,
          {{"type", "send_danmaku"}, {"bvid", bvid}, {"text", text}}, "弹幕任务已排队: " + bvid + " -> " + text,
          "弹幕\"" + text + "\"已加入发送队列");
  });
  server.Post("/api/action/agent-skill", [queue](const httplib::Request& req, httplib::Response& res) {
    const std::string goal = trimmed_body_text(lenient_json_body(req), "goal");
    if (goal.empty()) return send_refusal(res, 400, "请输入目标描述");
    if (utils::cp_len(goal) > kGoalLimit) {
      return send_refusal(res, 400, "目标描述不能超过" + std::to_string(kGoalLimit) + "字");
    }
    queue(res,
          {true, true, kGoalWithoutLogin, "未配置 AI 模型（API Key 或模型名称）：请先在「配置编辑」填写模型设置，再运行 Agent 目标"},
          {{"type", "agent_skill"}, {"goal", goal}}, "Agent技能已排队: " + goal, "Agent任务已加入队列: " + goal);
  });
  server.Post("/api/action/kb-organize", [queue](const httplib::Request& req, httplib::Response& res) {
    queue(res, {.model = true, .without_model = "未配置 AI 模型（API Key 或模型名称），无法整理知识库：请先在「配置编辑」填写模型设置"},
          {{"type", "kb_organize"}}, "知识库整理任务已排队", "知识库整理已加入队列",
          only_checks(req));
  });
  server.Post("/api/action/kb-revisit", [queue](const httplib::Request& req, httplib::Response& res) {
    queue(res, {.model = true, .without_model = "未配置 AI 模型（API Key 或模型名称），无法复习已学内容：请先在「配置编辑」填写模型设置"},
          {{"type", "kb_revisit"}}, "知识库重温任务已排队", "知识库重温已加入队列",
          only_checks(req));
  });
}

}  // namespace mirawen::web_panel
