/*
 * Turns a knowledge base file or a video's subtitles into a quiz written by the AI and saves it as
 * Markdown. generate_quiz drives it: it gets the text through read_kb_file_content or
 * fetch_video_subtitles, checks its length, builds the prompt from the option tables, asks the
 * model and stores the reply with write_unused_markdown. Expected failures come back as a
 * QuizResult with an error text, whereas a throw from the AI call or the file write passes to the
 * caller.
 */
#include "services/quiz_generator.hpp"

#include "api/subtitles.hpp"
#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "knowledge/kb_files.hpp"
#include "services/_services_ai.hpp"
#include "services/learning_common.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/site_get.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <tuple>

namespace fs = std::filesystem;

namespace mirawen::services {

// The first entry doubles as the fallback of preset_prompt for an unknown key, so the general
// prompt has to stay in front.
const std::array<QuizPreset, 4> QUIZ_SYSTEM_PROMPTS = {{
    {"default", "默认通用",
     "你是一位专业的出题老师，请根据提供的学习内容生成考试题目。\n\n要求：\n- 题目必须基于原文内容，不要编造\n"
     "- 每个题目标明正确答案\n- 选择题提供4个选项（A/B/C/D）\n- 问答题提供参考答案\n- 题目排版清晰易读"},
    {"exam_style", "正式考试",
     "你是一位严格的考试命题人，请根据提供的学习内容生成一套正式考试试卷。\n\n要求：\n- 严格基于原文内容出题，不允许编造\n"
     "- 题型包括：单选题、多选题、判断题、简答题\n- 每个题目必须标注分值\n- 答案与题目分离（答案放在试卷末尾）\n"
     "- 试卷格式规范，像正式考试一样"},
    {"flashcard", "闪卡学习",
     "你是一位闪卡学习法的专家，请根据提供的学习内容生成闪卡式问题。\n\n要求：\n- 每张闪卡：正面是简短的问题，背面是答案\n"
     "- 问题简洁有力，直击核心知识点\n- 适合快速复习和记忆\n- 用 Q: 和 A: 格式标注"},
    {"discussion", "讨论引导",
     "你是一位讨论课导师，请根据提供的学习内容生成深度讨论题。\n\n要求：\n- 问题应该引发思考，而不仅仅是记忆\n"
     "- 包含开放性问题，没有唯一正确答案\n- 鼓励批判性思维和知识迁移\n- 每题附带讨论引导要点"},
}};

const std::array<QuizOption, 3> DIFFICULTY_OPTIONS = {{
    {"easy", "简单 — 基础概念回忆和识别"},
    {"medium", "中等 — 理解和应用知识点"},
    {"hard", "困难 — 分析和综合评价能力"},
}};

const std::array<QuizOption, 5> QUESTION_TYPES = {{
    {"mixed", "混合题型（单选+多选+判断+简答）"},
    {"choice_only", "仅选择题（单选+多选）"},
    {"short_answer", "仅简答题"},
    {"judgment", "仅判断题"},
    {"flashcard", "闪卡模式"},
}};

const std::array<QuizOption, 5> QUIZ_STYLES = {{
    {"standard", "标准试卷 — 正式排版，适合打印"},
    {"interactive", "互动问答 — Q&A 对话风格"},
    {"exam_paper", "模拟考试 — 限时、计分"},
    {"mind_map", "思维导图 — 知识点关系梳理"},
    {"summary_card", "学习卡片 — 每张卡片一个知识点"},
}};

namespace {

using utils::string_of;

// Both limits count code points, not bytes. The "too short" message in generate_quiz spells out
// 100, so it has to change together with this value.
constexpr std::size_t kMinContentChars = 100;
constexpr std::size_t kMaxContentChars = 15000;
constexpr double kPlayerTimeout = 15.0;
constexpr std::string_view kPlayerUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
constexpr std::string_view kCutMarker = "... (内容过长已截断)";

// The text of `key` in `options`, or of `fallback` when the key is unknown.
template <std::size_t N>
std::string_view option_text(const std::array<QuizOption, N>& options, std::string_view key, std::string_view fallback) {
  for (const auto& o : options)
    if (o.key == key) return o.text;
  // Looks again with the fallback as key and the first option as the next fallback, so the search
  // ends at the front entry at the latest. Difficulty "extreme" is not found, "medium" is tried
  // next, and its text is returned.
  return option_text(options, fallback, options.front().key);
}

std::string_view preset_prompt(std::string_view key) {
  for (const auto& p : QUIZ_SYSTEM_PROMPTS)
    if (p.key == key) return p.prompt;
  return QUIZ_SYSTEM_PROMPTS.front().prompt;
}

QuizResult quiz_failed(std::string error) {
  QuizResult r;
  r.error = std::move(error);
  return r;
}

std::string user_message(const QuizRequest& q, std::string_view title, std::string_view content) {
  const std::string count = std::to_string(q.question_count);
  std::string m = "请根据以下学习内容，生成 " + count + " 道题目。\n\n";
  m += "难度级别：" + std::string(option_text(DIFFICULTY_OPTIONS, q.difficulty, "medium")) + "\n";
  m += "题型要求：" + std::string(option_text(QUESTION_TYPES, q.question_type, "mixed")) + "\n";
  m += "出题风格：" + std::string(option_text(QUIZ_STYLES, q.style, "standard")) + "\n\n";
  m += "-------- 学习内容 --------\n" + std::string(content) + "\n-------- 内容结束 --------\n\n";
  m += "请按照以下格式输出：\n\n";
  m += "# 考试题目 — " + std::string(title) + "\n\n";
  m += "**出题时间**: " + local_time_text("%Y-%m-%d %H:%M") + "\n";
  // This line and the next print the raw keys, unlike the requirement lines above: "hard" stays
  // "hard" here, and an unknown key appears as the caller gave it.
  m += "**难度**: " + q.difficulty + "\n";
  m += "**题型**: " + q.question_type + "\n";
  m += "**题目数量**: " + count + " 题\n\n";
  m += "---\n[在此生成题目，每题之间用 --- 分隔]\n\n---\n# 参考答案\n\n[在此提供所有题目的参考答案]\n";
  return m;
}

// The fallback: the plain player endpoint asked without cookies, and the first track's file.
awaitable<std::optional<std::string>> player_subtitles(const std::string& bvid) {
  const std::string page = std::string(vidkit::MAIN_HOST) + "/video/" + bvid;
  auto request = [&](std::string url) {
    vidkit::HttpRequest r = vidkit::site_request(std::move(url), page, kPlayerTimeout, {});
    for (auto& [name, value] : r.headers)
      if (name == "User-Agent") value = kPlayerUserAgent;
    return r;
  };
  const std::string url =
      vidkit::site_query_url(std::string(vidkit::API_HOST) + "/x/player/v2", Json{{"bvid", bvid}, {"cid", ""}});
  vidkit::HttpResponse reply = co_await vidkit::http_request(request(url));
  if (reply.status >= 400) co_return std::nullopt;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so counts as no subtitles. A reply without `code` is refused too, because null is not equal to
  // 0.
  const Json info = Json::parse(reply.body, nullptr, false);
  if (!info.is_object() || info.value("code", Json()) != 0) co_return std::nullopt;
  // The defaults cover missing keys only. A `data` or `subtitle` that is present but null makes
  // value() throw, which fetch_video_subtitles catches.
  const Json tracks = info.value("data", Json::object()).value("subtitle", Json::object()).value("subtitles", Json());
  if (!tracks.is_array()) co_return std::nullopt;
  for (const auto& track : tracks) {
    std::string address = track.is_object() ? string_of(track.value("subtitle_url", Json())) : std::string();
    // Tracks without an address are passed over, but the first one with an address decides: if its
    // download fails, no later track is tried.
    if (address.empty()) continue;
    if (address.starts_with("//")) address = "https:" + address;
    vidkit::HttpResponse file = co_await vidkit::http_request(request(address));
    if (file.status >= 400) co_return std::nullopt;
    co_return file.body;
  }
  co_return std::nullopt;
}

}  // namespace

fs::path QUIZ_EXPORT_DIR() { return core::HTML_EXPORTS_DIR() / "quizzes"; }

std::string local_time_text(const char* format) {
  const std::time_t now = std::chrono::system_clock::to_time_t(utils::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  // The formatted text must fit in 63 bytes plus the terminator, as strftime leaves the buffer's
  // contents undefined when it does not. "%Y%m%d_%H%M%S" needs 15.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

fs::path write_unused_markdown(const fs::path& folder, const std::string& stem, std::string_view content) {
  for (int n = 1;; ++n) {
    const fs::path path = folder / (n == 1 ? stem + ".md" : stem + "_" + std::to_string(n) + ".md");
    // O_EXCL makes checking and claiming the name one step, so two writers cannot pick the same
    // file. A taken "quiz.md" leads to "quiz_2.md", then "quiz_3.md". Other errors throw, since a
    // missing folder would otherwise keep the loop running forever.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw fs::filesystem_error("cannot create file", path, std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    try {
      utils::atomic_write_file(path, content);
    } catch (...) {
      // Takes away the empty file that reserved the name. The error_code form keeps a failed
      // removal from replacing the original exception.
      std::error_code ec;
      fs::remove(path, ec);
      throw;
    }
    return path;
  }
}

std::vector<KbFileEntry> scan_kb_files() {
  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  std::vector<KbFileEntry> files;
  if (!fs::is_directory(kb)) return files;
  knowledge::walk_files(kb, knowledge::DotFolders::kSkip, [&](const fs::path& file) {
    if (!file.filename().string().ends_with(".md")) return;
    const fs::path rel = file.lexically_relative(kb);
    const std::string folder = rel.parent_path().generic_string();
    files.push_back({file.filename().string(), rel.string(), folder.empty() ? "未分类" : folder, file.string(),
                     utils::round_places(static_cast<double>(fs::file_size(file)) / 1024.0, 1)});
  });
  std::sort(files.begin(), files.end(), [](const KbFileEntry& a, const KbFileEntry& b) {
    // The relative path settles the one possible tie: a file at the root and a namesake inside a
    // real folder called "未分类" share both category and name.
    return std::tie(a.category_path, a.name, a.rel_path) < std::tie(b.category_path, b.name, b.rel_path);
  });
  return files;
}

std::string read_kb_file_content(const fs::path& path, std::size_t max_chars) {
  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  std::error_code ec;
  // An absolute `path` replaces `kb` in `kb / path`, so is_safe_path has to be asked before
  // anything is read. Every refusal gives empty text, which generate_quiz then reports as content
  // that is too short.
  if (path.empty() || !utils::is_safe_path(path, kb) || !fs::is_regular_file(kb / path, ec)) return {};
  try {
    std::string text = utils::fix_utf8(core::detail::read_file_bytes(kb / path));
    if (utils::cp_len(text) > max_chars) text = utils::cp_cut(text, max_chars) + "\n\n" + std::string(kCutMarker);
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

awaitable<std::optional<std::string>> fetch_video_subtitles(std::string bvid) {
  try {
    Json cookies = _load_bili_cookies();
    api::SubtitleFetchResult fetched = co_await api::fetch_bilibili_subtitles(
        bvid, cookies.empty() ? std::nullopt : std::optional<Json>(std::move(cookies)));
    if (fetched.success && !fetched.text.empty()) co_return fetched.text;
  } catch (const std::exception& e) {
    utils::log("字幕获取失败: " + utils::failure_words(e), "WARN");
  }
  // Reached when the first source threw and also when it had no text. It stands after the handler
  // because co_await is not allowed inside a catch block.
  try {
    co_return co_await player_subtitles(bvid);
  } catch (const std::exception& e) {
    utils::log("播放器字幕获取失败: " + utils::failure_words(e), "WARN");
  }
  co_return std::nullopt;
}

awaitable<QuizResult> generate_quiz(QuizRequest q) {
  // Checked before any text is gathered, so a missing key costs no subtitle request.
  if (_live_config().value("api_key", "").empty())
    co_return quiz_failed("API 未配置，请在用户数据目录的 config.json 中设置 unified_api_key");

  std::string content, title;
  // Text handed over directly wins over a path. Any source type other than "knowledge" is treated
  // as a video.
  if (q.source_type == "knowledge") {
    if (!q.kb_file_content.empty()) {
      content = q.kb_file_content;
      title = "知识库内容";
    } else if (!q.kb_file_path.empty()) {
      content = read_kb_file_content(q.kb_file_path);
      title = fs::path(q.kb_file_path).filename().string();
    } else {
      co_return quiz_failed("请指定知识库文件");
    }
  } else {
    if (q.bvid.empty()) co_return quiz_failed("请提供 BV 号");
    std::optional<std::string> subtitles = co_await fetch_video_subtitles(q.bvid);
    if (!subtitles || subtitles->empty()) co_return quiz_failed("无法获取视频 " + q.bvid + " 的字幕/内容");
    content = std::move(*subtitles);
    title = q.bvid;
  }

  if (utils::cp_len(content) < kMinContentChars) co_return quiz_failed("内容太短（<100字符），无法生成有意义的考题");
  // The marker comes on top of the limit: 20000 characters become the first 15000, a line break
  // and the marker.
  if (utils::cp_len(content) > kMaxContentChars)
    content = utils::cp_cut(content, kMaxContentChars) + "\n" + std::string(kCutMarker);

  // A custom prompt replaces the preset entirely, but difficulty, question type and style still
  // reach the model through the user message.
  const std::string system = q.custom_prompt.empty() ? std::string(preset_prompt(q.style)) : q.custom_prompt;
  Json messages = Json::array({{{"role", "system"}, {"content", system}},
                               {{"role", "user"}, {"content", user_message(q, title, content)}}});
  AiCallOptions options;
  options.temperature = 0.7;
  options.max_tokens = 4096;
  options.timeout = 120;
  std::string reply = co_await call_ai(std::move(messages), options);
  if (utils::strip(reply).empty()) co_return quiz_failed("AI 返回了空内容");

  fs::create_directories(QUIZ_EXPORT_DIR());
  const std::string name = utils::clean_file_name(
      title, {.refused = utils::FileNameRule::Refused::replace_each, .trim_blanks = false, .max_chars = 60});
  // The time in the name has a resolution of one second; a second quiz of the same title within it
  // gets the suffix "_2".
  const fs::path path = write_unused_markdown(QUIZ_EXPORT_DIR(), "quiz_" + name + "_" + local_time_text("%Y%m%d_%H%M%S"),
                                              reply + "\n\n---\n*本考题由 AI 自动生成，来源: " + title + "*");

  QuizResult result;
  result.success = true;
  // The file text above was built from copies, so reply and title can be moved only now. The
  // result holds the bare reply, without the source note that closes the saved file.
  result.quiz_content = std::move(reply);
  result.source_title = std::move(title);
  result.saved_path = path.string();
  co_return result;
}

}  // namespace mirawen::services
