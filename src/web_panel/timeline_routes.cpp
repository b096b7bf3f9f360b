// The routes of the subtitle time axes (a video's cues, questions answered from them, the
// background backfill) and of the live observation of what the agent does now, with a manual,
// non-persistent model opinion on its current video.

#include "services/_services_ai.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/timelines.hpp"
#include "web_panel/watch_history.hpp"

#include <algorithm>
#include <charconv>

namespace mirawen::web_panel {
namespace {

// `extra` is merged last, so its keys replace "ok" or "message" if it carries them.
void error(httplib::Response& res, int status, const std::string& message, Json extra = Json::object()) {
  Json body = {{"ok", false}, {"message", message}};
  body.update(extra);
  send_json(res, body, status);
}

// A count as a whole number: a JSON number, or a text that is one whole number; else 0.
long long count_of(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return 0;
  const Json& v = obj[key];
  // Clamped before the cast, since converting a double outside the range of long long is
  // undefined. Fractions are cut: 12.9 gives 12.
  if (v.is_number()) return static_cast<long long>(std::clamp(v.get<double>(), -1e15, 1e15));
  if (v.is_string()) {
    std::string_view s = utils::strip(v.get_ref<const std::string&>());
    long long out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed: "1200" gives 1200, while "12k", "+5" and a number too large
    // for long long give 0.
    if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size()) return out;
  }
  return 0;
}

// Only a JSON true counts. A missing section, a missing key or the text "true" reads as off.
bool user_awareness(const Json& cfg) {
  if (!cfg.is_object() || !cfg.contains("ui") || !cfg["ui"].is_object()) return false;
  const Json& v = cfg["ui"].value("observation_user_awareness", Json(false));
  return v.is_boolean() && v.get<bool>();
}

// Earlier values take precedence; the result is empty when all of them are.
std::string first_text(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return {};
}

std::string cue_label(const Json& cue, const char* key) {
  std::string label = member_text(cue, key);
  return label.empty() ? "00:00" : label;
}

// Settings shared by the two model calls here: a low temperature for steady answers, and a token
// limit that each caller picks.
services::AiCallOptions quiet_call(int max_tokens) {
  services::AiCallOptions options;
  options.temperature = 0.2;
  options.max_tokens = max_tokens;
  options.verbose = false;
  return options;
}

}  // namespace

void Panel::Impl::register_timeline_routes() {
  // Created before the backfill routes are registered, as their handlers use the pointer
  // unchecked. The knowledge base directory is passed as a function, so it is looked up when
  // needed and not fixed at registration.
  timeline_backfill = std::make_unique<TimelineBackfill>(TimelineBackfill::Options{
      options.data_dir, cookie_file, [this] { return active_knowledge_base_dir(config_file); },
      // A restore or a reset stops it between videos, as the bot does.
      [this] { return children.bot_running() || job_gate.refusal().has_value(); },
      [this](const std::string& line) { log.log_line(line); }});

  server.Get("/api/video/timeline", [this](const httplib::Request& req, httplib::Response& res) {
    std::string bvid = _safe_watch_bvid(req.get_param_value("bvid"));
    if (bvid.empty()) return error(res, 400, "请输入有效 BV 号");
    std::string refresh = req.get_param_value("refresh");
    Json timeline;
    try {
      // Only "1" and "true" ask for a refresh; other values, or none, leave it off.
      timeline = _load_timeline_for_web(bvid, refresh == "1" || refresh == "true", cookie_file);
    } catch (const std::exception& e) {
      return error(res, 502, utils::redact_sensitive_text(utils::failure_words(e)));
    }
    Json segments = timeline.value("segments", Json::array());
    if (!segments.is_array() || segments.empty()) return error(res, 404, "该视频没有可用于时间定位的 CC 字幕");
    // Counted before the cut, so a client can tell that cues are left out: with 7200 cues it gets
    // 5000 and a total of 7200.
    const std::size_t total = segments.size();
    if (total > 5000) segments.erase(segments.begin() + 5000, segments.end());
    send_json(res, {{"ok", true},
                    {"bvid", bvid},
                    {"track", timeline.value("track", Json(nullptr))},
                    {"updated_at", timeline.value("updated_at", Json(nullptr))},
                    {"segments", segments},
                    {"total", total}});
  });

  server.Post("/api/video/timeline/answer", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    std::string bvid = _safe_watch_bvid(body_text(body, "bvid"));
    // Stripped before the cut, so surrounding whitespace does not use up the 800, and a question
    // of blanks alone becomes empty and is refused below.
    std::string question = utils::cp_cut(utils::strip(body_text(body, "question")), 800);
    if (bvid.empty() || question.empty()) return error(res, 400, "需要 BV 号和问题");
    try {
      Json timeline = _load_timeline_for_web(bvid, false, cookie_file);
      Json segments = timeline.value("segments", Json::array());
      if (!segments.is_array() || segments.empty()) return error(res, 404, "该视频没有可用于时间定位的 CC 字幕");
      // The model gets only the cues picked for this question, and the same cues go back to the
      // client as evidence, so an answer can be checked against them.
      Json evidence = _timeline_question_segments(segments, question);
      std::vector<std::string> lines;
      for (const Json& cue : evidence) {
        lines.push_back("[" + cue_label(cue, "start_label") + " - " + cue_label(cue, "end_label") + "] " + member_text(cue, "text"));
      }
      Json messages = Json::array(
          {{{"role", "system"}, {"content", "回答简洁、准确，并保留字幕时间范围。"}},
           {{"role", "user"},
            {"content", "你是视频字幕时间轴助手。只基于给出的带时间字幕回答问题，不能编造。先直接回答，再列出支持该结论的时间范围；"
                        "时间必须采用“MM:SS - MM:SS”。若证据不足，明确说明。\n\n问题：" +
                            question + "\n\n字幕证据：\n" + utils::join(lines, "\n")}}});
      // Blocks this request's thread until the model call ends; a failure arrives as an exception
      // and becomes the 502 below.
      std::string answer(utils::strip(_run_coro(services::call_ai(
          messages, quiet_call(900)))));
      // With no text from the model, the first evidence cue is quoted instead. If there is no
      // evidence either, the answer is sent empty.
      if (answer.empty() && !evidence.empty()) {
        const Json& cue = evidence[0];
        answer = "最相关的字幕位置是 " + cue_label(cue, "start_label") + " - " + cue_label(cue, "end_label") + "：" +
                 member_text(cue, "text");
      }
      send_json(res, {{"ok", true},
                      {"answer", answer},
                      {"evidence", evidence},
                      {"total", segments.size()},
                      {"track", timeline.value("track", Json(nullptr))}});
    } catch (const std::exception& e) {
      error(res, 502, utils::redact_sensitive_text(utils::failure_words(e)));
    }
  });

  auto backfill_get = [this](const httplib::Request&, httplib::Response& res) {
    Json body = {{"ok", true}};
    body.update(timeline_backfill->snapshot());
    send_json(res, body);
  };
  server.Get("/api/video/timeline/backfill", backfill_get);
  server.Post("/api/video/timeline/backfill", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    int limit = TIMELINE_BACKFILL_LIMIT;
    // A number is clamped to a million either way so that the cast to int is defined; a value that
    // is neither number nor text keeps the default limit.
    if (auto it = body.find("limit"); it != body.end() && it->is_number()) {
      limit = static_cast<int>(std::clamp(it->get<double>(), -1e6, 1e6));
    } else if (it != body.end() && it->is_string()) {
      try {
        // stoi reads a leading number, so "12abc" gives 12. Text without one, or one too large for
        // int, throws and falls back to the default.
        limit = std::stoi(it->get<std::string>());
      } catch (const std::exception&) {
        limit = TIMELINE_BACKFILL_LIMIT;
      }
    }
    // The refusal and bot checks match the backfill's own stop condition, which also covers a
    // change after this point. Each 409 carries the snapshot, so the page can still show the
    // progress.
    if (const std::optional<std::string> held = job_gate.refusal()) return error(res, 409, *held, timeline_backfill->snapshot());
    if (children.bot_running()) {
      return error(res, 409, "机器人运行中，已暂停时间轴回填以避免触发频率限制", timeline_backfill->snapshot());
    }
    // False means that a backfill is already under way; the running one is left alone.
    if (!timeline_backfill->_start_scored_timeline_backfill(limit)) {
      return error(res, 409, "时间轴回填正在进行", timeline_backfill->snapshot());
    }
    Json answer = {{"ok", true}, {"message", "已开始低频回填历史评分视频的 CC 时间轴"}};
    answer.update(timeline_backfill->snapshot());
    send_json(res, answer);
  });

  // ---- live observation ---------------------------------------------------------------------------

  auto observation = [this]() -> Json {
    // Builds the observation from three sources: the bot's runtime state first, then the watch
    // history card, then the cached metadata. A missing or malformed state gives an empty object
    // that the later steps fill.
    Json state = read_json(options.data_dir / "bot_runtime_state.json", Json::object());
    Json obs = state.is_object() && state.contains("video_observation") && state["video_observation"].is_object()
                   ? state["video_observation"]
                   : Json::object();
    std::string bvid = _safe_watch_bvid(member_text(obs, "bvid"));
    Json cards = _watch_history_cards(options.data_dir, active_knowledge_base_dir(config_file));
    Json card = Json::object();
    Json recent = Json::array();
    for (const Json& c : cards) {
      // The first card of the current video fills gaps in the observation, and further cards of it
      // are skipped. Up to 8 others become the recent list; without a current video, the first 8
      // cards do.
      if (!bvid.empty() && c["bvid"] == bvid) {
        if (card.empty()) card = c;
      } else if (recent.size() < 8) {
        recent.push_back(c);
      }
    }
    Json meta = Json::object();
    if (!bvid.empty()) {
      Json cache = read_json(options.data_dir / WATCH_HISTORY_METADATA_FILE, Json::object());
      if (cache.is_object() && cache.contains(bvid) && cache[bvid].is_object()) meta = cache[bvid];
    }
    // Overwrites the stored value with the checked id, so the key exists as a string, possibly
    // empty. The force-judge route relies on that.
    obs["bvid"] = bvid;
    // The id itself is the last resort, so the title is empty only when no video is known.
    obs["title"] = first_text({member_text(obs, "title"), member_text(card, "title"), bvid});
    obs["up"] = first_text({member_text(obs, "up"), member_text(card, "up")});
    obs["cover"] = first_text({member_text(obs, "cover"), member_text(card, "cover"), member_text(meta, "pic")});
    std::string duration = _watch_history_duration_label(obs.value("duration", Json(0)));
    // "--:--" is the label for an unknown duration, so only then is the cached metadata asked.
    obs["duration"] = duration != "--:--" ? duration : _watch_history_duration_label(meta.value("duration", Json(0)));
    obs["category"] = first_text({member_text(obs, "category"), member_text(card, "category"), member_text(meta, "category")});
    obs["description"] = utils::cp_cut(first_text({member_text(obs, "description"), member_text(meta, "description")}), 500);
    obs["url"] = bvid.empty() ? std::string() : watch_video_url(bvid);
    for (const char* key : {"view_count", "like_count", "coin_count", "favorite_count"}) {
      long long value = 0;
      // Zero counts as unknown and passes on to the next source: with 0 in the state, 1500 in the
      // metadata and 1400 on the card, the result is 1500.
      for (const Json* source : {&obs, &meta, &card}) {
        if ((value = count_of(*source, key)) != 0) break;
      }
      obs[key] = value;
    }
    // Tests for presence, unlike the counts above, so a stored score of 0 is kept.
    if (!obs.contains("score")) obs["score"] = card.value("score", Json(0));
    obs["recent"] = recent;
    // Asked once, so the running flag and the activity chosen below agree within one answer.
    const bool running = children.bot_running();
    obs["running"] = running;
    std::vector<std::string> lines = log.read_back(140);
    // Keeps the newest 32: of 50 lines the first 18 go. The activity guess below works on the same
    // shortened list.
    if (lines.size() > 32) lines.erase(lines.begin(), lines.end() - 32);
    obs["logs"] = lines;
    Json activity = state.is_object() ? state.value("activity", Json::object()) : Json::object();
    // A stopped bot overrides any stored activity, which would be left over from its last run.
    // While it runs, a stored activity with a label wins, and the log lines are used only without
    // one.
    if (!running) {
      obs["activity"] = {{"label", "机器人已停止"}, {"detail", "正在展示最后一次处理的视频和日志"}, {"inferred", false}};
    } else if (!member_text(activity, "label").empty()) {
      obs["activity"] = activity;
    } else {
      obs["activity"] = _infer_activity_from_logs(lines);
    }
    return obs;
  };

  server.Get("/api/observe", [this, observation](const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"ok", true}, {"observation", observation()}, {"user_awareness", user_awareness(config())}});
  });

  server.Post("/api/observe/settings", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    // A missing key or any value other than JSON true switches the setting off.
    const bool on = body.contains("user_awareness") && body["user_awareness"] == true;
    auto saved = save_stored_settings(req, res, [&](Json& cfg) {
      // A `ui` that is not an object is replaced so that the key can be set; otherwise its other
      // members stay.
      if (!cfg.contains("ui") || !cfg["ui"].is_object()) cfg["ui"] = Json::object();
      cfg["ui"]["observation_user_awareness"] = on;
      return true;
    }, Versioned::kNo, "配置保存失败", config_file);
    if (!saved) return;
    send_json(res, {{"ok", true}, {"user_awareness", on}});
  });

  server.Post("/api/observe/force-judge", [this, observation](const httplib::Request&, httplib::Response& res) {
    // Uses the same data as the observe page. The video comes from the stored state, so a
    // judgement also works after the bot has stopped, on the last video recorded there.
    Json obs = observation();
    const std::string bvid = obs["bvid"].get<std::string>();
    if (bvid.empty()) return error(res, 409, "机器人当前没有可判断的视频");
    // Read once, so the prompt and the flag in the answer describe the same setting.
    const bool aware = user_awareness(config());
    // The prompt holds basic data only and no subtitles, which is why it tells the model not to
    // claim to have watched the video. The opinion goes into the response; this handler itself
    // records only a log line with the id.
    std::string user = "只基于以下视频基础资料给出暂时性的观看价值判断。不要执行 B 站操作、不要写入记忆或知识库，也不要假装已经看完视频。"
                       "请给出 0-10 分、理由和需要继续核实的信息。\n\n";
    user += aware ? "用户正在观察这个视频，请把这个偏好作为弱信号。" : "这是手动请求，不代表用户偏好，不要写入长期记忆。";
    user += "\n标题: " + member_text(obs, "title") + "\nUP主: " + member_text(obs, "up") + "\n分区: " +
            member_text(obs, "category") + "\n简介: " + member_text(obs, "description") + "\n播放: " +
            std::to_string(count_of(obs, "view_count")) + " 点赞: " + std::to_string(count_of(obs, "like_count"));
    Json messages = Json::array({{{"role", "system"}, {"content", "你是谨慎的视频评估助手，回答简洁且不编造观看事实。"}},
                                 {{"role", "user"}, {"content", user}}});
    std::string answer;
    try {
      answer = std::string(utils::strip(_run_coro(services::call_ai(
          messages, quiet_call(500)))));
    } catch (const std::exception& e) {
      return error(res, 502, utils::redact_sensitive_text(utils::failure_words(e)));
    }
    // Unlike the subtitle answer there is no cue to fall back on, so an empty reply counts as a
    // failure.
    if (answer.empty()) return error(res, 502, "AI 没有返回可用判断");
    log.log_line("[OBSERVE] 已完成手动判断: " + bvid);
    send_json(res, {{"ok", true}, {"answer", answer}, {"bvid", bvid}, {"user_awareness", aware}});
  });
}

}  // namespace mirawen::web_panel
