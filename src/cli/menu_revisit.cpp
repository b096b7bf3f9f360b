/*
 * Lets the user pick an archived video and runs it through the agent again in six steps, ending in
 * a new note. Failures of the cover, comment, bullet-comment and comment-knowledge steps are
 * reported and the revisit goes on with less material, while unreadable video information or a
 * missing score ends it before the old note is touched. Each step leaves its text in local
 * variables that feed the scoring prompt and then the learning step. The old note is moved aside
 * just around that last step, so its file has to be settled before anything else can throw.
 */
#include "cli/menu_revisit.hpp"

#include "api/subtitles.hpp"
#include "brain/agent_brain.hpp"
#include "brain/decision.hpp"
#include "brain/kb_scan.hpp"
#include "brain/video_analysis.hpp"
#include "cli/console_io.hpp"
#include "cli/video_agent.hpp"
#include "core/globals.hpp"
#include "corvane_bot/kb_search.hpp"
#include "services/learning_common.hpp"
#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace mirawen::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRule = "════════════════════════════════════════════════════════════";

// Turns a JSON value of whatever type into text: null becomes empty, and non-strings become
// compact JSON in which bad UTF-8 is replaced instead of throwing.
std::string revisit_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string mode_label(const std::string& mode) {
  return mode == "full" ? "完整重温(重新看视频+优化)" : "仅优化(用现有知识)";
}

// Makes a one-line preview. The cut comes first, so line breaks count towards the n characters.
std::string flat(std::string_view text, std::size_t n) { return utils::replace_all(utils::cp_cut(text, n), "\n", " "); }

// Throws when the file can't be opened, which the caller uses to fall back to full mode. The bytes
// are repaired to valid UTF-8 because the text is then cut by characters and put into a prompt.
std::string read_note_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("无法打开 " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return utils::fix_utf8(text.str());
}

// The whole text must be a number: "12" gives 12 and "-3" gives -3, but "", "12a", " 7" and "+7"
// give nothing, as does a value too large for long long.
std::optional<long long> whole_number_of(std::string_view text) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The old note while the learning step runs: beside it under a name the scanner skips (a dot name
// without the ".md" ending), so the step sees no note of that name and the knowledge base lists
// none twice.
fs::path aside_path_of(const fs::path& note) { return note.parent_path() / ("." + note.filename().string() + ".revisit"); }

}  // namespace

std::string existing_note_content(std::string_view note) {
  // The heading has to be followed directly by a line break, and the first match wins. Spaces
  // between "##" and "[BRAIN]" are optional.
  static const utils::Regex heading(R"(##\s*\[BRAIN\]\s*AI内容总结\n)");
  if (auto m = heading.search(note)) {
    return "【已有AI总结】\n" + utils::cp_cut(utils::strip(note.substr(m->end())), 3000);
  }
  const std::size_t chars = utils::cp_len(note);
  // Keeps the end of a long note: with 5000 characters, the text from character 2000 on is
  // returned.
  return chars <= 3000 ? std::string(note) : utils::cp_substr(note, chars - 3000);
}

Json decode_decision_span(std::string_view reply) {
  // Taking the outermost braces drops prose or code fences around the object, so "Result:
  // {"score": 7} done" leaves {"score": 7}.
  const auto first = reply.find('{');
  const auto last = reply.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    throw std::runtime_error("AI返回未找到JSON: " + utils::cp_cut(reply, 200));
  }
  const std::string span(reply.substr(first, last - first + 1));
  if (auto value = brain::decode_json(span)) return *value;
  // The repair runs only after a plain decode failed, because it also rewrites apostrophes and
  // these words inside string values. For example, {'ok': True} becomes {"ok": true}. The word
  // boundaries keep a longer word such as "Nonesuch" intact.
  static const utils::Regex words(R"(\b(True|False|None)\b)");
  const std::string repaired = words.replace(utils::replace_all(span, "'", "\""), [](const utils::Regex::Match& m) {
    return m.str(1) == "True" ? std::string("true") : m.str(1) == "False" ? std::string("false") : std::string("null");
  });
  if (auto value = brain::decode_json(repaired)) return *value;
  throw std::runtime_error("AI返回的JSON无法解析: " + utils::cp_cut(span, 200));
}

// "12:34" gives 12 * 60 + 34 = 754 and "90" gives 90. The split is at the first colon, so
// "1:02:03" leaves "02:03" as the seconds, which is no whole number, and the result is 0.
// Fractions in a JSON number are cut off.
long long duration_seconds_of(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number()) return static_cast<long long>(value.get<double>());
  if (!value.is_string()) return 0;
  const std::string text(utils::strip(value.get_ref<const std::string&>()));
  if (auto colon = text.find(':'); colon != std::string::npos) {
    const auto minutes = whole_number_of(std::string_view(text).substr(0, colon));
    const auto seconds = whole_number_of(std::string_view(text).substr(colon + 1));
    return minutes && seconds ? *minutes * 60 + *seconds : 0;
  }
  return whole_number_of(text).value_or(0);
}

// The strings and the path are taken by value because a coroutine keeps its parameters across
// suspensions, when a caller's temporaries may be gone. Exceptions from the content step are not
// caught here and reach the caller; that happens before the old note is moved.
awaitable<RevisitOutcome> revisit_knowledge_video(std::string bvid, std::string title, std::string uploader,
                                                  std::string category_path, fs::path note_path, std::string mode) {
  print(std::string(kRule) + "\n  🔄 知识库重温: " + utils::cp_cut(title, 40) + "\n  BV号: " + bvid + "\n  分类: " +
            category_path + (uploader.empty() ? std::string() : "\n  UP主: " + uploader) + "\n  模式: " +
            mode_label(mode) + "\n" + std::string(kRule),
        Colour::kCyan);

  auto agent = std::make_unique<brain::AgentBrain>();
  agent->bili.credential = agent->bili._load_credential();
  if (Json cookies = services::_load_bili_cookies(); !cookies.empty()) agent->cookies = std::make_unique<Json>(cookies);
  const std::string link = std::string(vidkit::MAIN_HOST) + "/video/" + bvid;

  // ---- the video's information: the only step whose failure ends the revisit
  Json data;
  // Failure text is carried out of each catch block in this variable, since co_await is not
  // allowed inside a handler. It is cleared before each later try, so an old failure isn't
  // reported twice.
  std::string error;
  try {
    data = co_await agent_view_data(*agent, bvid);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) {
    // Cancellation is checked before the failure is reported, so that a cancelled caller isn't
    // told of an ordinary error. The later steps that await the agent keep the same order.
    co_await utils::throw_if_caller_cancelled();
    print("[ERROR] 获取视频信息失败: " + error, Colour::kRed);
    co_return RevisitOutcome{false, false, "获取视频信息失败: " + error};
  }
  if (title.empty()) title = revisit_text_of(data.value("title", Json("")));
  if (uploader.empty()) {
    const Json owner = data.value("owner", Json::object());
    uploader = owner.is_object() && owner.contains("name") ? revisit_text_of(owner["name"]) : "未知";
  }
  const Json aid_value = data.value("aid", Json(0));
  // Anything but an integer becomes 0, which makes step 3 skip both comments and bullet comments.
  const std::int64_t aid = aid_value.is_number_integer() ? aid_value.get<std::int64_t>() : 0;
  const std::string cover = revisit_text_of(data.value("pic", Json("")));
  std::vector<std::string> tags;
  // The tags arrive as one comma-separated text: "a, b,," yields "a" and "b".
  for (const auto& tag : utils::split(revisit_text_of(data.value("tag", Json(""))), ",")) {
    if (auto t = utils::strip(tag); !t.empty()) tags.emplace_back(t);
  }
  const std::string site_category = revisit_text_of(data.value("tname", Json("")));
  const std::string description = revisit_text_of(data.value("desc", Json("")));
  // Set on the agent because the calls below do not take tags, category or duration as arguments.
  agent->_current_video_tags = tags;
  agent->_current_video_category = site_category;
  agent->_current_video_duration = static_cast<double>(duration_seconds_of(data.value("duration", Json(0))));
  print("[OK] 视频信息获取成功: " + title + " | @" + uploader, Colour::kGreen);

  // ---- [1/6] cover
  print("[1/6] 封面视觉分析...", Colour::kCyan);
  std::string cover_desc;
  // Without a cover, or when its analysis fails, cover_desc stays empty and the prompt shows an
  // empty cover line.
  if (!cover.empty()) {
    error.clear();
    try {
      const auto [desc, score] = co_await agent->analyze_vision(cover);
      cover_desc = desc;
      agent->_current_video_cover_desc = desc;
      print("[OK] 封面: " + desc + " [印象分:" + brain::format_score(score) + "]", Colour::kGreen);
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      print("[WARN] 封面分析失败: " + error, Colour::kYellow);
    }
  }
  if (!description.empty()) print("[OK] 简介预览: " + utils::cp_cut(description, 100) + "...", Colour::kGreen);

  // ---- [2/6] content
  print("[2/6] 视频内容理解 (字幕/ASR/视觉帧)...", Colour::kCyan);
  std::string content;
  bool understand = mode == "full";
  if (!understand) {
    error.clear();
    try {
      // The file is read off the coroutine's thread, and the lambda holds its own copy of the path
      // for that.
      const std::string note = co_await utils::run_blocking([note_path] { return read_note_text(note_path); });
      content = existing_note_content(note);
      print("[OK] 使用现有知识库内容 (" + std::to_string(utils::cp_len(content)) + "字)", Colour::kGreen);
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      print("[WARN] 读取现有知识失败: " + error + "，降级为完整模式", Colour::kYellow);
      // An unreadable note turns an optimising revisit into a full one. A note that reads as empty
      // does not: it falls through to the title and description below.
      understand = true;
    }
  }
  if (understand) content = (co_await agent->_understand_super_smart(bvid, title)).second;
  if (!content.empty()) {
    print("[OK] 视频内容: " + flat(content, 200) + "...", Colour::kGreen);
  } else {
    content = "【视频标题】" + title + "\n【简介】" + description;
    print("[WARN] 无可用内容，使用标题+简介兜底", Colour::kYellow);
  }

  // ---- [3/6] comments and bullet comments
  print("[3/6] 评论区讨论+弹幕...", Colour::kCyan);
  // This placeholder goes into the scoring prompt as it is, and step 6 compares against the same
  // text to leave it out of the learning text. Change both together.
  std::string comment_text = "[未读取评论]";
  Json c_list = Json::array();
  std::string danmaku_text;
  if (aid != 0) {
    error.clear();
    try {
      auto [text, list] = co_await agent->_get_comments_context(aid);
      comment_text = std::move(text);
      // c_list stays an array whatever the agent returns, so the size checks here and in step 5
      // hold.
      if (list.is_array()) c_list = std::move(list);
      if (c_list.empty()) {
        print("[WARN] 评论区无内容", Colour::kYellow);
      } else {
        print("[OK] 获取到 " + std::to_string(c_list.size()) + " 条评论", Colour::kGreen);
      }
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      print("[WARN] 评论获取失败: " + error, Colour::kYellow);
    }
    // Bullet comments have their own try, so a failure to read the comments doesn't cost them, and
    // the other way round.
    error.clear();
    try {
      const auto danmaku = co_await agent->maybe_read_danmaku(bvid, false, title);
      if (!danmaku.empty()) {
        danmaku_text = "【弹幕（共" + std::to_string(danmaku.size()) + "条）】:";
        // At most 15 lines go into the prompt, while the heading above them states the full count.
        for (std::size_t i = 0; i < danmaku.size() && i < 15; ++i) danmaku_text += "\n  " + danmaku[i].text;
        print("[OK] 获取到 " + std::to_string(danmaku.size()) + " 条弹幕", Colour::kGreen);
      }
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      utils::log("非预期异常: " + error, "WARN");
    }
  }

  // ---- [4/6] decision
  print("[4/6] AI综合分析决策...", Colour::kCyan);
  // The known uploader names are filled into the general prompt, and the revisit instruction is
  // appended so the model looks for gaps in an archived video.
  const std::string system = brain::filled_brain_prompt(agent->get_known_up_names()) +
                             "\n\n【重温优化模式】这是一个已经归档到知识库的视频。请重新审视内容，看看有没有遗漏的要点、"
                             "新的理解角度、或可以补充的知识点。如果原归档质量已很高，可以给出更高的分数。";
  const std::string user = "视频标题: " + title + "\nUP主: " + uploader + "\n视频简介: " + description + "\n封面描述: " +
                           cover_desc + "\n原分类: " + category_path + "\n【视频内容】: " + content + "\n" + comment_text +
                           danmaku_text;
  double score = 0;
  std::string thought;
  std::string topic;
  error.clear();
  try {
    const std::string reply = co_await agent_model_reply(
        *agent, Json::array({chat_message("system", system), chat_message("user", user)}), 120);
    const Json decision = decode_decision_span(reply);
    // Reply, decoding and score share one try, so a failure in any of them ends the revisit below
    // rather than filing a note with the initial 0.
    score = brain::decision_score(decision);
    thought = revisit_text_of(decision.value("thought", Json("")));
    topic = revisit_text_of(decision.value("learning_topic", Json("")));
    print(std::string(kRule) + "\n  [重温分析结果]\n  AI评分: " + brain::format_score(score) + "/10\n  AI想法: " + thought +
              (topic.empty() ? std::string() : "\n  主题: " + topic) + "\n" + std::string(kRule),
          Colour::kGreen);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    // No score is made up: the revisit says the scoring failed and leaves the note as it is.
    const std::string why = std::string(brain::kScoringFailed) + brain::scoring_failure(error);
    print("[ERROR] " + why + "，归档未更新", Colour::kRed);
    co_return RevisitOutcome{false, false, "《" + title + "》" + why + "，归档未更新"};
  }

  // ---- [5/6] knowledge from the comments
  print("[5/6] 评论区知识收集...", Colour::kCyan);
  std::optional<std::string> comment_summary;
  // With fewer than three comments, or after a failure, comment_summary stays empty and the
  // learning step is told there is none.
  if (c_list.size() >= 3) {
    error.clear();
    try {
      comment_summary = (co_await agent->learn_from_comments(bvid, title, uploader, link, comment_text, c_list,
                                                             topic.empty() ? utils::cp_cut(title, 15) : topic))
                            .first;
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      print("[WARN] 评论知识收集失败: " + error, Colour::kYellow);
    }
  } else {
    print("[INFO] 评论不足，跳过评论知识收集", Colour::kGrey);
  }

  // ---- [6/6] the new note
  print("[6/6] 更新知识归档...", Colour::kCyan);
  std::string learning_text = content;
  // Content under 30 characters is replaced by the title, description and the model's thought,
  // plus the bullet comments and comments that were read.
  if (utils::cp_len(learning_text) < 30) {
    learning_text = "【视频标题】" + title + "\n【简介】" + description + "\n【AI判断】" + thought + "\n";
    if (!danmaku_text.empty()) learning_text += danmaku_text + "\n";
    if (comment_text != "[未读取评论]") learning_text += comment_text + "\n";
    learning_text = std::string(utils::strip(learning_text));
  }
  std::string learn_topic = topic;
  if (learn_topic.empty()) learn_topic = title.empty() ? category_path : utils::cp_cut(title, 15);
  bool filed = false;
  // The three labels of the rebuilt text make 18 characters with their line breaks, so with
  // nothing filled in the text falls short of the 21 needed here and no note is filed.
  if (utils::cp_len(learning_text) > 20) {
    // The description left on the agent wins, and the site's own is used when that one is empty.
    const std::string desc = agent->_last_video_desc.empty() ? description : agent->_last_video_desc;
    // The learning step refuses a file name that exists: the old note steps aside meanwhile.
    const fs::path aside = aside_path_of(note_path);
    std::error_code ec;
    // `moved` is true only when the note existed and the rename worked. If the rename failed, the
    // old note is still in place and the clean-up below leaves it alone.
    const bool moved = fs::exists(note_path, ec) && (fs::rename(note_path, aside, ec), !ec);
    error.clear();
    try {
      filed = (co_await agent->learn_from_video(bvid, title, uploader, link, learning_text, learn_topic, desc, score,
                                                comment_summary)).ok;
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    // Runs before the cancellation check, which may throw. A later place could leave the old note
    // under its hidden name, where the scanner doesn't see it.
    if (moved) {
      if (filed) {
        // The old text is deleted only now that the new note is filed; until then the hidden file
        // is its one copy.
        fs::remove(aside, ec);
        // The new note may sit in another category; the old path's index row goes unless the new
        // note took the same path.
        if (!fs::exists(note_path, ec)) corvane_bot::index_note_removed(note_path);
      } else if (!fs::exists(note_path, ec)) {
        fs::rename(aside, note_path, ec);
      }
    }
    if (!error.empty()) {
      co_await utils::throw_if_caller_cancelled();
      print("[ERROR] 学习归档失败: " + error, Colour::kRed);
    } else if (filed) {
      print("[OK] 知识已更新归档！", Colour::kGreen);
    } else {
      print("[INFO] 归档未更新（可能已存在或分类未变）", Colour::kGrey);
    }
  } else {
    print("[INFO] 可学习内容不足，跳过归档", Colour::kGrey);
  }
  print(std::string(kRule) + "\n  🔄 重温完成: " + utils::cp_cut(title, 40) + "\n" + std::string(kRule), Colour::kGreen);
  // `reached` is true even when filing failed or was skipped; `filed` carries that difference.
  co_return RevisitOutcome{true, filed, title};
}

namespace {

// Leaves early on cancel or a wrong answer. InputClosed from the two questions further down is not
// caught here and ends in the menu function as an interruption.
awaitable<void> revisit_dialogue() {
  print(std::string(kRule) + "\n  🔄 知识库重温优化 - 已学习视频回顾\n" + std::string(kRule), Colour::kCyan);
  const auto notes = co_await utils::run_blocking([] { return brain::_scan_knowledge_base_md_files(); });
  if (notes.empty()) {
    print("[WARN] 知识库中没有找到学习归档文件！", Colour::kYellow);
    print("[INFO] 请先让机器人学习一些视频，或手动分析视频并归档", Colour::kGrey);
    try {
      co_await ask_on_pool("按回车返回...");
    } catch (const InputClosed&) {
    }
    co_return;
  }
  // Numbers run on across the categories, in the order shown.
  std::map<std::string, std::vector<const brain::ScannedNote*>> by_category;
  // The map and the numbered list hold pointers into `notes`, which is const and lives until the
  // dialogue ends, so they stay valid through the revisit.
  for (const auto& note : notes) by_category[note.category_path].push_back(&note);
  std::vector<const brain::ScannedNote*> numbered;
  print("共找到 " + std::to_string(notes.size()) + " 个已学习视频，分布在 " + std::to_string(by_category.size()) +
        " 个分类:");
  // The map sorts by category path. The numbers are given out in this loop, so number n on screen
  // is numbered[n - 1].
  for (const auto& [category, list] : by_category) {
    print("[" + category + "] (" + std::to_string(list.size()) + "个)", Colour::kCyan);
    for (const auto* note : list) {
      numbered.push_back(note);
      print(utils::cp_pad_left(std::to_string(numbered.size()), 3) + ". " + utils::cp_cut(note->title, 50) +
            (note->uploader.empty() ? std::string() : " @" + note->uploader));
    }
    print();
  }
  print("0. 返回主菜单");
  const std::string answer = co_await ask_on_pool("请选择要重温的视频 (1-" + std::to_string(numbered.size()) + "): ");
  // Cancelling is tested before parsing; "00" gets past this and is refused by the range check as
  // 0.
  if (answer.empty() || answer == "0") {
    print("[INFO] 已取消", Colour::kGrey);
    co_return;
  }
  const auto number = whole_number_of(answer);
  if (!number) {
    print("[ERROR] 请输入数字", Colour::kRed);
    co_return;
  }
  if (*number < 1 || *number > static_cast<long long>(numbered.size())) {
    print("[ERROR] 无效选项", Colour::kRed);
    co_return;
  }
  // The range check above has to come first, as this index is not checked: 1 picks element 0.
  const brain::ScannedNote& chosen = *numbered[static_cast<std::size_t>(*number - 1)];
  print("已选择: " + utils::cp_cut(chosen.title, 50));
  print("请选择重温模式:\n"
        "  1. 🔄 完整重温 (重新看视频: 封面→简介→字幕/下载/ASR→评论→弹幕→AI决策→归档)\n"
        "  2. 📝 仅优化 (用现有知识库内容 + 最新评论/弹幕 → AI重新分析 → 归档)\n"
        "  0. 取消");
  const std::string key = co_await ask_on_pool("请选择 (1/2/0): ");
  if (key.empty() || key == "0") {
    print("[INFO] 已取消", Colour::kGrey);
    co_return;
  }
  if (key != "1" && key != "2") {
    print("[ERROR] 无效选项", Colour::kRed);
    co_return;
  }
  // The revisit prints its own steps and outcome on the console.
  (void)co_await revisit_knowledge_video(chosen.bvid, chosen.title, chosen.uploader, chosen.category_path, chosen.path,
                                         key == "1" ? "full" : "optimize");
}

}  // namespace

// Keeps failures of the dialogue from reaching the main menu: interruption and closed input give a
// warning, other standard exceptions an error line. The two specific handlers stand first because
// handlers are tried in order.
awaitable<void> revisit_knowledge_base_menu() {
  std::string error;
  bool interrupted = false;
  try {
    co_await revisit_dialogue();
  } catch (const Interrupted&) {
    interrupted = true;
  } catch (const InputClosed&) {
    interrupted = true;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (interrupted) print("[WARN] 用户中断", Colour::kYellow);
  if (!error.empty()) print("[ERROR] 重温异常: " + error, Colour::kRed);
}

}  // namespace mirawen::cli
