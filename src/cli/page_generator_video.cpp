// The page generator's first stretch: the video named on one line, its content by the chosen
// understanding mode (hot comments when that is thin), and the optional audience material; then
// the options, the generation and the finish of the other stretches.

#include "cli/page_generator.hpp"

#include "brain/agent_brain.hpp"
#include "brain/video_analysis.hpp"
#include "cli/console_io.hpp"
#include "cli/manual_analysis.hpp"
#include "cli/video_agent.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/llm.hpp"
#include "corvane_bot/settings.hpp"
#include "corvane_bot/state.hpp"
#include "utils/async.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/video.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::cli {
namespace {

// Turns a typed link, title or uploader name into a PageRequest and drives the whole run from
// there. A direct video id needs a look-up for its facts, while a search result brings its title
// and uploader along. The content text is gathered first, and audience material is appended to it
// later, so that order matters. Failures in comments or bullet comments only cost that material,
// but a failed fact look-up ends the run. The finished request then feeds generation, saving and
// export, with one model callback serving both the page and its fixes.
PageChat g_test_chat;

// Display text only: the typed answer is interpreted by understanding_mode, so the numbers written
// here have to agree with that function.
constexpr std::string_view kModeRows[] = {
    "1. 仅获取字幕 — 只获取CC/AI字幕，不下载视频",         "2. 仅语音识别 — 下载视频 -> ASR语音转文字",
    "3. 仅视觉抽帧 — 下载视频 -> 关键帧AI画面分析",        "4. 字幕 + 语音识别 — 获取字幕 + 下载视频ASR",
    "5. 字幕 + 视觉抽帧 — 获取字幕 + 关键帧AI分析",        "6. 语音识别 + 视觉抽帧 — 下载视频 -> ASR+画面分析",
    "7. 全部分析 — 字幕+ASR+抽帧（智能判断，字幕不足时下载）"};

// Strings come out without quotes, null as empty text, and other values as compact JSON, so the
// number 12 gives "12". The replace handler substitutes invalid UTF-8, where the default one would
// throw.
std::string page_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The object test comes first because value() throws on other JSON types. A fraction is cut toward
// zero, 12.7 giving 12, and a missing or non-numeric field gives nothing.
std::optional<std::int64_t> count_of(const Json& stat, const char* key) {
  const Json v = stat.is_object() ? stat.value(key, Json()) : Json();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

// Gives 62 characters, 60 of the fill between two plus signs, to frame the banner and the video
// card.
std::string page_rule(char32_t c) { return "+" + utils::cp_pad_right("", 60, c) + "+"; }

// The view record's `aid`, 0 on any failure (the look-up is only for the comments).
awaitable<std::int64_t> video_aid_of(brain::AgentBrain& agent, const std::string& bvid) {
  try {
    const Json aid = (co_await agent_view_data(agent, bvid)).value("aid", Json(0));
    co_return aid.is_number_integer() ? aid.get<std::int64_t>() : 0;
  } catch (const std::exception&) {
  }
  // The handler above also catches a cancellation, and co_await is not allowed inside a handler,
  // so the check has to follow it before 0 is returned.
  co_await utils::throw_if_caller_cancelled();
  co_return 0;
}

// "@{uname}: {message}" per hot comment with a message, from the first `limit`; throws when the
// request fails.
awaitable<std::vector<std::string>> hot_comment_lines(brain::AgentBrain& agent, std::int64_t aid, int limit) {
  const Json comments = co_await agent.bili.get_hot_comments(aid, limit);
  std::vector<std::string> lines;
  if (!comments.is_array()) co_return lines;
  // Skipped entries still count toward the limit: ten entries of which two have no message give
  // eight lines. The second bound holds even if the reply is longer than what was asked for.
  for (std::size_t i = 0; i < comments.size() && i < static_cast<std::size_t>(limit); ++i) {
    const Json& c = comments[i];
    if (!c.is_object()) continue;
    const Json content = c.value("content", Json::object());
    const std::string message = content.is_object() ? page_text_of(content.value("message", Json(""))) : "";
    // Missing or malformed content ends up as an empty message and is skipped here, while a
    // missing member only leaves the name after the @ blank.
    if (message.empty()) continue;
    const Json member = c.value("member", Json::object());
    lines.push_back("@" + (member.is_object() ? page_text_of(member.value("uname", Json(""))) : "") + ": " + message);
  }
  co_return lines;
}

// The video's facts into the request; false (after the error line) when the run ends.
awaitable<bool> look_up_facts(brain::AgentBrain& agent, PageRequest& r) {
  print("获取视频信息...", Colour::kCyan);
  std::string error;
  try {
    const Json data = co_await agent_view_data(agent, r.bvid);
    // Only an empty title or uploader is filled in, so names that came from a search stay as the
    // user saw them.
    if (r.title.empty()) r.title = page_text_of(data.value("title", Json("")));
    const Json owner = data.value("owner", Json::object());
    if (r.up_name.empty()) r.up_name = owner.is_object() && owner.contains("name") ? page_text_of(owner["name"]) : "未知";
    const Json stat = data.value("stat", Json::object());
    // The first pair names its type so the rest can be plain braces. Each pair holds the request's
    // key and the record's field, which differ for comments: "comment" is read from "reply".
    for (const auto& [key, field] : {std::pair{"view", "view"}, {"like", "like"}, {"coin", "coin"},
                                     {"favorite", "favorite"}, {"danmaku", "danmaku"}, {"comment", "reply"},
                                     {"share", "share"}}) {
      // A missing count still gets an entry, formatted as "0".
      r.stats[key] = _format_num(count_of(stat, field));
    }
    r.stats["duration"] = format_duration(count_of(data, "duration").value_or(0));
    r.desc = page_text_of(data.value("desc", Json("")));
    co_return true;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // Checked before the error line, so a cancelled run is not reported as a failed look-up.
  co_await utils::throw_if_caller_cancelled();
  print("[ERROR] 获取视频信息失败: " + error, Colour::kRed);
  co_return false;
}

// The content text by the chosen mode; a thin understanding gets the hot comments.
awaitable<void> gather_content(brain::AgentBrain& agent, PageRequest& r) {
  print();
  print("选择内容获取方式 (回车=默认智能流程):");
  for (auto row : kModeRows) print("  " + std::string(row));
  print();
  const std::string answer = co_await ask_on_pool("选择 (1-7, 回车=默认7): ");
  std::string mode = understanding_mode(answer);
  if (!mode.empty()) {
    print("[OK] 内容获取方式: " + answer + " - " + mode, Colour::kGreen);
  } else {
    print("[OK] 内容获取方式: 默认智能流程", Colour::kCyan);
  }
  // Has to follow the message above, which still shows the mode the user picked; from here on,
  // "all" and Enter take the same path.
  if (mode == "all") mode.clear();  // the smart flow
  print();
  print("[1/3] 理解视频内容...", Colour::kCyan);
  const auto [understood, text] = co_await agent.understand_video_for_decision(r.bvid, r.title, mode);
  // Text of exactly 30 characters still counts as thin; 31 is enough when the understanding also
  // reports success. The 200-character cut below affects only the console preview, as the request
  // keeps the full text.
  if (understood && utils::cp_len(text) > 30) {
    r.ctx = text;
    print("[OK] 视频内容获取成功 (" + std::to_string(utils::cp_len(text)) + "字): " +
              utils::replace_all(utils::cp_cut(text, 200), "\n", " ") + "...",
          Colour::kGreen);
    co_return;
  }
  // Even a failed understanding hands something on: the title and whatever text came back, so
  // generation can go ahead.
  r.ctx = "[视频标题] " + r.title + "\n\n[内容理解受限] " + text;
  print("[WARN] 视频理解受限: " + (text.empty() ? std::string("无内容") : utils::cp_cut(text, 120)), Colour::kYellow);
  const std::int64_t aid = co_await video_aid_of(agent, r.bvid);
  // Without an id there is nothing to ask comments for, and the text built above is used alone.
  if (aid == 0) co_return;
  print("  📝 获取热门评论补充...");
  std::string error;
  try {
    const auto lines = co_await hot_comment_lines(agent, aid, 10);
    if (!lines.empty()) {
      // The heading carries the number of lines actually kept, which may be below the ten
      // requested.
      r.ctx += "\n\n[热门评论 Top" + std::to_string(lines.size()) + "]\n" + utils::join(lines, "\n");
      print("  ✓ 获取到 " + std::to_string(lines.size()) + " 条热门评论", Colour::kGreen);
    }
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    print("  ⚠ 评论获取失败: " + error, Colour::kYellow);
  }
}

// The bullet comments and hot comments appended to the content when the user asks for them.
awaitable<void> gather_audience(brain::AgentBrain& agent, PageRequest& r) {
  print();
  print("💬 是否将弹幕和热门评论也加入到HTML内容中？\n  1. 是 — 获取弹幕+热门评论，AI会整合到HTML中（更丰富）\n"
        "  2. 否 — 仅使用视频字幕内容（更快更精简）");
  // Anything but exactly "1" means no, Enter included, and leaves the content text untouched.
  if (co_await ask_on_pool("> (回车=默认:否) ") != "1") {
    print("[OK] 不包含弹幕和评论", Colour::kGreen);
    co_return;
  }
  print("[OK] 将获取弹幕和评论并加入HTML", Colour::kGreen);
  print("  📡 正在获取弹幕...");
  // Collects the finished sections, bullet comments before hot comments, so the shared heading is
  // added once and only if at least one section exists.
  std::vector<std::string> parts;
  std::string error;
  try {
    // Cookies that are absent or not a JSON object lead to an empty credential, and the request is
    // still tried.
    const vidkit::Credential credential =
        agent.cookies && agent.cookies->is_object() ? vidkit::Credential::from_cookies(*agent.cookies) : vidkit::Credential{};
    vidkit::video::Video video(r.bvid, std::nullopt, credential);
    std::vector<std::string> texts;
    for (const auto& dm : co_await video.get_danmakus(0)) {
      if (!dm.text.empty()) texts.push_back(dm.text);
    }
    if (texts.empty()) {
      print("  ⚠ 未获取到弹幕", Colour::kYellow);
    } else {
      const std::string block = danmaku_block(texts);
      // The heading counts the lines of the block, newlines plus one: 350 comments shrink to 201
      // lines, the omission line included, while the console message reports all 350.
      parts.push_back("【视频弹幕 (" + std::to_string(std::count(block.begin(), block.end(), '\n') + 1) + "条)】\n" + block);
      print("  ✓ 获取到 " + std::to_string(texts.size()) + " 条弹幕", Colour::kGreen);
    }
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    print("  ⚠ 弹幕获取失败: " + error, Colour::kYellow);
    // The same variable serves the hot comments next; without the reset, a bullet comment failure
    // would be printed again as a comment failure.
    error.clear();
  }
  print("  📝 正在获取热门评论...");
  // Tried even when the bullet comments failed, as the two sources are independent; an id of 0
  // skips this part silently.
  if (const std::int64_t aid = co_await video_aid_of(agent, r.bvid); aid != 0) {
    try {
      const auto lines = co_await hot_comment_lines(agent, aid, 20);
      if (!lines.empty()) {
        parts.push_back("【热门评论 (" + std::to_string(lines.size()) + "条)】\n" + utils::join(lines, "\n"));
        print("  ✓ 获取到 " + std::to_string(lines.size()) + " 条热门评论", Colour::kGreen);
      }
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      print("  ⚠ 评论获取失败: " + error, Colour::kYellow);
    }
  }
  if (!parts.empty()) {
    r.ctx += "\n\n--- 以下为观众互动内容（弹幕+评论），请酌情在HTML中展示 ---\n\n" + utils::join(parts, "\n\n");
  }
}

}  // namespace

// With 200 texts nothing is dropped; with 201 only the middle one gives way to the omission line.
// The size test also keeps the two halves of 100 from overlapping.
std::string danmaku_block(const std::vector<std::string>& texts) {
  if (texts.size() <= 200) return utils::join(texts, "\n");
  std::vector<std::string> kept(texts.begin(), texts.begin() + 100);
  kept.push_back("...[省略中间弹幕]...");
  kept.insert(kept.end(), texts.end() - 100, texts.end());
  return utils::join(kept, "\n");
}

awaitable<void> video_to_html_bg() {
  print();
  print(page_rule(U'=') + "\n|        🎨 视频→网页 — AI生成HTML分析页面                    |\n" + page_rule(U'='), Colour::kCyan);
  print("[INFO] 支持: B站视频链接 | BV号 | 视频标题 | UP主名字", Colour::kYellow);
  print();
  const std::string input(utils::strip(ask("请输入视频链接/标题/UP主名字: ")));
  if (input.empty()) co_return;
  const std::optional<std::string> bvid = co_await typed_bvid(input);

  auto agent = std::make_unique<brain::AgentBrain>();
  agent->bili.credential = agent->bili._load_credential();
  load_cookies(*agent);
  // Only a hint: the run goes on without a login.
  if (!agent->cookies) {
    print("[HINT] 未登录(Cookie文件不存在)，部分视频的AI字幕可能需要登录才能获取", Colour::kYellow);
  }

  PageRequest r;
  if (bvid) {
    r.bvid = *bvid;
  } else {
    print();
    const auto chosen = co_await search_and_choose(*agent, input);
    if (!chosen) co_return;
    r.bvid = chosen->bvid;
    r.title = chosen->title;
    r.up_name = chosen->uploader;
  }
  r.video_url = std::string(vidkit::MAIN_HOST) + "/video/" + r.bvid;
  // A typed video id leaves both names empty and so needs the look-up. A search result with both
  // names skips it, and its stats and description stay empty.
  if ((r.title.empty() || r.up_name.empty()) && !co_await look_up_facts(*agent, r)) co_return;
  print();
  print(page_rule(U'─') + "\n|  视频: " + utils::cp_cut(r.title, 45) + "\n|  UP主: @" + r.up_name + "\n|  链接: " + r.video_url +
            "\n" + page_rule(U'─'),
        Colour::kGreen);

  co_await gather_content(*agent, r);
  co_await ask_page_options(r);
  // Must come after gather_content, which assigns the content text where this step appends to it.
  co_await gather_audience(*agent, r);
  co_await ask_fixed_pages(r);

  // With a test callback installed, no settings are loaded and no model client is built.
  PageChat chat = g_test_chat;
  if (!chat) {
    // Shared ownership lets copies of the callback use one client, since std::function needs a
    // copyable target.
    auto model = std::make_shared<corvane_bot::ModelClient>(corvane_bot::load_settings(), corvane_bot::BotState());
    // The captured pointer lives in the lambda and not in the coroutine frame, so whoever calls
    // the callback must keep it alive until the reply has arrived.
    chat = [model](std::string prompt) -> awaitable<std::string> {
      // Json::array makes the outer braces a list, and the two inner pairs become its one message
      // object.
      co_return co_await model->chat(Json::array({{{"role", "user"}, {"content", prompt}}}), "chat", "html_gen");
    };
  }
  std::string page = co_await generate_page(r, chat);

  services::VideoExportRequest video;
  // These are copies and not moves, because finish_page still reads the title from the request.
  video.title = r.title;
  video.uploader = r.up_name;
  video.url = r.video_url;
  video.content = r.ctx;
  video.description = r.desc;
  video.bvid = r.bvid;
  if (agent->cookies && agent->cookies->is_object()) {
    // Cookie values that are not strings are turned into text as well, so each entry is carried
    // over.
    for (const auto& [name, value] : agent->cookies->items()) video.cookies[name] = page_text_of(value);
  }
  // The request goes by reference and stays valid because this coroutine's frame outlives the
  // await.
  co_await finish_page(std::move(page), r, chat, core::BASE_DIR() / "web", std::move(video));
}

namespace detail {
// An empty callback restores the configured client; a run reads the value once, after its
// questions are answered.
void set_page_chat_for_tests(PageChat chat) { g_test_chat = std::move(chat); }
}  // namespace detail

}  // namespace mirawen::cli
