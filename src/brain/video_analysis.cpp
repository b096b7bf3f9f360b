/*
 * Turns a free text that names a Bilibili video into a scored analysis and hands the result to the
 * agent's learning step. Control runs straight through analyze_bilibili_video_input: id, site
 * data, cover, content, comments, model decision, note, with an early failure outcome wherever a
 * needed piece is missing. One AgentBrain built for the call carries the video's details between
 * those steps, so they have to be set on it before the later calls. The score passes through
 * decode_manual_decision and decision_score, which throw rather than invent a number, and nothing
 * is filed after such a throw. The retry wrapper, the subtitle check and the prompt builders stand
 * apart from that path and share just the small text helpers.
 */
#include "brain/video_analysis.hpp"

#include "api/subtitles.hpp"
#include "api/throttle.hpp"
#include "brain/agent_brain.hpp"
#include "brain/decision.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "services/learning_common.hpp"
#include "services/platform_adapter.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <shared_mutex>
#include <stdexcept>

namespace mirawen::brain {
namespace {

using S = core::Setting;

// Has to match the line in SYSTEM_PROMPT_BRAIN character for character. objective_decision_prompt
// searches for exactly this text, and when it is not found replace_all changes nothing and reports
// nothing, so an edit to either text needs the same edit in the other.
constexpr std::string_view kCoinTossLine = "【性格模式】掷硬币决定：- **夸夸模式**：真诚赞美。 - **吐槽模式**：犀利毒舌。";
constexpr std::string_view kObjectiveLine = "【性格模式】客观分析模式：基于内容质量公正评分，不随机切换夸夸/吐槽。";
// Opens with the same sentence as kObjectiveLine, then adds the criteria. This block takes the
// place of the coin-toss line, while kObjectiveLine is appended to a prompt, so a change of
// wording belongs in both.
constexpr std::string_view kObjectiveScoring =
    "【性格模式】客观分析模式：基于内容质量公正评分，不随机切换夸夸/吐槽。\n"
    "评分标准：\n"
    "1. 标题与内容是否匹配：标题是否准确概括内容，有没有标题党；\n"
    "2. 信息价值：分析类视频看论证深度，资讯汇总类视频看信息的广度与信息量，教程类视频看实用性；\n"
    "3. 制作质量：讲解、剪辑与画面是否用心。\n"
    "⚠️ 注意：不同类型的视频，价值所在不同。信息差/资讯汇总类视频的价值在于快速覆盖多个当下热点，"
    "不能用深度分析的标准去要求；只要有真实的信息量，就应当予以肯定。";

// Gives loosely typed JSON a text form without throwing on its type: a string as it is, null as
// "", anything else as compact JSON, so 7 becomes "7" and true becomes "true". The replace handler
// matters because dump would otherwise throw on invalid UTF-8 inside a nested string.
std::string analysis_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A value as the retry log shows it: none as "None", texts as they are.
std::string shown(const Json& v) { return v.is_null() ? std::string("None") : analysis_text_of(v); }

std::string fixed_digits(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

// The engine is thread_local, so concurrent callers need no lock and each thread draws from its
// own seed. The upper bound is exclusive.
double random_between(double low, double high) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(low, high)(engine);
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends. `from` must not be empty, since an empty text is found at
// every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

// ---- video ids ----------------------------------------------------------------------------------

std::optional<std::string> _extract_bvid(const std::string& text) {
  std::string id = services::extract_video_id(text, "bilibili");
  if (id.empty()) return std::nullopt;
  return id;
}

std::string _resolve_b23_short(const std::string& code) {
  // A bare code is put behind the short-link host with a slash; anything that starts with "http"
  // is taken as a complete address.
  const std::string address = code.starts_with("http") ? code : std::string(vidkit::SHORT_LINK_HOST) + "/" + code;
  return _extract_bvid(services::resolve_bilibili_short_url(address)).value_or("");
}

// ---- the retry wrapper ----------------------------------------------------------------------------

awaitable<Json> _manual_api_retry(std::function<awaitable<Json>()> api_call, std::string name, Json fallback,
                                  int max_retries, double base_delay) {
  // A negative max_retries counts as 0, so the call is made at least once. The default of 3 gives
  // four attempts.
  const int attempts = std::max(max_retries, 0) + 1;
  const std::string of = "/" + std::to_string(max_retries);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      // The wait doubles per retry, plus up to 2 s of jitter so that parallel callers spread out.
      // With a base of 1.5 the three retries wait 1.5 to 3.5 s, 3 to 5 s and 6 to 8 s.
      const double delay = base_delay * std::pow(2.0, attempt - 1) + random_between(0, 2.0);
      utils::log("[RETRY] " + name + " 第" + std::to_string(attempt) + "次重试(" + fixed_digits(delay, 1) + "s)...",
                 "MANUAL");
      co_await utils::async_sleep(delay);
    }
    const bool last = attempt == attempts - 1;
    // Carries the failure out of the handler: C++ allows no co_await inside a catch block, and the
    // handling below has to await.
    std::string error;
    try {
      Json result = co_await api_call();
      // `continue` here skips the error handling under the try block and goes to the next
      // attempt's backoff. On the last attempt the empty list itself is returned instead of the
      // fallback, so a caller can tell "nothing there" from "failed".
      if (result.is_array() && result.empty()) {
        if (last) co_return result;
        utils::log("[RETRY] " + name + " 返回空列表，准备重试...", "MANUAL");
        continue;
      }
      if (result.is_string() && utils::strip(result.get_ref<const std::string&>()).empty()) {
        if (last) co_return result;
        utils::log("[RETRY] " + name + " 返回空字符串，准备重试...", "MANUAL");
        continue;
      }
      // Unlike an empty list or text, a null is not returned on the last attempt: the loop ends
      // and the fallback is used.
      if (result.is_null()) {
        if (!last) utils::log("[RETRY] " + name + " 返回None，准备重试...", "MANUAL");
        continue;
      }
      co_return result;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Comes before any logging or waiting, so a cancelled caller does not sit through the pauses
    // and further attempts below.
    co_await utils::throw_if_caller_cancelled();
    // Masked for the log lines; the rate-limit test below reads the unmasked text.
    const std::string masked = utils::_mask_urls(error);
    const std::string count = "(" + std::to_string(attempt + 1) + of + ")";
    if (error.find("-799") != std::string::npos || error.find("请求过于频繁") != std::string::npos) {
      api::_bili_trigger_cooldown();
      // This wait comes on top of the next attempt's own backoff. With a base of 1.5, a first call
      // that is rate-limited waits 4.5 to 9.5 s here and another 1.5 to 3.5 s at the top of the
      // loop, so 6 to 13 s pass before the second call.
      const double wait = base_delay * std::pow(2.0, attempt) + random_between(3.0, 8.0);
      utils::log("[RETRY] " + name + " 触发-799限流，" + fixed_digits(wait, 0) + "s后重试" + count + "...", "MANUAL");
      co_await utils::async_sleep(wait);
    } else if (!last) {
      utils::log("[RETRY] " + name + " 异常: " + utils::cp_cut(masked, 120) + "，重试中" + count + "...", "MANUAL");
    } else {
      utils::log("[ERROR] " + name + " 重试" + std::to_string(max_retries) + "次均失败: " + utils::cp_cut(masked, 200),
                 "MANUAL");
    }
  }
  // Reached when the final attempt gave null or threw; the other results have returned from inside
  // the loop.
  utils::log("[WARN] " + name + " 最终失败，返回兜底值: " + shown(fallback), "MANUAL");
  co_return fallback;
}

// ---- subtitle cross-check -------------------------------------------------------------------------

awaitable<std::tuple<bool, double, std::string>> _ai_cross_check_subtitle_match(AgentBrain& brain, std::string title,
                                                                               std::string text) {
  using Verdict = std::tuple<bool, double, std::string>;
  // Too little text to judge counts as a match with a neutral 0.5, and no model call is spent on
  // it.
  if (title.empty() || text.empty() || utils::cp_len(text) < 30) co_return Verdict{true, 0.5, "内容过短跳过验证"};
  const std::string prompt = "你是内容匹配验证器。判断以下视频字幕内容是否与标题相符。\n\n标题: " + title +
                             "\n\n字幕内容(前2000字):\n" + utils::cp_cut(text, 2000) +
                             "\n\n只返回JSON: {\"match\": true/false, \"confidence\": 0.0-1.0, \"reason\": "
                             "\"简短理由(20字内)\"}";
  std::string error;
  try {
    const Json reply = co_await brain._call_ai_with_retry(
        Json{{"model", core::frozen_settings().get_text(S::MODEL_BRAIN)},
             {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})},
             {"request_timeout", 30}});
    const std::string answer = response_text(reply);
    // Cuts from the first "{" to the last "}", so words or a code fence around the object do no
    // harm: 结果：{"match": true}。 is parsed as {"match": true}. An answer without such a pair passes
    // as a match.
    const auto first = answer.find('{');
    const auto last = answer.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last < first) {
      co_return Verdict{true, 0.5, "验证异常-默认放行"};
    }
    const Json verdict = Json::parse(answer.substr(first, last - first + 1));
    if (!verdict.is_object()) throw std::runtime_error("不是JSON对象");
    // A missing member takes a lenient default: match true, confidence 0.5. A confidence of
    // another type, such as the text "0.9", throws and ends in the pass-through verdict at the
    // bottom.
    const Json match = verdict.value("match", Json(true));
    const Json confidence = verdict.value("confidence", Json(0.5));
    if (!confidence.is_number()) throw std::runtime_error("confidence 不是数字");
    co_return Verdict{utils::truthy(match), confidence.get<double>(), analysis_text_of(verdict.value("reason", Json("AI验证完成")))};
  } catch (const std::exception& e) {
    error = e.what();
  }
  // A cancellation must not be turned into a passing verdict, so it is checked before the default
  // answer is given.
  co_await utils::throw_if_caller_cancelled();
  utils::log("[WARN] AI交叉验证异常: " + error + "，默认放行", "MANUAL");
  co_return Verdict{true, 0.5, "验证异常-默认放行"};
}

// ---- prompts and the decision ------------------------------------------------------------------

std::string format_known_up_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& name : names) {
    // Even an empty name writes its two quotes, so a length above 1 means that a name already
    // stands in the list and a comma is due.
    if (out.size() > 1) out += ", ";
    // Quoted as a list of names is printed: single quotes unless the name holds one.
    const bool single = name.find('\'') == std::string::npos || name.find('"') != std::string::npos;
    // A name with an apostrophe alone gets double quotes and needs no escape: "O'Brien". A name
    // with both kinds keeps single quotes and has its apostrophe escaped, so a'b"c is written
    // 'a\'b"c'.
    const char quote = single ? '\'' : '"';
    std::string escaped;
    for (char c : name) {
      if (c == '\\' || c == quote) escaped += '\\';
      escaped += c;
    }
    out += quote + escaped + quote;
  }
  return out + "]";
}

std::string filled_brain_prompt(const std::vector<std::string>& known_ups) {
  std::string prompt(api::SYSTEM_PROMPT_BRAIN);
  // The uploader names go in after the bot's name, so a name that happens to contain "{bot_name}"
  // stays as it is.
  replace_all(prompt, "{bot_name}", core::get_bot_name());
  replace_all(prompt, "{memory_ups}", format_known_up_names(known_ups));
  return prompt;
}

std::string manual_analysis_system_prompt(const std::vector<std::string>& known_ups, std::string_view intent) {
  std::string prompt = filled_brain_prompt(known_ups) + "\n\n" + std::string(kObjectiveLine);
  // The user's request comes last, after the objective line. Without one the heading is left out
  // too, so the model does not see an empty demand.
  if (!intent.empty()) prompt += "\n\n【用户额外要求】" + std::string(intent);
  return prompt;
}

std::string objective_decision_prompt(const std::vector<std::string>& known_ups) {
  std::string prompt = filled_brain_prompt(known_ups);
  replace_all(prompt, kCoinTossLine, kObjectiveScoring);
  return prompt;
}

double decision_score(const Json& decision) {
  // Throwing std::runtime_error is the contract with the callers: the message is meant to be
  // shown, and the throw keeps them from going on with a default score.
  if (!decision.is_object()) throw std::runtime_error("AI 的回答不是 JSON 对象，读不出评分");
  const Json& given = utils::member(decision, "score");
  if (given.is_null()) throw std::runtime_error("AI 的回答里没有评分");
  // Past this line the score is already refused; the rest just picks the wording. A numeric 11 or
  // the text "11" is reported as outside 0-10, while "8/10" or false is reported as not being a
  // number.
  if (const std::optional<double> score = utils::score_of(given)) return *score;
  // Cut to 40 characters so that a long value does not flood the message.
  const std::string shown = utils::cp_cut(analysis_text_of(given), 40);
  std::optional<utils::NumberInText> number;
  if (given.is_number()) {
    number = utils::NumberInText{given.get<double>(), true};
  } else if (given.is_string()) {
    number = utils::first_number_in(given.get_ref<const std::string&>());
  }
  // A lone number is out of range; anything else, a number inside other text too, is no number.
  if (number && number->alone) throw std::runtime_error("AI 给出的评分无法使用：评分 " + shown + " 不在 0-10 之内");
  throw std::runtime_error("AI 给出的评分无法使用：评分「" + shown + "」不是数字");
}

ManualDecision decode_manual_decision(std::string_view reply, std::string fallback_topic) {
  ManualDecision decision;
  // Set first and overwritten below only by a topic that is not empty, so the caller's topic
  // survives a missing, null or "" learning_topic.
  decision.learning_topic = std::move(fallback_topic);
  const auto brace = reply.find('{');
  if (brace == std::string_view::npos) throw std::runtime_error("AI 的回答里没有评分（没有决策 JSON）");
  const std::optional<Json> value = decode_json_prefix(reply.substr(brace));
  if (!value) throw std::runtime_error("AI 的回答不是有效的 JSON，读不出评分");
  // Must come before the members are read: it throws for anything but an object, and value() on
  // another JSON type would throw nlohmann's own type error instead of the user's words.
  decision.score = decision_score(*value);
  decision.thought = analysis_text_of(value->value("thought", Json()));
  const std::string topic = analysis_text_of(value->value("learning_topic", Json()));
  if (!topic.empty()) decision.learning_topic = topic;
  return decision;
}

std::string scoring_failure(std::string_view error) {
  // A recognised model failure has its own wording and wins. Other errors are put into plain
  // words, have their addresses masked and are cut to 200 characters, in that order, so the cut
  // cannot split an address before it is masked.
  if (auto words = utils::model_failure_words(error)) return *words;
  return utils::cp_cut(utils::_mask_urls(utils::failure_words(error)), 200);
}

std::string format_score(double score) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score);
  std::string out(buf, ec == std::errc() ? end : buf);
  // to_chars gives the shortest form that reads back to the same value, which for a whole number
  // has no point, so ".0" is added. The letters in the test leave exponent forms, nan and inf
  // alone.
  if (out.find_first_of(".eni") == std::string::npos) out += ".0";
  return out;
}

}  // namespace mirawen::brain


// ---- the analysis ---------------------------------------------------------------------------------

namespace mirawen::brain {
namespace {

// A value of the in-memory configuration, read now; null when absent.
Json analysis_live_value(const char* section, const char* key) {
  const Json& cfg = core::config();
  // Held while the value is copied out, so the result stays valid when the configuration changes
  // later. This is a plain function and not a coroutine, which keeps the lock from being held
  // across a suspension.
  std::shared_lock lock(core::config_mutex());
  auto sec = cfg.find(section);
  if (sec == cfg.end() || !sec->is_object()) return nullptr;
  auto it = sec->find(key);
  return it == sec->end() ? Json(nullptr) : *it;
}

// Accepts tags as plain texts or as objects with a tag_name; other items are skipped, and a value
// that is no array gives an empty list.
std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else if (item.is_object() && item.contains("tag_name")) {
      out.push_back(analysis_text_of(item["tag_name"]));
    }
  }
  return out;
}

awaitable<std::string> cover_description(AgentBrain& brain, std::string cover_url) {
  co_return (co_await brain.analyze_vision(std::move(cover_url))).first;
}

awaitable<std::string> comment_context(AgentBrain& brain, std::int64_t aid) {
  co_return (co_await brain._get_comments_context(aid)).first;
}

// The bullet comments of a manual analysis: always read (the reading chance does not apply).
awaitable<Json> danmaku_sample(AgentBrain& brain, std::string bvid) {
  Json texts = Json::array();
  for (const auto& dm : co_await brain.maybe_read_danmaku(std::move(bvid), true)) texts.push_back(dm.text);
  co_return texts;
}

}  // namespace

awaitable<AnalysisOutcome> analyze_bilibili_video_input(std::string input, std::string force_mode, std::string intent,
                                                        knowledge::Filing by) {
  // Following a short link blocks, so the extraction is handed to run_blocking. The lambda owns a
  // copy of the input.
  const std::optional<std::string> found = co_await utils::run_blocking([input] { return _extract_bvid(input); });
  if (!found) co_return AnalysisOutcome{false, "未识别到有效 BV 号"};
  const std::string bvid = *found;

  // A fresh agent for this call: the _current_video_ fields written below would mix up two videos
  // if analyses running side by side shared one.
  auto brain = std::make_unique<AgentBrain>();
  brain->bili.credential = brain->bili._load_credential();
  if (Json cookies = services::_load_bili_cookies(); !cookies.empty()) brain->cookies = std::make_unique<Json>(cookies);

  // ---- the video's information
  Json data;
  std::string error;
  try {
    const std::string page = std::string(vidkit::MAIN_HOST) + "/video/" + bvid;
    const vidkit::HttpResponse res = co_await brain->bili._wbi_get(
        std::string(vidkit::API_HOST) + "/x/web-interface/view", Json{{"bvid", bvid}},
        api::DirectRequestOptions{{{"Referer", page}}, brain->bili.raw_cookies});
    const Json reply = Json::parse(res.body);
    const Json code = reply.is_object() ? reply.value("code", Json()) : Json();
    // The code has to be the integer 0. A missing code or the text "0" fails as well, and a
    // missing one is shown as "None".
    if (!code.is_number_integer() || code.get<std::int64_t>() != 0) {
      co_return AnalysisOutcome{false, "获取视频信息失败: code=" + shown(code)};
    }
    data = reply.value("data", Json::object());
    // A null `data` becomes an empty object, so the value() calls below fall back to their
    // defaults instead of throwing.
    if (!data.is_object()) data = Json::object();
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    co_return AnalysisOutcome{false, "获取视频信息失败: " + error};
  }
  const std::string title = analysis_text_of(data.value("title", Json("")));
  const Json owner = data.value("owner", Json::object());
  // The contains test is required: operator[] on a const JSON object must not be given a missing
  // key.
  const std::string uploader = owner.is_object() && owner.contains("name") ? analysis_text_of(owner["name"]) : "未知";
  const Json aid_value = data.value("aid", Json(0));
  // 0 stands for "no usable id" and makes the comment and bullet-comment section below be skipped.
  const std::int64_t aid = aid_value.is_number_integer() ? aid_value.get<std::int64_t>() : 0;
  const std::string description = analysis_text_of(data.value("desc", Json("")));
  // These fields are filled before the cover, understanding and learning steps run on the same
  // agent, and the order has to stay that way for them to find this video's details.
  brain->_last_video_desc = description;
  brain->_current_video_tags = texts_of(data.value("tags", Json::array()));
  brain->_current_video_category = analysis_text_of(data.value("tname", Json("")));
  const Json duration = data.value("duration", Json(0));
  brain->_current_video_duration = duration.is_number() ? duration.get<double>() : 0.0;
  const std::string link = std::string(vidkit::MAIN_HOST) + "/video/" + bvid;

  // ---- cover and content
  const std::string cover_desc = co_await cover_description(*brain, analysis_text_of(data.value("pic", Json(""))));
  brain->_current_video_cover_desc = cover_desc;

  auto [understood, content] = co_await brain->understand_video_for_decision(bvid, title, force_mode);
  // Limited understanding does not end the analysis; the marker tells the model and the reader of
  // the note. Its 7 characters count towards the minimum of 20 below, so a limited text passes
  // from 13 characters on.
  if (!understood) content = "[理解受限] " + content;
  if (utils::cp_len(content) < 20) co_return AnalysisOutcome{false, "未能获取足够的视频内容"};

  // ---- comments and bullet comments
  std::string comment_text = "[未读取评论]";
  std::string danmaku_text;
  if (aid != 0) {
    const Json read_comments = analysis_live_value("learning_workflow", "read_comments");
    // An absent setting means that comments are read; it takes an explicit falsy value to turn
    // them off.
    if (read_comments.is_null() || utils::truthy(read_comments)) {
      comment_text = co_await utils::or_default(comment_context(*brain, aid), std::string("[未读取评论]"));
    } else {
      comment_text = "[评论读取已在学习流程中关闭]";
    }
    const Json danmaku = co_await utils::or_default(danmaku_sample(*brain, bvid), Json::array());
    if (danmaku.is_array() && !danmaku.empty()) {
      danmaku_text = "【弹幕】";
      // At most 15 bullet comments go into the prompt and the note, which bounds the size of both.
      for (std::size_t i = 0; i < danmaku.size() && i < 15; ++i) {
        danmaku_text += "\n" + analysis_text_of(danmaku[i].is_object() ? danmaku[i].value("text", Json("")) : danmaku[i]);
      }
    }
  }

  // ---- the decision
  const std::string system = manual_analysis_system_prompt(brain->get_known_up_names(), intent);
  const std::string user = "视频标题: " + title + "\n" + "UP主: " + uploader + "\n" + "视频简介: " + description + "\n" +
                           "封面描述: " + cover_desc + "\n" + "【视频内容字幕】:" + content + "\n" + comment_text + "\n" +
                           danmaku_text;
  ManualDecision decision;
  error.clear();
  try {
    const Json reply = co_await brain->_call_ai_with_retry(
        Json{{"model", core::frozen_settings().get_text(S::MODEL_BRAIN)},
             {"messages", Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}})},
             {"request_timeout", 120}});
    decision = decode_manual_decision(response_text(reply),
                                      title.empty() ? std::string("手动分析") : utils::cp_cut(title, 15));
  } catch (const std::exception& e) {
    error = e.what();
    // An empty `error` means success below, so an exception without a message needs a text here.
    // Otherwise the code would go on and file a note with the default score of 0.
    if (error.empty()) error = "未知错误";
  }
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    utils::log("Web B站分析 AI评分失败: " + error, "WARN");
    co_return AnalysisOutcome{false, "B站分析未完成：" + title + "。" + std::string(kScoringFailed) +
                                         scoring_failure(error) + "。未评分，未归档"};
  }

  // ---- the note
  std::string learning = content;
  if (!decision.thought.empty()) learning += "\n\n【AI判断】" + decision.thought;
  // Compares with the exact placeholder that comment_text starts with and that replaces a failed
  // read; the three literals have to stay the same, or the placeholder ends up in the note.
  if (comment_text != "[未读取评论]") learning += "\n\n" + comment_text;
  if (!danmaku_text.empty()) learning += "\n\n" + danmaku_text;
  const bool filed = (co_await brain->learn_from_video(bvid, title, uploader, link, learning, decision.learning_topic,
                                                       description, decision.score, std::nullopt, false, by)).ok;
  // The analysis counts as successful once there is a score, even when no note was filed. The
  // archive mark has to stay in the message, since callers read the filing result from it.
  co_return AnalysisOutcome{true, "B站分析完成：" + title + "，评分 " + format_score(decision.score) + "/10，" +
                                      (filed ? std::string(kArchivedMark) : std::string("归档=否"))};
}

}  // namespace mirawen::brain
