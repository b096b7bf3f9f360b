/*
 * Turns one uploader's newest videos into filed knowledge in a single console run. The typed name
 * or uid is resolved first, then the profile gives the display name and video total, the upload
 * list is fetched, and the three parameters are asked before any video is touched. The loop then
 * takes one video at a time through understanding, scoring by the model and filing, and adds it to
 * one of three counters. A single agent carries credential, cookies and per-video state through
 * the loop, so the videos must be handled strictly one after another.
 */
#include "cli/menu_up_batch.hpp"

#include "api/subtitles.hpp"
#include "brain/agent_brain.hpp"
#include "brain/decision.hpp"
#include "brain/video_analysis.hpp"
#include "cli/console_io.hpp"
#include "cli/menu_kit.hpp"
#include "cli/video_agent_protocol.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "vidkit/search.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mirawen::cli {
namespace {

using utils::text_of;

// Also the fallback limit when the profile reports no video total.
constexpr int kMaxVideos = 50;
// A first page shorter than this is taken as the whole list, so no second request follows.
constexpr int kPageSize = 30;
// Replaced by exact text match in batch_system_prompt, so it has to equal the line in the brain
// prompt character for character. If the two drift apart, nothing is replaced and the coin toss
// stays in the prompt.
constexpr std::string_view kCoinTossLine = "【性格模式】掷硬币决定：- **夸夸模式**：真诚赞美。 - **吐槽模式**：犀利毒舌。";

// Accepts the number forms a JSON field may take: 12.9 becomes 12, the text "123" becomes 123.
// Text must be a number to its last character, so "12a" gives 0, as do null, booleans and text
// that overflows. Callers therefore read 0 as "no usable value".
long long whole_or_zero(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    long long n = 0;
    const std::string& t = v.get_ref<const std::string&>();
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size()) return n;
  }
  return 0;
}

// Uses the machine's local time zone, so the day can differ from the one in UTC. tm_mon counts
// from 0, hence the added 1: the fifth of January prints as "01-05".
std::string month_day(long long created) {
  if (created <= 0) return "??";
  const std::time_t t = static_cast<std::time_t>(created);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d-%02d", local.tm_mon + 1, local.tm_mday);
  return buf;
}

// The mode line is swapped for a fixed objective one with scoring criteria, so the mode does not
// change between videos whose scores are held against the same threshold.
std::string batch_system_prompt(const std::vector<std::string>& known_ups) {
  return utils::replace_all(brain::filled_brain_prompt(known_ups), kCoinTossLine,
                            "【性格模式】客观分析模式：基于内容质量公正评分。\n评分标准：标题与内容匹配度、信息价值、制作质量。");
}

// The name is empty when the uid was typed directly. A uid of 0 means the chosen search row held
// no readable id, and up_homepage_learn stops on it.
struct Uploader {
  long long uid = 0;
  std::string name;
};

// The uid the user named, directly or by choosing a search row; nothing when the run ends.
awaitable<std::optional<Uploader>> choose_uploader(const std::string& input) {
  // A positive whole number is taken as a uid without a search, so a name made only of digits
  // cannot be looked up here. "0" and negative numbers go on to the search as text.
  if (auto n = parse_whole(input); n && *n > 0) co_return Uploader{*n, ""};
  print("搜索UP主: " + input + "...", Colour::kCyan);
  // Carries the failure text out of the handler, because C++ does not allow co_await inside a
  // catch block and the cancellation check has to be awaited.
  std::string error;
  try {
    const Json data = co_await vidkit::search::search_by_type(
        input, vidkit::search::TypedSearch{.search_type = vidkit::search::SearchObjectType::USER, .page = 1});
    Json rows = data.is_object() ? data.value("result", Json::array()) : Json::array();
    if (!rows.is_array() || rows.empty()) {
      print("[ERROR] 未找到UP主: " + input, Colour::kRed);
      co_return std::nullopt;
    }
    print("找到 " + std::to_string(rows.size()) + " 个UP主:");
    // The line above counts every row of the result page, but at most ten are offered. The answer
    // is checked against this smaller number, so a row that was not printed cannot be chosen.
    const std::size_t shown = std::min<std::size_t>(rows.size(), 10);
    // Reads the first key and falls back to the second when the first is missing, null or an empty
    // string, so rows using either naming work. A row that is not an object throws and ends in the
    // general handler below.
    auto field = [](const Json& row, const char* a, const char* b) {
      const Json v = row.value(a, Json());
      return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ? row.value(b, Json()) : v;
    };
    for (std::size_t i = 0; i < shown; ++i) {
      const Json& row = rows[i];
      const std::string name = text_of(field(row, "uname", "name"));
      print("  " + utils::cp_pad_left(std::to_string(i + 1), 2) + ". " + (name.empty() ? "?" : name) +
            "  (UID: " + text_of(field(row, "mid", "uid")) + ", 粉丝: " + short_count(whole_or_zero(row.value("fans", Json(0)))) + ")");
      const std::string sign = text_of(field(row, "usign", "sign"));
      if (!sign.empty()) print("      " + utils::cp_cut(sign, 40));
    }
    print("   0. 取消");
    const std::string answer = co_await ask_on_pool("请选择UP主编号 (1-" + std::to_string(shown) + "): ");
    if (answer.empty() || answer == "0") {
      print("[WARN] 已取消", Colour::kYellow);
      co_return std::nullopt;
    }
    const auto choice = parse_whole(answer);
    if (!choice) {
      print("[ERROR] 请输入数字", Colour::kRed);
      co_return std::nullopt;
    }
    if (*choice < 1 || *choice > static_cast<long long>(shown)) {
      print("[ERROR] 无效选项", Colour::kRed);
      co_return std::nullopt;
    }
    // The screen counts from 1 and the array from 0: answer 3 reads rows[2]. The range check above
    // must come first, since the index is not checked again.
    const Json& row = rows[static_cast<std::size_t>(*choice - 1)];
    co_return Uploader{whole_or_zero(field(row, "mid", "uid")), text_of(field(row, "uname", "name"))};
  } catch (const InputClosed&) {
    // Caught ahead of the general handler so that closed input, and the interrupt below, leave the
    // function instead of being printed as a failed search.
    throw;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // Lets a cancelled run end here before the failure line is printed.
  co_await utils::throw_if_caller_cancelled();
  print("[ERROR] 搜索UP主失败: " + error, Colour::kRed);
  co_return std::nullopt;
}

// Any shape other than an array at list.vlist becomes an empty array, so upload_list needs no
// shape checks. A malformed page therefore looks the same as a page without videos.
Json vlist_of(const Json& data) {
  const Json list = data.is_object() ? data.value("list", Json::object()) : Json::object();
  const Json vlist = list.is_object() ? list.value("vlist", Json::array()) : Json::array();
  return vlist.is_array() ? vlist : Json::array();
}

// Up to `limit` uploads, newest first; throws when the first page fails.
awaitable<Json> upload_list(long long uid, const vidkit::Credential& credential, int limit) {
  vidkit::user::User user(uid, credential);
  // Not guarded, so a failure here reaches the caller. With a limit of 12 only 12 are requested
  // and the paging below is not entered.
  Json videos = vlist_of(co_await user.get_videos(0, 1, std::min(limit, kPageSize)));
  if (limit > kPageSize && static_cast<int>(videos.size()) >= kPageSize) {
    // With a limit of 50 and full pages, page 1 gives 30 and page 2 makes 60, which ends the loop.
    // The trim at the end then drops the ten oldest.
    for (int page = 2; static_cast<int>(videos.size()) < limit; ++page) {
      co_await utils::async_sleep(0.5);
      Json more;
      try {
        more = vlist_of(co_await user.get_videos(0, page, kPageSize));
      } catch (const std::exception&) {
        // A later page that fails ends the paging but keeps what was gathered, so the caller gets
        // a shorter list instead of an error.
        break;
      }
      // Needed to stop the loop when the uploader has fewer videos than the limit.
      if (more.empty()) break;
      for (auto& v : more) videos.push_back(std::move(v));
    }
  }
  while (static_cast<int>(videos.size()) > limit) videos.erase(videos.end() - 1);
  co_return videos;
}

}  // namespace

// For example 9999 stays "9999", 10000 becomes "1.0w" and 12345 becomes "1.2w". Negative numbers
// fall under the first case and are printed unchanged.
std::string short_count(long long n) {
  if (n < 10000) return std::to_string(n);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fw", static_cast<double>(n) / 10000.0);
  return buf;
}

// listed must be at least 1, because std::clamp needs its lower bound not to exceed the upper; the
// caller has already returned on an empty list. With 30 listed, "0" gives 1 and "80" gives 30.
int batch_count(std::string_view answer, int listed) {
  const auto n = parse_whole(answer);
  return n ? static_cast<int>(std::clamp<long long>(*n, 1, listed)) : listed;
}

// A score equal to the result still passes, as the caller compares with >=. "0" becomes 1.0 and
// "12" becomes 10.0.
double batch_threshold(std::string_view answer) {
  const auto t = parse_decimal(answer);
  return t ? std::clamp(*t, 1.0, 10.0) : 7.0;
}

// Taking the outermost braces drops any prose or code fence around the object. For a reply such as
// "Result: {'score': 8} done" the span is {'score': 8}, which decodes once its quotes are turned.
Json batch_decision(std::string_view reply) {
  const auto first = reply.find('{');
  const auto last = reply.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return Json::object();
  const std::string span(reply.substr(first, last - first + 1));
  if (auto value = brain::decode_json(span)) return *value;
  // Tried only after the plain form failed, since turning quotes would break a valid reply that
  // has an apostrophe inside a string.
  if (auto value = brain::decode_json(utils::replace_all(span, "'", "\""))) return *value;
  throw std::runtime_error("AI返回的JSON无法解析: " + utils::cp_cut(span, 100));
}

awaitable<void> up_homepage_learn() {
  print_box({"📚 UP主主页批量学习"}, Colour::kCyan);
  print("[INFO] 输入UP主名字或UID，获取TA主页的视频进行AI学习", Colour::kGrey);
  const std::string input = co_await ask_on_pool("请输入UP主名字或UID: ");
  if (input.empty()) {
    print("[WARN] 输入为空，已取消", Colour::kYellow);
    co_return;
  }

  auto agent = std::make_unique<brain::AgentBrain>();
  agent->bili.credential = agent->bili._load_credential();
  std::error_code ec;
  // A missing or damaged file does not stop the run. The agent's cookies are set only after the
  // parse and the object check succeed, so a null pointer means there are none to use.
  if (std::filesystem::exists(core::COOKIE_FILE(), ec)) {
    try {
      std::ifstream in(core::COOKIE_FILE(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      Json cookies = Json::parse(text.str());
      if (!cookies.is_object()) throw std::runtime_error("不是JSON对象");
      agent->cookies = std::make_unique<Json>(std::move(cookies));
    } catch (const std::exception& e) {
      print(std::string("[WARN] Cookie文件损坏: ") + utils::failure_words(e), Colour::kYellow);
    }
  }
  if (!agent->cookies) print("[HINT] 未登录(Cookie文件不存在)，部分视频的AI字幕可能需要登录才能获取", Colour::kYellow);

  const std::optional<Uploader> chosen = co_await choose_uploader(input);
  if (!chosen) co_return;
  if (chosen->uid <= 0) {
    print("[ERROR] 无法获取UP主UID", Colour::kRed);
    co_return;
  }
  const long long uid = chosen->uid;

  print("获取UP主信息...", Colour::kCyan);
  const api::UpInfoRecord info = co_await agent->bili.get_up_info(uid);
  if (info.error) {
    print("[ERROR] 获取UP主信息失败: " + *info.error, Colour::kRed);
    co_return;
  }
  // The profile's name wins, then the one from the search row, then a placeholder. The result goes
  // into the model prompt and the filed knowledge, not just onto the screen.
  const std::string name = !info.name.empty() ? info.name : !chosen->name.empty() ? chosen->name : "未知";
  print_box({"|  UP主: " + name, "|  UID:  " + std::to_string(uid),
       "|  粉丝: " + short_count(info.follower) + "  |  投稿: " + std::to_string(info.video_count) + "个视频"},
      Colour::kGreen);

  // A total of 12 gives 12 and a total of 800 gives 50. A total of 0 gives 50 as well, which
  // leaves it to the list itself to show whether there are videos.
  const int limit = info.video_count > 0 ? static_cast<int>(std::min<long long>(info.video_count, kMaxVideos)) : kMaxVideos;
  print("获取 @" + name + " 的视频列表 (最多" + std::to_string(limit) + "个)...", Colour::kCyan);
  Json videos;
  std::string error;
  try {
    videos = co_await upload_list(uid, agent->bili.credential.value_or(vidkit::Credential{}), limit);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    print("[ERROR] 获取视频列表失败: " + error, Colour::kRed);
    co_return;
  }
  if (videos.empty()) {
    print("[ERROR] @" + name + " 没有投稿视频", Colour::kRed);
    co_return;
  }
  const int listed = static_cast<int>(videos.size());
  print("[OK] 获取到 " + std::to_string(listed) + " 个视频", Colour::kGreen);
  print(utils::cp_pad_right("", 70, U'─'));
  for (int i = 0; i < listed; ++i) {
    const Json& v = videos[static_cast<std::size_t>(i)];
    const std::string title = text_of(v.value("title", Json("")));
    print("  " + utils::cp_pad_left(std::to_string(i + 1), 2) + ". " +
          (title.empty() ? std::string("无标题") : utils::cp_cut(title, 45)) + "  ▶" +
          short_count(whole_or_zero(v.value("play", Json(0)))) + " | " + month_day(whole_or_zero(v.value("created", Json(0)))));
  }
  print(utils::cp_pad_right("", 70, U'─'));

  print("设置学习参数:", Colour::kCyan);
  // Videos are taken from the top of the printed list, so a count of 5 means the first five shown.
  const int count = batch_count(co_await ask_on_pool("要学习几个视频？(1-" + std::to_string(listed) + ", 回车=全部" +
                                                      std::to_string(listed) + "个): "),
                                 listed);
  print("[OK] 将学习 " + std::to_string(count) + " 个视频", Colour::kGreen);
  // Only "n" in either case keeps videos without subtitles; every other answer, including plain
  // Enter, skips them.
  const bool skip_without_subtitles = utils::to_lower(co_await ask_on_pool("跳过无字幕视频？(y/n, 回车=跳过): ")) != "n";
  const double threshold = batch_threshold(co_await ask_on_pool("低于几分跳过不归档？(1-10, 回车=默认7分): "));
  print("[OK] 低于 " + brain::format_score(threshold) + " 分的内容不归档", Colour::kGreen);

  print_box({"开始批量学习 @" + name + " 的视频 (共" + std::to_string(count) + "个)"}, Colour::kCyan);
  const std::string system = batch_system_prompt(agent->get_known_up_names());
  const std::string model = core::frozen_settings().get_text(core::Setting::MODEL_BRAIN);
  // Every video that the loop finishes adds to exactly one of these, so together they equal the
  // total printed at the end.
  int learned = 0, skipped = 0, failed = 0;
  for (int i = 0; i < count; ++i) {
    const Json& v = videos[static_cast<std::size_t>(i)];
    const std::string bvid = text_of(v.value("bvid", Json("")));
    const std::string title = text_of(v.value("title", Json("")));
    print(utils::cp_pad_right("", 70, U'═') + "\n[" + std::to_string(i + 1) + "/" + std::to_string(count) + "] " + title + "\n" + utils::cp_pad_right("", 70, U'═'));
    // Checked before the pause, so an entry without an id costs no waiting time.
    if (bvid.empty()) {
      print("[SKIP] 无BV号，跳过", Colour::kYellow);
      ++skipped;
      continue;
    }
    // No pause before the first video. A full batch of 50 has up to 49 pauses averaging 5.5
    // seconds, which adds about four and a half minutes.
    if (i > 0) {
      const double wait = utils::random_uniform(3.0, 8.0);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", wait);
      print(std::string("等待 ") + buf + "s (模拟真人节奏)...", Colour::kGrey);
      co_await utils::async_sleep(wait);
    }
    // The variable outlives one round, so without this an earlier video's failure would be counted
    // again for the next.
    error.clear();
    try {
      print("[1/3] 理解视频内容...", Colour::kCyan);
      // Dropped so that understanding cannot reuse metadata cached for this video earlier.
      agent->bili._video_meta_cache.erase(bvid);
      auto [understood, content] = co_await agent->understand_video_for_decision(bvid, title);
      if (understood) {
        print("[OK] 内容获取成功: " + utils::replace_all(utils::cp_cut(content, 150), "\n", " ") + "...", Colour::kGreen);
      } else {
        content = "[理解受限] " + content;
        // The reason is recognised by phrases inside the returned text, so these must stay equal
        // to the wording the understanding step produces. Any other limitation only prints a
        // warning, and the video is still scored on what text there is.
        if (skip_without_subtitles && (content.find("无有效CC字幕") != std::string::npos ||
                                       content.find("Cookie文件不存在") != std::string::npos)) {
          print("[SKIP] 无字幕且设置了跳过", Colour::kYellow);
          ++skipped;
          continue;
        }
        print("[WARN] 视频理解受限: " + utils::cp_cut(content, 120), Colour::kYellow);
      }

      print("[2/3] AI客观分析...", Colour::kCyan);
      // Only the prompt gets the content cut to 3000 characters; filing further down uses the
      // uncut text.
      const std::string user =
          "视频标题: " + title + "\nUP主: " + name + "\n【📺 视频内容字幕】: " + utils::cp_cut(content, 3000) + "\n";
      // No score is made up: a failed call or a reply without one is a failed video, said so.
      Json decision;
      double score = 0;
      std::string unscored;
      try {
        const std::string reply = co_await agent_model_reply(
            *agent, Json::array({chat_message("system", system), chat_message("user", user)}), 120);
        decision = batch_decision(reply);
        score = brain::decision_score(decision);
      } catch (const InputClosed&) {
        throw;
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& e) {
        unscored = brain::scoring_failure(utils::failure_words(e));
      }
      if (!unscored.empty()) {
        // Placed before the count, so that a cancelled run is not recorded as a failed video.
        co_await utils::throw_if_caller_cancelled();
        print("[ERROR] " + std::string(brain::kScoringFailed) + unscored + "，未归档", Colour::kRed);
        ++failed;
        continue;
      }
      const std::string thought = text_of(decision.value("thought", Json("")));
      const std::string topic = text_of(decision.value("learning_topic", Json("")));
      print("  AI评分: " + brain::format_score(score) + "/10");
      print("  AI想法: " + utils::cp_cut(thought, 100));

      // Either condition is enough. With a threshold of 7, a video scored 5 is filed if the model
      // named a learning topic and skipped if it named none.
      if (score >= threshold || !topic.empty()) {
        print("[3/3] 知识归档...", Colour::kCyan);
        // Content under 20 characters is replaced by the title and the model's thought, so the
        // filed text still says something about the video.
        const std::string text =
            utils::cp_len(content) < 20 ? "【视频标题】" + title + "\n【AI判断】" + thought + "\n" : content;
        const std::string learn_topic = topic.empty() ? utils::cp_cut(title, 15) : topic;
        const std::string link = std::string(vidkit::MAIN_HOST) + "/video/" + bvid;
        std::string learn_error;
        bool filed = false;
        try {
          // The description is read from the agent's state, not from the result above, so no other
          // video may pass through this agent between understanding and filing.
          filed = (co_await agent->learn_from_video(bvid, title, name, link, text, learn_topic, agent->_last_video_desc,
                                                    score)).ok;
        } catch (const std::exception& e) {
          learn_error = utils::failure_words(e);
        }
        if (!learn_error.empty()) {
          print("[ERROR] 归档失败: " + learn_error, Colour::kRed);
          ++failed;
        } else if (filed) {
          print("[OK] ✓ 已归档 (评分 " + brain::format_score(score) + ")", Colour::kGreen);
          ++learned;
        } else {
          // A filing that ends without an error but is not ok is treated as knowledge already
          // present, and counts as skipped.
          print("[INFO] 知识已存在，跳过", Colour::kGrey);
          ++skipped;
        }
      } else {
        print("[SKIP] 评分 " + brain::format_score(score) + " < " + brain::format_score(threshold) + "，不归档",
              Colour::kYellow);
        ++skipped;
      }
    } catch (const InputClosed&) {
      throw;
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      print("[ERROR] 处理失败: " + utils::cp_cut(error, 150), Colour::kRed);
      ++failed;
    }
  }
  print_box({"UP主主页批量学习完成！", "UP主: @" + name,
       "学习: " + std::to_string(learned) + "个 | 跳过: " + std::to_string(skipped) + "个 | 失败: " +
           std::to_string(failed) + "个",
       "总计: " + std::to_string(count) + "个视频"},
      Colour::kGreen);
}

}  // namespace mirawen::cli
