/*
 * Turns a video's pictures and comments into text the agent can reason with: a short impression
 * and score of the cover, a verdict on whether the video fits the user's interests, and a block of
 * hot comments with their pictures described. Requests are built as chat bodies and sent through
 * the agent's _call_ai_with_retry. Comment pictures take the longest path: the comment context
 * starts an analysis per comment, that starts a task per picture, and the task downloads the bytes
 * and sends them inline as base64. Switches and the degraded flag are asked before image work
 * starts, and a failed model call ends in a fallback value.
 */
#include "brain/brain_interact.hpp"

#include "api/subtitles.hpp"
#include "brain/agent_brain.hpp"
#include "brain/live_config.hpp"
#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "services/interest_engine.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/hosts.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace mirawen::brain {
namespace {

using S = core::Setting;

// The site's image CDN domain.
constexpr std::string_view kImageDomain = "hdslb.com";
// Goes behind the file name and before any query to form the second download address, which the
// retry log calls the reduced picture.
constexpr std::string_view kResizedSuffix = "@1024w_1e_1c";

// Reads with at() at every level, so a completion without choices, message or content throws and
// lands in the caller's catch just as a failed call does. A null content is refused by the string
// test.
std::string interact_reply_text(const Json& completion) {
  const Json& content = completion.at("choices").at(0).at("message").at("content");
  if (!content.is_string()) throw std::runtime_error("模型回复不是文本");
  return content.get<std::string>();
}

// One part of a mixed user message. A request with a picture passes an array of such parts as the
// user content, a request without one passes a plain string.
Json text_part(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }
Json image_part(std::string url) { return Json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}}; }

// `user` is placed in the message unchanged, so it may be a string or an array of parts. The cover
// and interest questions pass a timeout of 90, a comment picture 20.
Json chat(std::string model, std::string system, Json user, int timeout) {
  return Json{{"model", std::move(model)},
              {"messages", Json::array({Json{{"role", "system"}, {"content", std::move(system)}},
                                        Json{{"role", "user"}, {"content", std::move(user)}}})},
              {"request_timeout", timeout}};
}

// Base64 gives four characters for every three bytes begun: 4 bytes need 4 * ((4 + 2) / 3) = 8
// characters. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
// terminator. The cast to int holds because the downloaded picture passed in is at most
// kMaxCommentImageBytes long.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // A negative result is raised to 0 first, since cast to size_t it would ask for an enormous
  // string.
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Strings come out without quotes, null as empty text and the rest as JSON, so a numeric comment
// id 123 becomes "123".
std::string interact_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A missing key or a non-object yields one shared null, which lets lookups be chained over replies
// of any shape. Otherwise the reference points into `obj`, which must outlive its use.
const Json& interact_member(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// The text from the first "{" to its matching "}" (else to the last "}"), or the whole text.
std::string braced_span(const std::string& text) {
  const auto open = text.find('{');
  if (open == std::string::npos) return text;
  // In `ok {"a":{"b":1}} done` the depth goes 1, 2, 1, 0 and the span ends at the second closing
  // brace, leaving out the words around it.
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(open, i - open + 1);
  }
  // Reached when the braces never balance, as in a reply that was cut off: `{"a":{"b":1}` ends at
  // depth 1 and is returned up to its last closing brace.
  const auto close = text.rfind('}');
  return close != std::string::npos && close > open ? text.substr(open, close - open + 1) : text.substr(open);
}

// A reply written the way a scripting language prints a map: single quotes and True/False/None.
std::string repair_loose_json(std::string text) {
  // Replaces each single quote, those within values too, so the result is only used after the text
  // has failed to parse as it stood.
  std::replace(text.begin(), text.end(), '\'', '"');
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (const auto& [from, to] : {std::pair{"True", "true"}, std::pair{"False", "false"}, std::pair{"None", "null"}}) {
    const std::string_view word(from);
    for (auto pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) {
      // Only whole words are exchanged: True becomes true, while TrueType and is_True stay,
      // because a letter, digit or underscore touches the word.
      const bool alone = (pos == 0 || !is_word(text[pos - 1])) &&
                         (pos + word.size() >= text.size() || !is_word(text[pos + word.size()]));
      if (alone) text.replace(pos, word.size(), to);
    }
  }
  return text;
}

// Strict parsing goes first and the repair is tried only on a parse error, so `{'interested':
// True}` is read as `{"interested": true}`. If the repaired text fails too, the exception leaves
// for the caller's fallback.
Json parse_verdict(const std::string& reply) {
  const std::string span = braced_span(std::string(utils::strip(reply)));
  try {
    return Json::parse(span);
  } catch (const Json::parse_error&) {
    return Json::parse(repair_loose_json(span));
  }
}

std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

}  // namespace

bool BrainInteractMixin::_multimodal_enabled() { return live_switch("vision", "multimodal_enabled", false); }

// Images are off when the opt-in is off, or when the cover and comment-picture switches are both
// off. One of those two is enough to keep this false, so a caller concerned with one kind of
// picture still has to ask that kind's own switch.
bool BrainInteractMixin::_is_vision_globally_disabled() {
  if (!_multimodal_enabled()) return true;
  return !live_switch("vision", "cover_enabled", true) && !live_switch("vision", "comment_images_enabled", true);
}

// The checks before the model call each return their own label with score 0. A reply whose score
// cannot be read gives 5.0 instead, so 0 stays the sign that no impression was made.
awaitable<std::pair<std::string, double>> BrainInteractMixin::analyze_vision(std::string cover_url) {
  using Result = std::pair<std::string, double>;
  if (cover_url.empty()) co_return Result{"无封面", 0};
  if (_is_vision_globally_disabled()) co_return Result{"全局不识图", 0};
  if (!live_switch("vision", "cover_enabled", true)) co_return Result{"封面分析已关闭", 0};
  AgentBrain& self = agent();
  if (self._is_ai_degraded()) co_return Result{"AI降级,跳过", 0};
  try {
    const Json completion = co_await self._call_ai_with_retry(
        chat(core::frozen_settings().get_text(S::MODEL_VISION), std::string(api::SYSTEM_PROMPT_VISION),
             Json::array({text_part("评价"), image_part(cover_url)}), 90));
    const std::string reply = interact_reply_text(completion);
    // For a reply like `明亮的封面 Score:8` the text before the mark becomes the description, and what
    // follows the six characters of the mark goes to score_of.
    const auto mark = reply.find("Score:");
    if (mark != std::string::npos) {
      // What follows the mark counts only when it is a score, so a model's "11" or "nan" never
      // reaches the interest match or the local estimate; without one the neutral 5.0 stands.
      if (const auto score = utils::score_of(Json(reply.substr(mark + 6)))) {
        co_return Result{utils::cp_cut(utils::strip(std::string_view(reply).substr(0, mark)), 15), *score};
      }
    }
    // The reply is kept whole here, up to 15 characters, with an unusable mark still in it: `好看
    // Score:11` is returned as it stands with 5.0.
    co_return Result{utils::cp_cut(reply, 15), 5.0};
  } catch (const std::exception& e) {
    // A cancellation is not reported as a failed analysis, but it leaves through the same result
    // below.
    if (!utils::is_cancellation(e)) {
      utils::log("封面分析失败(已重试): " + utils::_mask_urls(utils::cp_cut(utils::failure_words(e), 80)), "WARN");
    }
  }
  co_return Result{"分析失败", 0};
}

// Decides in stages: no interests set lets the video pass, then the engine's own match counts if
// it reached a decision, and only an undecided match costs a model call. When that call or its
// answer fails, the engine's keywords decide.
awaitable<InterestVerdict> BrainInteractMixin::judge_interest_with_ai(std::string title, std::string up_name,
                                                                      std::string cover_desc, double cover_score,
                                                                      std::string tags, std::string category,
                                                                      std::string description) {
  auto engine = services::get_engine();
  if (engine->get_interest_count() == 0) co_return InterestVerdict{true, {}, "未设置兴趣，默认通过"};
  const services::MatchResult match =
      engine->match({title, tags, description, up_name, category, cover_desc, cover_score});
  // `passed` has three states: true and false are final, and an empty optional means the engine
  // could not tell, which leads on to the model.
  if (match.passed) {
    if (*match.passed) co_return InterestVerdict{true, match.matched_keywords, match.match_reason};
    co_return InterestVerdict{false, {}, match.match_reason};
  }
  try {
    std::vector<std::string> keywords = engine->get_keywords();
    // Bounds the prompt, however many interests the user has set.
    if (keywords.size() > 20) keywords.resize(20);
    const std::string prompt =
        "判断这个B站视频是否符合用户的兴趣。\n用户兴趣: " + utils::join(keywords, ", ") + "\n视频标题: " + title +
        "\nUP主: " + up_name + "\n封面印象: " + cover_desc + "\n封面印象分: " + one_decimal(cover_score) +
        "\n引擎预评分: " + one_decimal(match.total_score) + "/10（" + match.match_reason +
        "）\n\n要求: 结合标题、UP主和封面印象综合判断，不要只看关键词。只输出JSON: "
        "{\"interested\": true, \"matched\": [\"兴趣1\"], \"reason\": \"一句话理由\"}；"
        "明显无关时 interested=false，matched=[]。";
    const Json completion = co_await agent()._call_ai_with_retry(
        chat(core::frozen_settings().get_text(S::MODEL_BRAIN), "你是B站视频兴趣筛选器，只输出合法JSON。", prompt, 90));
    const Json verdict = parse_verdict(interact_reply_text(completion));
    if (!verdict.is_object()) throw std::runtime_error("回复不是JSON对象");
    // The engine's keywords open the list and the model's are added behind them, which gives the
    // first-seen order the verdict promises. `interested` goes through truthy, so it need not be a
    // JSON boolean.
    InterestVerdict out{core::detail::truthy(interact_member(verdict, "interested")), match.matched_keywords, ""};
    // A copy, because a lone string is wrapped into an array for the loop below: "猫" becomes
    // ["猫"].
    Json matched = interact_member(verdict, "matched");
    if (matched.is_string()) matched = Json::array({matched});
    if (matched.is_array()) {
      for (const auto& m : matched) {
        std::string word = interact_text_of(m);
        // With 猫 from the engine and 猫, 狗 from the model the list ends as 猫, 狗.
        if (std::find(out.matched.begin(), out.matched.end(), word) == out.matched.end()) out.matched.push_back(word);
      }
    }
    const Json& reason = interact_member(verdict, "reason");
    out.reason = interact_text_of(reason);
    if (out.reason.empty()) out.reason = "AI综合判断";
    co_return out;
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) {
      utils::log("AI兴趣判断失败(已重试)，退回关键词判断: " + utils::cp_cut(utils::failure_words(e), 80), "WARN");
    }
  }
  // Also the way out for a reply that is no JSON object. Without a usable answer a single keyword
  // match is enough to count as interested.
  co_return InterestVerdict{!match.matched_keywords.empty(), match.matched_keywords, "关键词未匹配"};
}

// Gives one address or two. For a file `b.jpg?x=1` on the image domain the second ends in
// `b.jpg@1024w_1e_1c?x=1`: the suffix belongs to the path, so the query is cut off first and put
// back behind it.
std::vector<std::string> BrainInteractMixin::_comment_image_urls(const std::string& url) {
  std::vector<std::string> out{url};
  // Decides only whether a second variant is offered. Permission to fetch is a matter for
  // _comment_image_allowed.
  if (utils::ascii_lower(url).find(kImageDomain) == std::string::npos) return out;
  const auto query = url.find('?');
  const std::string path = url.substr(0, query);
  const std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // An @ in the file name means it already carries a suffix, and a second one is not added. An @
  // in an earlier folder does not count.
  if (file.find('@') != std::string::npos) return out;
  out.push_back(path + std::string(kResizedSuffix) + (query == std::string::npos ? "" : url.substr(query)));
  return out;
}

bool BrainInteractMixin::_comment_image_allowed(const std::string& url) {
  // parse_uri requires a scheme, so an address that starts with two slashes is refused here.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || utils::ascii_lower(parsed->scheme()) != "https") return false;
  const std::string host = utils::ascii_lower(parsed->host_address());
  // The character before the domain must be a dot. In both i0.hdslb.com and nothdslb.com that is
  // index 12 - 9 - 1 = 2: a dot in the first, which passes, and a `t` in the second, which does
  // not.
  return host == kImageDomain || (host.size() > kImageDomain.size() && host.ends_with(kImageDomain) &&
                                  host[host.size() - kImageDomain.size() - 1] == '.');
}

awaitable<std::pair<std::string, std::string>> BrainInteractMixin::_download_comment_image(std::string comment_id,
                                                                                           int index,
                                                                                           std::string url) {
  // Pictures come from the commenters: only the site's own image hosts are asked, and a picture
  // may not grow past the limit.
  if (!_comment_image_allowed(url)) throw std::runtime_error("comment image address not allowed: " + url);
  const std::vector<std::string> addresses = _comment_image_urls(url);
  std::string last_error;
  // Two tries per address, the full picture before the reduced one, so at most four requests. The
  // first complete body returns from inside the loop.
  for (std::size_t a = 0; a < addresses.size(); ++a) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        vidkit::HttpRequest request;
        request.url = vidkit::apply_host_map(addresses[a]);
        request.headers = {{"User-Agent", "Mozilla/5.0"},
                           {"Referer", std::string(vidkit::MAIN_HOST) + "/"},
                           {"Accept", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8"},
                           {"Accept-Encoding", "identity"},
                           {"Connection", "close"}};
        // The body is kept as it was sent, matching the identity encoding asked for above. The
        // length check below relies on this, since decoded bytes would no longer agree with
        // Content-Length.
        request.decode_content = false;
        request.follow_redirects = false;  // a redirect could leave the image hosts
        request.timeout = 0;
        request.connect_timeout = 10;
        request.low_speed_limit = 1;
        request.low_speed_time = 25;
        auto stream = co_await vidkit::http_open_stream(std::move(request));
        const vidkit::HttpResponse& head = stream->head();
        // Redirects are not followed, so a 3xx answer also counts as a failed try.
        if (head.status < 200 || head.status >= 300) throw std::runtime_error("HTTP " + std::to_string(head.status));
        const auto declared = head.header("content-length");
        // Refuses by the declared size before any of the body is read. The header may be missing,
        // so the loop below measures what really arrives as well.
        if (declared && head.content_length() > kMaxCommentImageBytes) {
          throw std::runtime_error("image too large: " + *declared + " bytes");
        }
        std::string body;
        while (auto chunk = co_await stream->next_chunk()) {
          body += *chunk;
          if (body.size() > kMaxCommentImageBytes) throw std::runtime_error("image too large: over 6 MB");
        }
        // A connection that ends early must not pass as a picture. Without a declared length this
        // cannot be told, and only an empty body is refused.
        if (declared && head.content_length() != body.size()) {
          throw std::runtime_error("incomplete image body: received " + std::to_string(body.size()) +
                                   " bytes, expected " + *declared);
        }
        if (body.empty()) throw std::runtime_error("empty image body");
        const std::string content_type = head.header("content-type").value_or("");
        // Drops parameters, so `image/png; q=1` becomes `image/png`. Without a semicolon find
        // gives npos and the whole value is kept.
        std::string type(utils::strip(std::string_view(content_type).substr(0, content_type.find(';'))));
        // The type goes into the data URL sent to the model, so a missing or non-image type is
        // replaced by a picture type.
        if (!utils::ascii_lower(type).starts_with("image/")) type = "image/jpeg";
        co_return std::pair{std::move(body), std::move(type)};
      } catch (const std::exception& e) {
        // Only the text is kept here, because co_await is not allowed inside a catch handler. The
        // cancellation check and the pause therefore follow after it.
        last_error = utils::failure_words(e);
      }
      // The handler above also swallows a cancellation, so it has to be raised again here, or the
      // loop would go on to the next try.
      co_await utils::throw_if_caller_cancelled();
      // The pause lies between the two tries of one address. After the second try the next address
      // is asked at once.
      if (attempt == 0) {
        utils::log("评论图片下载重试(cid=" + comment_id + " img" + std::to_string(index) + ", " +
                       (a > 0 ? "缩小图" : "原图") + "): " + last_error,
                   "DEBUG");
        co_await clock->sleep(0.6);
      }
    }
  }
  throw std::runtime_error("comment image download failed after retries: " + last_error);
}

awaitable<std::string> BrainInteractMixin::_analyze_comment_images(std::string comment_id,
                                                                   std::vector<std::string> urls,
                                                                   std::string comment_text) {
  AgentBrain& self = agent();
  if (urls.empty() || self._is_ai_degraded() || _is_vision_globally_disabled()) co_return "";
  // A negative setting is raised to 0 before the cast, since -1 would become a huge limit. With 0
  // no picture is left and the result is empty text.
  const auto limit = static_cast<std::size_t>(
      std::max<std::int64_t>(0, core::frozen_settings().get_int(S::VISION_MAX_COMMENT_IMAGES)));
  if (urls.size() > limit) urls.resize(limit);
  // The captures live in the lambda object and not in the coroutine's frame, so `describe` must
  // outlive its tasks. It does, because gather is awaited in this function. The parameters are
  // taken by value for the same reason.
  auto describe = [&self, comment_id](int index, std::string url) -> awaitable<std::string> {
    try {
      auto [bytes, type] = co_await self._download_comment_image(comment_id, index, url);
      // The picture travels inside the request, so the model does not have to fetch it from the
      // image host.
      const std::string data_url = "data:" + type + ";base64," + base64(bytes);
      const Json completion = co_await self._call_ai_with_retry(
          chat(core::frozen_settings().get_text(S::MODEL_VISION),
               "你是评论图片分析助手。用一句简短中文描述图片内容（是什么类型的图、主要内容、情绪倾向）。",
               Json::array({text_part("描述这张评论区的图片"), image_part(data_url)}), 20));
      // The number is the picture's place in the comment. If the first picture fails, the second
      // is still called [图2].
      co_return "[图" + std::to_string(index + 1) + "]" + utils::cp_cut(utils::strip(interact_reply_text(completion)), 80);
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) {
        utils::log("评论图片分析失败(cid=" + comment_id + " img" + std::to_string(index) + "): " + utils::failure_words(e), "DEBUG");
      }
    }
    // Empty text marks a picture without a description. It is filtered out below, so one failure
    // does not cost the others.
    co_return "";
  };
  std::vector<awaitable<std::string>> tasks;
  for (std::size_t i = 0; i < urls.size(); ++i) tasks.push_back(describe(static_cast<int>(i), urls[i]));
  std::vector<std::string> descriptions;
  for (auto& d : co_await utils::gather(std::move(tasks), std::string())) {
    if (!d.empty()) descriptions.push_back(std::move(d));
  }
  if (descriptions.empty()) co_return "";
  const std::string shown =
      utils::cp_len(comment_text) > 40 ? utils::cp_cut(comment_text, 40) + "..." : comment_text;
  utils::log("[EYE] 评论(" + shown + ") + 附图(" + std::to_string(descriptions.size()) +
                 "张): " + utils::join(descriptions, "; "),
             "EYE");
  co_return utils::join(descriptions, "; ");
}

awaitable<std::pair<std::string, Json>> BrainInteractMixin::_get_comments_context(std::int64_t aid) {
  const Json comments = co_await bili.get_hot_comments(aid, 8);
  if (!comments.is_array() || comments.empty()) co_return std::pair{std::string("暂无评论"), Json::array()};
  // Both the frozen setting and the live switches must allow pictures. Otherwise the comments are
  // still listed, without picture notes.
  const bool pictures = core::frozen_settings().get_bool(S::VISION_COMMENT_IMAGES_ENABLED) &&
                        !_is_vision_globally_disabled();
  struct Row {
    Json id;
    std::string user, message;
    Json user_id;
  };
  std::vector<Row> rows;
  // Runs parallel to `rows`: each kept comment adds one entry to both, so that notes[i] belongs to
  // rows[i].
  std::vector<awaitable<std::string>> analyses;
  for (const auto& c : comments) {
    const Json& rpid = interact_member(c, "rpid");
    const Json& name = interact_member(interact_member(c, "member"), "uname");
    const Json& message = interact_member(interact_member(c, "content"), "message");
    // Skips before either list has grown, which keeps the two aligned. A missing user id is no
    // reason to skip.
    if (rpid.is_null() || name.is_null() || message.is_null()) continue;
    Row row{rpid, interact_text_of(name), interact_text_of(message), interact_member(interact_member(c, "member"), "mid")};
    std::vector<std::string> urls;
    const Json& pics = interact_member(interact_member(c, "content"), "pictures");
    if (pictures && pics.is_array()) {
      // Looks at the first three entries, and one without an address still uses up its place.
      for (std::size_t i = 0; i < pics.size() && i < 3; ++i) {
        std::string src = interact_text_of(interact_member(pics[i], "img_src"));
        if (!src.empty()) urls.push_back(std::move(src));
      }
    }
    if (urls.empty()) {
      // A task with empty text holds the place of a comment without pictures. The lambda object is
      // gone at once, which works because it captures nothing.
      analyses.push_back([]() -> awaitable<std::string> { co_return ""; }());
    } else {
      // Must stand before the row is moved into `rows`, since it reads the id and message from it.
      analyses.push_back(_analyze_comment_images(interact_text_of(row.id), std::move(urls), row.message));
    }
    rows.push_back(std::move(row));
  }
  const std::vector<std::string> notes = co_await utils::gather(std::move(analyses), std::string());
  std::string context = "【热门评论】:\n";
  Json list = Json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A comment with a described picture gives a line like `ID:12 User:a Msg:hi [附图描述: [图1]一只猫]`.
    // The same note goes into the list as pic_info, empty when there is none.
    const std::string pic_info = notes[i].empty() ? "" : "[附图描述: " + notes[i] + "]";
    context += "ID:" + interact_text_of(rows[i].id) + " User:" + rows[i].user + " Msg:" + rows[i].message +
               (pic_info.empty() ? "" : " " + pic_info) + "\n";
    Json entry{{"id", rows[i].id}, {"user", rows[i].user}};
    if (!rows[i].user_id.is_null()) entry["user_id"] = rows[i].user_id;
    entry["content"] = rows[i].message;
    entry["pic_info"] = pic_info;
    list.push_back(std::move(entry));
  }
  co_return std::pair{std::move(context), std::move(list)};
}

}  // namespace mirawen::brain
