/*
 * Takes one typed video link, id, title or uploader name to a chosen video, then analyses it
 * directly or hands it to one of two agent dialogues. manual_video_analysis drives the run:
 * typed_bvid looks for an id in the input, and without one search_and_choose or newest_of_uploader
 * settles the video. The direct path gathers content, comments and danmaku, asks the model for a
 * scored decision, files what qualifies and then offers an export. One AgentBrain made per run is
 * passed by reference through the steps and carries cookies, the metadata cache and the last
 * description, so cookies are loaded before the first search.
 */
#include "cli/manual_analysis.hpp"

#include "api/client.hpp"
#include "api/wbi_direct.hpp"
#include "brain/agent_brain.hpp"
#include "brain/video_analysis.hpp"
#include "cli/console_io.hpp"
#include "cli/menu_kit.hpp"
#include "cli/menu_revisit.hpp"
#include "cli/menu_up_batch.hpp"
#include "cli/video_agent.hpp"
#include "cli/video_export_dialog.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "vidkit/search.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mirawen::cli {
namespace {

using utils::text_of;

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
// The retry messages further down print "/8" and "/3" as fixed text, so a change to either limit
// has to be made there as well.
constexpr int kUnderstandAttempts = 8;
constexpr int kDecisionAttempts = 3;

// A fraction is cut toward zero (12.9 gives 12), and text, null or a bool gives 0. The uploader
// lookup relies on that 0, refusing uids that are not positive.
long long number_as_whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return 0;
}

// The cut comes first and each newline becomes one space, so the result never exceeds n
// characters.
std::string one_line(std::string_view text, std::size_t n) { return utils::replace_all(utils::cp_cut(text, n), "\n", " "); }

// Fixed decimals for log lines: 1.5 * 3 with one digit gives "4.5". snprintf keeps the result
// within the buffer by cutting overlong output.
std::string analysis_fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

// `key` is what the user types, `label` what the menu prints after it, and `mode` the word handed
// to understand_video_for_decision.
struct ModeRow {
  const char* key;
  const char* label;
  const char* mode;
};
// direct_analysis prints these rows and understanding_mode searches them, so a new row appears in
// the menu and is accepted at once; the prompt's "1-7" is separate text.
constexpr ModeRow kModes[] = {
    {"1", "仅获取字幕 — 只获取CC/AI字幕，不下载视频", "subtitle_only"},
    {"2", "仅语音识别 — 下载视频 -> ASR语音转文字", "asr_only"},
    {"3", "仅视觉抽帧 — 下载视频 -> 关键帧AI画面分析", "vision_only"},
    {"4", "字幕 + 语音识别 — 获取字幕 + 下载视频ASR", "subtitle+asr"},
    {"5", "字幕 + 视觉抽帧 — 获取字幕 + 关键帧AI分析", "subtitle+vision"},
    {"6", "语音识别 + 视觉抽帧 — 下载视频 -> ASR+画面分析", "asr+vision"},
    {"7", "全部分析 — 字幕+ASR+抽帧（智能判断，字幕不足时下载）", "all"},
};

// Reasons that another attempt cannot mend.
constexpr std::string_view kFinalReasons[] = {"未配置 API Key", "API Key 未配置", "无有效CC字幕", "Cookie文件不存在",
                                              "需要B站登录"};

using Video = ChosenVideo;

}  // namespace

// Only this install's cookie file: another install's account is never borrowed.
void load_cookies(brain::AgentBrain& agent) {
  // The error_code overload keeps a failed file check from throwing; such a failure is treated
  // like a missing file, and the agent simply stays without cookies.
  std::error_code ec;
  if (!std::filesystem::exists(core::COOKIE_FILE(), ec)) return;
  try {
    std::ifstream in(core::COOKIE_FILE(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Broken JSON throws here and ends in the empty catch, and a non-object returns just after. In
    // both cases agent.cookies is left as it was, because it is assigned only once the whole file
    // has parsed.
    Json cookies = Json::parse(text.str());
    if (!cookies.is_object()) return;
    // The UID is read before the next line moves `cookies` away; afterwards the object may no
    // longer be used for the log line.
    const std::string uid = cookies.contains("DedeUserID") ? text_of(cookies["DedeUserID"]) : "?";
    agent.cookies = std::make_unique<Json>(std::move(cookies));
    utils::log("[AUTO] 从本地项目加载到登录Cookie (UID: " + uid + ")", "LOGIN");
  } catch (const std::exception&) {
  }
}

namespace {

// The probe's WBI keys from the navigation record; none on any failure.
awaitable<std::optional<api::DirectWbiKeys>> probe_keys(brain::AgentBrain& agent) {
  // A failure here is not fatal for the probe: with no keys, _chk sends its parameters unsigned.
  try {
    const api::BiliHttpClient http;
    const vidkit::HttpResponse res = co_await http.get(
        std::string(vidkit::API_HOST) + "/x/web-interface/nav",
        api::DirectRequestOptions{{{"User-Agent", std::string(kUserAgent)}, {"Referer", std::string(vidkit::MAIN_HOST)}},
                                  agent.bili.raw_cookies});
    co_return api::parse_direct_wbi_keys(Json::parse(res.body));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// Asks the player endpoint about one video and returns the id beside the answer, so results of a
// batch can be matched up. A request failure gives false just like a video without subtitles.
// `agent` and `keys` are references, so the caller must keep both alive until the batch has
// finished; probe_subtitles does so by awaiting it in its own frame.
awaitable<std::pair<std::string, bool>> _chk(brain::AgentBrain& agent, const std::optional<api::DirectWbiKeys>& keys,
                                             std::string bvid) {
  const api::BiliHttpClient http;
  const api::DirectRequestOptions options{
      {{"User-Agent", std::string(kUserAgent)}, {"Referer", std::string(vidkit::MAIN_HOST) + "/video/" + bvid}},
      agent.bili.raw_cookies};
  const Json params{{"bvid", bvid}, {"cid", 1}};
  const Json signed_params =
      keys ? api::direct_wbi_sign(params, keys->img_key, keys->sub_key, static_cast<std::int64_t>(std::time(nullptr)))
           : params;
  try {
    vidkit::HttpResponse res = co_await http.get(
        api::with_direct_query(std::string(vidkit::API_HOST) + "/x/player/wbi/v2", signed_params), options);
    // A 412 reply earns one second request, to the other player path and with the unsigned
    // parameters. Whatever comes back then goes through the same 200 check, so there is no further
    // fallback.
    if (res.status == 412) {
      res = co_await http.get(api::with_direct_query(std::string(vidkit::API_HOST) + "/x/player/v2", params), options);
    }
    if (res.status == 200) co_return _check_response(bvid, Json::parse(res.body));
  } catch (const std::exception&) {
  }
  co_return std::pair{bvid, false};
}

}  // namespace

// Resolution of a typed uploader name to the newest video; nothing when the run ends.
awaitable<std::optional<Video>> newest_of_uploader(brain::AgentBrain& agent, const std::string& name) {
  print("搜索UP主: " + name + "...", Colour::kCyan);
  std::string error;
  try {
    const Json data = co_await vidkit::search::search_by_type(
        name, vidkit::search::TypedSearch{.search_type = vidkit::search::SearchObjectType::USER, .page = 1});
    const Json rows = data.is_object() ? data.value("result", Json::array()) : Json::array();
    if (!rows.is_array() || rows.empty()) {
      print("[ERROR] 未找到UP主: " + name, Colour::kRed);
      co_return std::nullopt;
    }
    const Json& row = rows[0];
    // `mid` is preferred and `uid` is the substitute; when neither exists the value is 0 and the
    // check below stops the run. Only the first search row is considered, even if several
    // uploaders match.
    const long long uid = number_as_whole(row.contains("mid") ? row["mid"] : row.value("uid", Json(0)));
    std::string found = text_of(row.value("uname", Json("")));
    if (found.empty()) found = text_of(row.value("name", Json("")));
    if (found.empty()) found = name;
    if (uid <= 0) {
      print("[ERROR] 无法获取UP主UID", Colour::kRed);
      co_return std::nullopt;
    }
    print("[OK] 找到UP主: " + found + " (UID: " + std::to_string(uid) + ")", Colour::kGreen);
    print("获取 @" + found + " 的最新视频...", Colour::kCyan);
    const auto videos = co_await agent.bili.get_up_videos(uid, 1);
    if (videos.empty()) {
      print("[ERROR] 该UP主没有投稿视频", Colour::kRed);
      co_return std::nullopt;
    }
    print("[OK] 最新视频: " + videos[0].title, Colour::kGreen);
    // The link stays empty here, as it does in search_and_choose; manual_video_analysis builds it
    // from the bvid for every route.
    co_return Video{videos[0].bvid, videos[0].title, found, "", uid};
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // C++ does not allow co_await inside a catch handler, so the handler only stores the words and
  // the cancellation check runs after it. It precedes the message so that a cancelled run is not
  // reported as a failed search. The other handlers here that store `error` follow the same
  // pattern.
  co_await utils::throw_if_caller_cancelled();
  print("[ERROR] 搜索UP主失败: " + error, Colour::kRed);
  co_return std::nullopt;
}

// Lists up to the requested 12 results and reads one answer: empty or "0" cancels, a whole number
// picks a row, and other text may name an uploader whose newest video is taken instead. Each path
// that returns nothing has already told the user why.
awaitable<std::optional<Video>> search_and_choose(brain::AgentBrain& agent, const std::string& query) {
  print("正在B站搜索: " + query + "...", Colour::kCyan);
  const auto results = co_await agent.bili.search_bilibili(query, 12);
  if (results.empty()) {
    print("[ERROR] 未找到相关视频或UP主", Colour::kRed);
    co_return std::nullopt;
  }
  // Reached only with at least one hit, so fruitless searches are not put in the history.
  core::save_search_history(query, static_cast<std::int64_t>(results.size()));
  print("找到 " + std::to_string(results.size()) + " 个相关结果，请选择:");
  std::vector<std::string> ids;
  for (const auto& r : results) {
    // Results without an id are left out of the probe but stay in the printed list, which keeps
    // the shown numbers aligned with `results`.
    if (r.bvid && !r.bvid->empty()) ids.push_back(*r.bvid);
  }
  const std::map<std::string, bool> status = co_await probe_subtitles(agent, ids);
  print(utils::cp_pad_right("", 80, U'─'));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // The tag has three states: subtitles, no subtitles, and blank when the probe holds no entry
    // for the id or the result has none.
    std::string tag;
    if (r.bvid) {
      if (auto it = status.find(*r.bvid); it != status.end()) tag = it->second ? "  📝 有字幕" : "  🔇 无字幕";
    }
    print("  " + utils::cp_pad_left(std::to_string(i + 1), 2) + ". " + utils::cp_cut(r.title, 50) + tag);
    print("      @" + (r.author.empty() ? "?" : r.author) + "  |  ▶ " + short_count(r.play) + "  |  ⏱ " + (r.duration.empty() ? "??" : r.duration));
  }
  print(utils::cp_pad_right("", 80, U'─'));
  print("   0. 取消\n  输入UP主名字可搜索TA的最新视频");
  const std::string answer = co_await ask_on_pool("请选择视频编号 (1-" + std::to_string(results.size()) + "): ");
  if (answer.empty() || answer == "0") {
    print("[WARN] 已取消", Colour::kYellow);
    co_return std::nullopt;
  }
  // Numbers are tried before names, so digits are read as a row: with 12 results "3" takes
  // results[2], while "13" is refused rather than searched as an uploader.
  if (auto n = parse_whole(answer)) {
    if (*n < 1 || *n > static_cast<long long>(results.size())) {
      print("[ERROR] 无效选项", Colour::kRed);
      co_return std::nullopt;
    }
    const auto& r = results[static_cast<std::size_t>(*n - 1)];
    print("[OK] 已选择: " + r.title + " - @" + r.author, Colour::kGreen);
    co_return Video{r.bvid.value_or(""), r.title, r.author, "", r.mid};
  }
  if (!names_an_uploader(answer)) {
    print("[ERROR] 无效输入: '" + answer + "' — 请输入数字编号或UP主名字", Colour::kRed);
    co_return std::nullopt;
  }
  co_return co_await newest_of_uploader(agent, answer);
}

namespace {

// The view record's `aid`, 0 on any failure.
awaitable<std::int64_t> aid_of(brain::AgentBrain& agent, const std::string& bvid) {
  // Callers read 0 as "no usable aid". A non-integer `aid` also gives 0 but without the log line,
  // which is written only when an exception occurred.
  std::string error;
  try {
    const Json aid = (co_await agent_view_data(agent, bvid)).value("aid", Json(0));
    co_return aid.is_number_integer() ? aid.get<std::int64_t>() : 0;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("非预期异常: " + error, "WARN");
  co_return 0;
}

// The content text after up to eight attempts.
awaitable<std::string> understand_with_retries(brain::AgentBrain& agent, const Video& video, const std::string& mode) {
  const auto& frozen = core::frozen_settings();
  std::string content;
  // Failed attempts are followed by growing pauses of 1.5 s, 3.0 s and so on up to 10.5 s after
  // the seventh. If no attempt succeeds, the returned text is the last failure reason behind its
  // "[理解受限]" prefix, so callers do not get an exception for an ordinary failure result.
  for (int attempt = 1; attempt <= kUnderstandAttempts; ++attempt) {
    if (attempt > 1) {
      print("[RETRY] 第" + std::to_string(attempt) + "/8次尝试，强制ASR+视觉帧理解...", Colour::kYellow);
      // Drops the cached metadata of this video so that the new attempt does not start from the
      // entry the previous one left behind.
      agent.bili._video_meta_cache.erase(video.bvid);
    }
    print("[1/4] 理解视频内容 (字幕/ASR)...", Colour::kCyan);
    auto [understood, text] = co_await agent.understand_video_for_decision(video.bvid, video.title, mode);
    if (!understood) {
      content = "[理解受限] " + text;
      print("[WARN] 视频理解受限: " + utils::cp_cut(content, 120), Colour::kYellow);
      bool final_reason = false;
      // The reasons are matched as substrings of the message text. Rewording such a message where
      // it is produced, without updating kFinalReasons, would bring back all the retries and their
      // pauses.
      for (auto reason : kFinalReasons) final_reason = final_reason || content.find(reason) != std::string::npos;
      if (final_reason) {
        utils::log("[MANUAL] 检测到不可恢复的失败，跳过重试", "WARN");
        break;
      }
      if (attempt < kUnderstandAttempts) {
        utils::log("[RETRY] 视频理解失败，" + analysis_fixed(1.5 * attempt, 1) + "s后重试...", "WARN");
        co_await utils::async_sleep(1.5 * attempt);
      }
      continue;
    }
    content = text;
    print("[OK] 视频内容获取成功: " + one_line(text, 200) + "...", Colour::kGreen);
    // The extra model call is made only with the strict setting on, more than 30 characters of
    // text and a title to compare with. It sees at most the first 2000 characters.
    if (frozen.get_bool(core::Setting::SUBTITLE_STRICT_CHECK) && utils::cp_len(text) > 30 && !video.title.empty()) {
      const auto [match, confidence, reason] =
          co_await brain::_ai_cross_check_subtitle_match(agent, video.title, utils::cp_cut(text, 2000));
      if (!match && confidence < 0.4) {
        utils::log("[RETRY] AI交叉验证: 字幕与标题不匹配(conf=" + analysis_fixed(confidence, 2) + "): " + reason, "WARN");
        // On the last attempt there is no retry left, so the text is kept despite the doubt and
        // control falls through to the break.
        if (attempt < kUnderstandAttempts) {
          print("[RETRY] 字幕疑似不匹配，将重试...", Colour::kYellow);
          co_await utils::async_sleep(1.5 * attempt);
          continue;
        }
        utils::log("[WARN] 已达最大重试次数，使用当前内容继续分析", "WARN");
      } else {
        utils::log("[OK] AI交叉验证通过(conf=" + analysis_fixed(confidence, 2) + "): " + reason, "INFO");
      }
    }
    break;
  }
  co_return content;
}

// `value` is the number compared with the filing threshold, while `score` serves display only. The
// defaults stand for "no decision"; whether one was made is told by `unscored` in direct_analysis,
// not by a score of 0.
struct Decision {
  Json score = 0;  // as the model gave it
  double value = 0;
  std::string thought, mode, topic;
};

// One decision attempt; throws when the reply cannot be read.
Decision read_decision(std::string_view reply) {
  // Undecodable replies and a missing `score` throw, which costs the caller one attempt. The
  // thought, mode and topic are optional and become empty text when absent.
  const Json d = decode_decision_span(reply);
  Decision out;
  out.value = brain::decision_score(d);
  // A whole number is shown as the model wrote it (8 as "8"); a fraction or a text as read.
  const Json& given = d.at("score");
  out.score = given.is_number_integer() ? given : Json(out.value);
  out.thought = text_of(d.value("thought", Json("")));
  out.mode = text_of(d.value("mode", Json("")));
  out.topic = text_of(d.value("learning_topic", Json("")));
  return out;
}

// A numeric score is dumped as JSON, so 8 prints as "8" and 7.5 as "7.5"; other kinds print as
// "0".
std::string score_text(const Json& score) { return score.is_number() ? score.dump() : "0"; }

// Runs the direct path from the intent question to the export. Comments, danmaku, scoring and
// filing may each fail without ending it: every step leaves a placeholder, an empty value or a
// message, and the next one works with that.
awaitable<void> direct_analysis(brain::AgentBrain& agent, const Video& video) {
  const std::string intent = co_await ask_on_pool("你的意图/要求 (如:帮我总结知识点/分析UP主风格/回车跳过): ");
  if (!intent.empty()) {
    print("[OK] 意图: " + intent, Colour::kGreen);
  } else {
    print("[INFO] 无额外意图，默认分析模式", Colour::kGrey);
  }
  print("选择分析方式 (回车=默认智能流程):");
  for (const auto& row : kModes) print("  " + std::string(row.key) + ". " + row.label);
  const std::string answer = co_await ask_on_pool("选择 (1-7, 回车=默认7): ");
  // Enter and unknown answers give an empty mode, whereas key 7 gives "all", so the two reach the
  // agent as different values.
  const std::string mode = understanding_mode(answer);
  if (!mode.empty()) {
    print("[OK] 分析方式: " + answer + " - " + mode, Colour::kGreen);
  } else {
    print("[OK] 分析方式: 默认智能流程", Colour::kGreen);
  }
  print_box({"[模式] 客观分析 - 开始解析视频内容"}, Colour::kCyan);

  const std::string content = co_await understand_with_retries(agent, video, mode);

  print("[2/4] 获取评论区讨论...", Colour::kCyan);
  const std::int64_t aid = co_await aid_of(agent, video.bvid);
  // This placeholder is also a marker: the filing text and the export compare with it literally to
  // leave unread comments out. The retry fallback below repeats it, so all these places must
  // change together.
  std::string comment_text = "[未读取评论]";
  Json c_list = Json::array();
  std::string danmaku_text;
  // Without an aid both fetches are skipped, the danmaku too, although that one is looked up by
  // bvid. The model then sees the placeholder and no danmaku section.
  if (aid != 0) {
    brain::AgentBrain* a = &agent;
    // The text and the list are packed into one JSON array because the retry helper is given a
    // callable and a fallback of type Json. The fallback has the same two-element shape, so
    // comments[0] and comments[1] can be read after a failure as well.
    const Json comments = co_await brain::_manual_api_retry(
        [a, aid]() -> awaitable<Json> {
          auto [text, list] = co_await a->_get_comments_context(aid);
          co_return Json::array({text, list});
        },
        "获取评论区", Json::array({"[未读取评论]", Json::array()}), 2);
    comment_text = text_of(comments[0]);
    c_list = comments[1].is_array() ? comments[1] : Json::array();
    if (!c_list.empty()) {
      print("[OK] 获取到 " + std::to_string(c_list.size()) + " 条评论", Colour::kGreen);
    } else {
      print("[WARN] 评论区无内容", Colour::kYellow);
    }
    const std::string bvid = video.bvid;
    const Json danmaku = co_await brain::_manual_api_retry(
        [a, bvid]() -> awaitable<Json> {
          Json texts = Json::array();
          for (const auto& dm : co_await a->maybe_read_danmaku(bvid, true)) texts.push_back(dm.text);
          co_return texts;
        },
        "获取弹幕", Json::array(), 2);
    if (danmaku.is_array() && !danmaku.empty()) {
      // The heading gives the full count but at most 15 lines follow, which bounds the prompt: 40
      // danmaku read as "共40条" with the first 15 listed.
      danmaku_text = "【弹幕（共" + std::to_string(danmaku.size()) + "条）】:";
      for (std::size_t i = 0; i < danmaku.size() && i < 15; ++i) danmaku_text += "\n  " + text_of(danmaku[i]);
      print("[OK] 获取到 " + std::to_string(danmaku.size()) + " 条弹幕", Colour::kGreen);
    }
  }

  std::string system = brain::objective_decision_prompt(agent.get_known_up_names());
  // The intent joins the system message, not the video text, and the prompt is built once so that
  // every decision attempt asks the same question.
  if (!intent.empty()) system += "\n\n【用户额外要求】" + intent;
  const std::string user = "视频标题: " + video.title + "\nUP主: " + video.uploader + "\n【📺 视频内容字幕】: " + content +
                           "\n" + comment_text + danmaku_text;
  Decision decision;
  std::string unscored;  // why the model gave no score, after the last attempt
  // The first attempt starts at once, the second waits 2 s and the third 4 s. A failed request and
  // an unreadable reply count alike, since both throw inside the same try.
  for (int attempt = 1; attempt <= kDecisionAttempts; ++attempt) {
    if (attempt == 1) {
      print("[3/4] AI客观决策分析中...", Colour::kCyan);
    } else {
      co_await utils::async_sleep(2.0 * (attempt - 1));
      print("[RETRY] AI决策第" + std::to_string(attempt) + "/3次尝试...", Colour::kYellow);
    }
    std::string error;
    try {
      const std::string reply = co_await agent_model_reply(
          agent, Json::array({chat_message("system", system), chat_message("user", user)}), 120);
      decision = read_decision(reply);
      // Clears the reason left by an earlier failed attempt. After the loop a non-empty `unscored`
      // therefore means that all three attempts failed, and the result box, the filing step and
      // its message depend on that.
      unscored.clear();
      break;
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    co_await utils::throw_if_caller_cancelled();
    unscored = brain::scoring_failure(error);
    print("[ERROR] AI决策失败: " + unscored, Colour::kRed);
    decision = Decision{};
  }
  std::vector<std::string> result = {"|  [分析结果]", "AI评分: " + score_text(decision.score) + "/10",
                                     "AI想法: " + decision.thought};
  if (!decision.mode.empty()) result.push_back("模式: " + decision.mode);
  if (!decision.topic.empty()) result.push_back("主题: " + decision.topic);
  // No score is made up: without one the analysis says the scoring failed and files nothing.
  if (!unscored.empty()) result = {"|  [分析结果]", std::string(brain::kScoringFailed) + unscored};
  print_box(result, unscored.empty() ? Colour::kGreen : Colour::kRed);

  const double min_score = core::frozen_settings().get_real(core::Setting::LEARN_MIN_SCORE);
  if (!unscored.empty()) {
    // This case is tested first because an unscored decision still holds value 0, which would pass
    // a threshold of 0. In the next case either a sufficient score or a non-empty topic is enough:
    // with a threshold of 6, a score of 3 is still filed if the model named a topic.
    print("[4/4] 未评分，未归档", Colour::kYellow);
  } else if (decision.value >= min_score || !decision.topic.empty()) {
    print("[4/4] 检测到有价值内容，触发学习归档...", Colour::kCyan);
    std::string text = content;
    // Empty content, or content carrying one of these markers, is replaced by text assembled from
    // the title, the model's thought and whatever danmaku and comments were read.
    if (text.empty() || text.find("[无可用字幕") != std::string::npos || text.find("[未读取") != std::string::npos) {
      text = "【视频标题】" + video.title + "\n【AI判断】" + decision.thought + "\n";
      if (!danmaku_text.empty()) text += danmaku_text + "\n";
      if (comment_text != "[未读取评论]") text += comment_text + "\n";
      text = std::string(utils::strip(text));
    }
    // The model's topic wins, then the first 15 characters of the title, then a fixed label, so
    // the topic is never empty.
    const std::string topic = !decision.topic.empty()   ? decision.topic
                              : !video.title.empty() ? utils::cp_cut(video.title, 15)
                                                     : std::string("手动分析");
    // Counts characters, not bytes; text of 20 or fewer is not filed.
    if (utils::cp_len(text) > 20) {
      std::string error;
      bool filed = false;
      try {
        filed = (co_await agent.learn_from_video(video.bvid, video.title, video.uploader, video.link, text, topic,
                                                 agent._last_video_desc, decision.value, std::nullopt, true,
                                                 knowledge::Filing::kForUser))
                     .ok;
      } catch (const std::exception& e) {
        error = utils::failure_words(e);
      }
      // The error is checked before `filed`, because an exception also leaves `filed` false and
      // would otherwise be shown as knowledge that may already exist.
      if (!error.empty()) {
        co_await utils::throw_if_caller_cancelled();
        print("[ERROR] 学习归档失败: " + error, Colour::kRed);
      } else if (filed) {
        print("[OK] 知识已归档到知识库！", Colour::kGreen);
      } else {
        print("[INFO] 该知识可能已存在，跳过归档", Colour::kGrey);
      }
    } else {
      print("[INFO] 可学习内容不足，跳过归档", Colour::kGrey);
    }
  } else {
    print("[4/4] 评分 " + score_text(decision.score) + "/10 < " + brain::format_score(min_score) +
              "，内容质量一般，跳过学习归档",
          Colour::kYellow);
  }
  // Further formats of the same content; the dialogue reports its own failures.
  services::VideoExportRequest request;
  request.title = video.title;
  request.uploader = video.uploader;
  request.url = video.link;
  // The export takes the original content, not the substitute text assembled for filing, and
  // appends the comments and danmaku that were read.
  request.content = content;
  if (comment_text != "[未读取评论]") request.content += "\n\n" + comment_text;
  if (!danmaku_text.empty()) request.content += "\n\n" + danmaku_text;
  request.description = agent._last_video_desc;
  request.bvid = video.bvid;
  if (agent.cookies && agent.cookies->is_object()) {
    for (const auto& [name, value] : agent.cookies->items()) request.cookies[name] = text_of(value);
  }
  // Reached whatever became of scoring and filing, so a video can be exported even when nothing
  // was archived. The request is moved and must not be used afterwards.
  co_await export_video_content_interactive(std::move(request));

  print_box({"手动视频分析完成！"}, Colour::kGreen);
  print();
}

}  // namespace

// Separates a name from a mistyped choice by length in characters. One character is refused, and
// so are two or three ASCII ones: "abc" fails, while "abcd" and the two-character "老王" pass.
bool names_an_uploader(std::string_view answer) {
  const std::size_t chars = utils::cp_len(answer);
  if (chars < 2) return false;
  const bool ascii = std::all_of(answer.begin(), answer.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !(ascii && chars <= 3);
}

// Looks for the list under data.subtitle.subtitles and, if that is missing or empty, under
// data.subtitles. Only a non-empty array counts as having subtitles; a reply of another shape
// gives false.
std::pair<std::string, bool> _check_response(const std::string& bvid, const Json& reply) {
  const Json data = reply.is_object() ? reply.value("data", Json::object()) : Json::object();
  if (!data.is_object()) return {bvid, false};
  Json list;
  if (const Json sub = data.value("subtitle", Json::object()); sub.is_object()) list = sub.value("subtitles", Json());
  if (!list.is_array() || list.empty()) list = data.value("subtitles", Json());
  return {bvid, list.is_array() && !list.empty()};
}

// Fetches the signing keys once for all videos, then asks in groups of three with 0.2 s between
// groups: seven ids run as 3, 3 and 1 with two pauses. Repeated ids are each requested but share
// one map entry.
awaitable<std::map<std::string, bool>> probe_subtitles(brain::AgentBrain& brain, std::vector<std::string> bvids) {
  std::map<std::string, bool> status;
  const std::optional<api::DirectWbiKeys> keys = co_await probe_keys(brain);
  for (std::size_t start = 0; start < bvids.size(); start += 3) {
    if (start > 0) co_await utils::async_sleep(0.2);
    std::vector<awaitable<std::pair<std::string, bool>>> batch;
    for (std::size_t i = start; i < bvids.size() && i < start + 3; ++i) batch.push_back(_chk(brain, keys, bvids[i]));
    // The pair with the empty id is the fallback value given to gather; skipping it keeps a failed
    // task out of the map, and the list then shows no tag instead of "no subtitles".
    for (const auto& [bvid, has] : co_await utils::gather(std::move(batch), std::pair<std::string, bool>{"", false})) {
      if (!bvid.empty()) status[bvid] = has;
    }
  }
  co_return status;
}

// The comparison is exact, so "1 " with a trailing blank matches no row and yields the empty
// default mode.
std::string understanding_mode(std::string_view answer) {
  for (const auto& row : kModes) {
    if (answer == row.key) return row.mode;
  }
  return "";
}

// Extracts an id from the input, or gives nothing so that the caller searches for the text. If the
// input contains b23.tv in either case, the extracted part is only a short code and must be
// resolved to the real id first.
awaitable<std::optional<std::string>> typed_bvid(std::string input) {
  std::optional<std::string> bvid = co_await utils::run_blocking([input] { return brain::_extract_bvid(input); });
  if (bvid && utils::to_lower(input).find("b23.tv") != std::string::npos) {
    const std::string resolved = co_await utils::run_blocking([id = *bvid] { return brain::_resolve_b23_short(id); });
    if (!resolved.empty()) {
      utils::log("短链接解析: b23.tv/" + *bvid + " -> " + resolved, "RESOLVE");
      bvid = resolved;
    } else {
      print("[ERROR] 短链接解析失败，尝试直接搜索...", Colour::kRed);
      // Keeping the unresolved short code would make the caller treat it as a video id; clearing
      // it sends the original input to the search instead.
      bvid.reset();
    }
  }
  co_return bvid;
}

// The platform argument is ignored. Input is read and resolved before the agent is created, so an
// empty answer ends the run without building one.
awaitable<void> manual_video_analysis(std::string /*platform*/) {
  print_box({"📹 手动视频分析 - 客观AI解析"}, Colour::kCyan);
  print("[INFO] 支持: B站视频链接 | BV号 | 视频标题 | UP主名字", Colour::kGrey);
  print("[INFO] 此模式下AI不带心情/人格滤镜，纯客观分析", Colour::kGrey);
  const std::string input = co_await ask_on_pool("请输入视频链接/标题/UP主名字: ");
  if (input.empty()) {
    print("[WARN] 输入为空，已取消", Colour::kYellow);
    co_return;
  }
  const std::optional<std::string> bvid = co_await typed_bvid(input);

  auto agent = std::make_unique<brain::AgentBrain>();
  agent->bili.credential = agent->bili._load_credential();
  load_cookies(*agent);
  if (!agent->cookies) {
    print("[HINT] 未登录(Cookie文件不存在)，部分视频的AI字幕可能需要登录才能获取", Colour::kYellow);
    print("       建议先运行菜单 3 录入登录Cookie，以获取完整AI字幕功能", Colour::kYellow);
  }

  Video video;
  if (bvid) {
    video.bvid = *bvid;
  } else {
    // An empty result means the user cancelled or the search failed; the message is already
    // printed, so the run ends quietly.
    auto chosen = co_await search_and_choose(*agent, input);
    if (!chosen) co_return;
    video = *chosen;
  }
  // Built here because neither a typed id nor a search choice brings a link, and it must be set
  // before the summary box and the three analysis paths use it.
  video.link = std::string(vidkit::MAIN_HOST) + "/video/" + video.bvid;
  // A typed id arrives with no title or uploader, so its view record is fetched; a search choice
  // usually has both and skips the request. Names already known are kept and only blanks are
  // filled.
  if (video.title.empty() || video.uploader.empty()) {
    print("获取视频信息...", Colour::kCyan);
    std::string error;
    try {
      const Json data = co_await agent_view_data(*agent, video.bvid);
      if (video.title.empty()) video.title = text_of(data.value("title", Json("")));
      const Json owner = data.value("owner", Json::object());
      if (video.uploader.empty()) {
        video.uploader = owner.is_object() && owner.contains("name") ? text_of(owner["name"]) : "未知";
      }
      if (owner.is_object()) video.uid = number_as_whole(owner.value("mid", Json(0)));
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    // Unlike a failed comment fetch, a failed view request ends the run before any analysis mode
    // is offered.
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      print("[ERROR] 获取视频信息失败: " + error, Colour::kRed);
      co_return;
    }
  }
  print_box({"|  视频: " + utils::cp_cut(video.title, 45), "|  UP主: @" + video.uploader, "|  链接: " + video.link},
      Colour::kGreen);

  print("选择分析模式:\n"
        "  Enter (回车) = 直接分析：输入一句话意图，自动看视频归档\n"
        "  A (Agent)  = Agent对话：多轮对话确定目标、搜索知识库、增删改查文件\n"
        "  S (一句话)  = 🤖 一句话Agent：说一句话，AI自动规划→执行→汇报，无需多轮");
  // Lowercasing accepts "A" and "S" too, and "1" also selects the one-sentence agent. Any other
  // answer, not just Enter, falls through to the direct analysis. Both agent modes start even if
  // aid_of returned 0.
  const std::string choice = utils::to_lower(co_await ask_on_pool("模式 (回车=直接分析 / A-Agent对话 / S-一句话Agent): "));
  if (choice == "a") {
    const std::int64_t aid = co_await aid_of(*agent, video.bvid);
    co_await _agent_video_analysis(*agent, video.bvid, video.title, video.uploader, video.link, aid);
    co_return;
  }
  if (choice == "s" || choice == "一句话" || choice == "1") {
    const std::int64_t aid = co_await aid_of(*agent, video.bvid);
    co_await _one_sentence_agent(*agent, video.bvid, video.title, video.uploader, video.link, aid);
    co_return;
  }
  co_await direct_analysis(*agent, video);
}

}  // namespace mirawen::cli
