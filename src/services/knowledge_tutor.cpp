/*
 * Builds model conversations out of note files and turns the replies into answers, rewritten notes
 * or slide pages. The three tutor methods take the same path: read the notes through the
 * knowledge-base path check, cut them to a character limit, assemble the messages, await the chat
 * function and turn a failed call into something that can be displayed. Only the model call is
 * guarded that way; an exception from reading a note, such as a refused path, reaches whoever
 * awaits the method. Listing and saving notes work apart from the model.
 */
#include "services/knowledge_tutor.hpp"

#include "brain/kb_scan.hpp"
#include "core/config.hpp"
#include "core/json_util.hpp"
#include "knowledge/kb_files.hpp"
#include "services/_services_ai.hpp"
#include "services/html_renderer.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

// These limits count characters as `utils::cp_len` does, not bytes, so Chinese notes are not cut
// to a third of the intended length. They cover note text only; prompts, headings and history come
// on top.
constexpr std::size_t kChatBudget = 8000;
constexpr std::size_t kPageBudget = 7000;
constexpr std::size_t kMinPerFile = 500;
constexpr std::size_t kRewriteChars = 6000;

constexpr std::string_view kTutorPrompt =
    "你是一位耐心、专业的知识导师。用户会给你一份或多份自己的学习笔记（Markdown 格式），你的任务是：\n"
    "1. 回答用户关于笔记内容的任何问题，讲清原理和来龙去脉；\n"
    "2. 按用户要求对笔记进行改写、补充和扩展，指出遗漏或不准确之处；\n"
    "3. 善用类比和具体例子，把抽象的知识讲得通俗易懂；\n"
    "4. 需要时可以为笔记制作 HTML 学习网页。\n"
    "回答请使用 Markdown 格式，层次分明、重点突出。"
    "如果用户要求生成 HTML 网页，请输出一个以 <!DOCTYPE html> 开头的完整 HTML 页面。";

// Sent as the assistant's turn right after the notes, so that the notes and the user's first
// question are not two user turns in a row.
constexpr std::string_view kTutorAck =
    "我已经仔细阅读了这些知识文件。你可以向我提问任何相关问题，也可以让我改写、补充笔记，"
    "或者为这些内容生成一个 HTML 学习网页。";

// `rewrite_file` splits the reply at the lone "---" line requested here. A different separator has
// to be changed in this prompt, in the request text and in the search there.
constexpr std::string_view kRewritePrompt =
    "你是一位资深的知识编辑。请对用户提供的学习笔记进行二次创作：\n"
    "1. 保留原文的核心知识点和事实；\n"
    "2. 优化结构和排版，使层次更清晰；\n"
    "3. 补充缺失的重要知识点；\n"
    "4. 修正过时或不准确的表述；\n"
    "5. 使用 Markdown 格式；\n"
    "6. 在文末添加一段修订记录，说明本次修订的内容。\n"
    "输出格式：先用一段话说明修改了什么，然后单独一行 ---，再输出完整的新文件内容。";

constexpr std::string_view kRewriteDefault = "请优化结构、补充缺失知识点、修正不准确表述。";

// The reply becomes the body passed to `render_slide_html`, which is why the model is told to
// leave out the document, style and script tags.
constexpr std::string_view kPagePrompt =
    "你是一位擅长把知识做成幻灯片式学习网页的设计师。根据用户提供的知识笔记，生成网页的主体结构。\n"
    "严格要求：\n"
    "1. 只输出 <div class=\"ppt-container\"> 与它的结束标签 </div> 之间的完整结构，"
    "不要输出 <!DOCTYPE>、<html>、<head>、<style>、<script>，也不要使用代码块标记；\n"
    "2. 每个 <div class=\"slide\"> 只讲一个主题，只使用已有组件：.tag、.slide-title、.divider、"
    ".content-grid、.card、.feature-list、.two-col、.table-wrap、.end-card；\n"
    "3. 图标只用 Lucide：<i data-lucide=\"图标名\"></i>；不要使用 emoji、Font Awesome、渐变、彩色阴影，"
    "不要堆砌大段文字；\n"
    "4. 内容要同时适配手机和电脑，不能溢出；\n"
    "5. 只使用笔记中的事实，最后一页用 .end-card 做总结；\n"
    "6. 每一页都放上 <div class=\"logo-mark\">mirawen_bot</div>。\n"
    "页面外壳已经提供亮色与暗色主题、翻页、进度条、图标和响应式样式。";

// The note title of a note name, else the file name without ".md".
std::string display_title(const fs::path& path) {
  std::string name = path.filename().string();
  if (auto note = brain::parse_note_name(name)) return note->title;
  return path.stem().string();
}

struct CollectedNotes {
  std::string text;
  std::string first_bvid;
};

// The notes' texts within a shared budget. Each file may give max(500, budget / count) characters of
// its text; the budget counts those characters, not the truncation line, so that files cut to their
// share always fit together, and the first file always fits.
CollectedNotes collect_notes(const std::vector<fs::path>& paths, std::size_t budget) {
  // `paths` must not be empty, or this divides by zero; both callers return before that. With a
  // budget of 8000, three files get 2666 characters each. Twenty files would get 400, so the
  // minimum of 500 applies: sixteen long files fill the budget, the seventeenth would bring it to
  // 8500, and the closing line reports 4 files left out.
  const std::size_t limit = std::max(kMinPerFile, budget / paths.size());
  CollectedNotes out;
  std::vector<std::string> parts;
  std::string left_out;
  std::size_t total = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string content = read_md_file(paths[i]);
    // A missing or empty note uses none of the budget but keeps its position, so the file numbers
    // in the headings can have gaps.
    if (content.empty()) continue;
    const std::size_t length = utils::cp_len(content);
    // Added before the check, so a file that would overrun the budget is left out whole. The loop
    // then ends, and later files are not tried even if they are short enough.
    total += std::min(length, limit);
    if (total > budget) {
      left_out = "\n\n(还有 " + std::to_string(paths.size() - i) + " 个文件因长度限制未展示)";
      break;
    }
    if (length > limit) {
      content = utils::cp_cut(content, limit) + "\n... (全文共 " + std::to_string(length) + " 字符，已截断至前" +
                std::to_string(limit) + "字符)";
    }
    auto note = brain::parse_note_name(paths[i].filename().string());
    // Taken from the first included file whose name parses as a note name, which need not be the
    // first path.
    if (note && out.first_bvid.empty()) out.first_bvid = note->bvid;
    parts.push_back("### 文件 " + std::to_string(i + 1) + ": " + display_title(paths[i]) + "\n**路径**: " +
                    paths[i].string() + "\n\n" + content);
  }
  out.text = utils::join(parts, "\n\n---\n\n") + left_out;
  return out;
}

Json message(std::string_view role, std::string_view content) {
  return {{"role", std::string(role)}, {"content", std::string(content)}};
}

// The heading can carry the words of an exception, so it is escaped before it goes into the
// markup.
std::string failure_page(std::string_view heading) {
  return "<html><body><h1>" + escape_html(heading) + "</h1></body></html>";
}

}  // namespace

// ---- note files ---------------------------------------------------------------------------------

fs::path knowledge_base_note_path(const fs::path& path) {
  // Callers hand in paths the panel or the console received from outside.
  fs::path base = core::resolve_knowledge_base_dir();
  fs::path target = path.is_absolute() ? path : base / path;
  // An empty path is refused by itself, since joined to the base it would name the knowledge-base
  // folder.
  if (path.empty() || !utils::is_safe_path(target, base))
    throw std::invalid_argument("禁止访问知识库外部路径: " + path.string());
  return target;
}

std::vector<NoteFileInfo> scan_md_files() { return scan_md_files(core::resolve_knowledge_base_dir()); }

std::vector<NoteFileInfo> scan_md_files(const fs::path& folder) {
  std::vector<NoteFileInfo> notes;
  knowledge::walk_files(folder, knowledge::DotFolders::kSkip, [&](const fs::path& file) {
    std::string name = file.filename().string();
    if (!name.ends_with(".md")) return;
    NoteFileInfo info;
    if (auto note = brain::parse_note_name(name)) {
      info.bvid = note->bvid;
      info.title = note->title;
    } else {
      info.title = utils::replace_all(name, ".md", "");
    }
    // The error-code overloads keep one unreadable or just deleted file from ending the whole scan
    // with an exception.
    std::error_code ec;
    info.file_path = fs::absolute(file, ec).string();
    info.rel_path = file.lexically_relative(folder).generic_string();
    info.category_path = brain::category_path_of(file.parent_path(), folder);
    auto bytes = fs::file_size(file, ec);
    // On failure `file_size` returns the largest possible value, which must not reach the list or
    // the KiB figure.
    info.size_bytes = ec ? 0 : bytes;
    // Scaling by ten around the rounding keeps one decimal: 1300 bytes are 1.2695 KiB, which
    // becomes 12.695, then 13, then 1.3.
    info.size_kb = std::round(static_cast<double>(info.size_bytes) / 1024.0 * 10.0) / 10.0;
    std::string head;
    // A failed read only leaves the uploader empty; the note is still listed.
    if (knowledge::read_file_bytes(file, head, 800 * 4)) info.up_name = brain::note_uploader(head);
    notes.push_back(std::move(info));
  });
  // The file path is the last key, so notes with the same category and title keep a fixed order
  // from scan to scan.
  std::sort(notes.begin(), notes.end(), [](const NoteFileInfo& a, const NoteFileInfo& b) {
    return std::tie(a.category_path, a.title, a.file_path) < std::tie(b.category_path, b.title, b.file_path);
  });
  return notes;
}

std::string read_md_file(const fs::path& path) {
  fs::path note = knowledge_base_note_path(path);
  std::error_code ec;
  // Callers see a missing note and an empty one alike: `collect_notes` skips both and
  // `rewrite_file` reports both as unreadable.
  if (!fs::exists(note, ec)) return "";
  return utils::fix_utf8(core::detail::read_file_bytes(note));
}

// Unlike `read_md_file`, this does not let a refused path escape as an exception: the check runs
// inside the try block, so the refusal is logged and gives false.
bool write_md_file(const fs::path& path, std::string_view text) {
  try {
    fs::path note = knowledge_base_note_path(path);
    // Only an existing note can be saved, so this never creates one. A missing note gives false
    // without a log line.
    if (!fs::is_regular_file(note)) return false;
    // Both steps replace their file atomically: a failure leaves the note with its old text.
    utils::atomic_write_file(utils::side_file(note, "", ".bak"), core::detail::read_file_bytes(note));
    // Must follow the backup: if writing the backup throws, this line is not reached and the note
    // is untouched.
    utils::atomic_write_file(note, text);
    return true;
  } catch (const std::exception& e) {
    utils::log("保存笔记失败: " + path.string() + " - " + utils::failure_words(e), "ERROR");
    return false;
  }
}

// ---- the tutor ----------------------------------------------------------------------------------

namespace {

// The coroutine owns its arguments, so it never depends on the adapter object that started it.
awaitable<std::string> ask_model(Json messages, std::function<void(const AiReply&)> seen) {
  AiCallOptions options;
  options.temperature = 0.7;
  AiReply reply = co_await call_ai_reply(std::move(messages), options);
  // Runs before the failure check so that failed calls are reported too, and before the text is
  // moved out of `reply`, so the observer sees it complete.
  if (seen) seen(reply);
  // A call that failed is no empty answer: the tutor reports it as a failure.
  if (!reply.text) throw AiCallError(reply.failure, reply.kind);
  co_return std::move(*reply.text);
}

}  // namespace

TutorChat model_tutor_chat(std::function<void(const AiReply&)> seen) {
  // `seen` is copied into each call, not moved, because the returned function can be called many
  // times.
  return [seen = std::move(seen)](Json messages) { return ask_model(std::move(messages), seen); };
}

KnowledgeTutor::KnowledgeTutor() : KnowledgeTutor(model_tutor_chat()) {}

// An empty function is accepted: `is_available` is then false and every tutor method answers with
// its own failure result.
KnowledgeTutor::KnowledgeTutor(TutorChat chat) : chat_(std::move(chat)) {}

// The arguments are taken by value because the coroutine can be suspended long after the caller's
// own objects are gone. The tutor itself is not copied and must outlive the call.
awaitable<std::string> KnowledgeTutor::chat_about_file(std::vector<fs::path> paths, std::string user_message,
                                                       std::vector<ChatTurn> history) const {
  if (!chat_) co_return "❌ AI 接口不可用，请先配置 API Key。";
  if (paths.empty()) co_return "❌ 未指定知识文件。";
  CollectedNotes notes = collect_notes(paths, kChatBudget);
  std::string intro = paths.size() == 1 ? "以下是我要学习的知识文件内容"
                                        : "以下是我要学习的 " + std::to_string(paths.size()) + " 个知识文件的内容";
  // The order matters to the model: instructions, notes, acknowledgement, earlier turns, then the
  // new question last.
  Json messages = Json::array({message("system", kTutorPrompt), message("user", intro + "：\n\n" + notes.text),
                               message("assistant", kTutorAck)});
  for (const auto& turn : history) messages.push_back(message(turn.role, turn.content));
  messages.push_back(message("user", user_message));

  std::string reply, error;
  try {
    reply = co_await chat_(std::move(messages));
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // A filled `error` marks a failed call. With no error, a blank reply means that the model
  // answered without text, which gets a message of its own.
  if (!error.empty()) co_return "❌ AI 调用失败: " + error;
  if (utils::strip(reply).empty()) co_return "（AI 返回了空内容）";
  co_return reply;
}

awaitable<std::pair<std::string, std::string>> KnowledgeTutor::rewrite_file(fs::path path,
                                                                            std::string extra_instructions) const {
  using Result = std::pair<std::string, std::string>;
  if (!chat_) co_return Result{"❌ AI 接口不可用", ""};
  std::string content = read_md_file(path);
  if (content.empty()) co_return Result{"❌ 无法读取文件", ""};
  // This is a view into `extra_instructions`, which lives in the coroutine frame, so it stays
  // valid while the request is built. Blank instructions fall back to the default request.
  std::string_view extra = utils::strip(extra_instructions);
  std::string request = "【文件标题】: " + display_title(path) + "\n\n【当前内容】:\n" +
                        utils::cp_cut(content, kRewriteChars) + "\n\n" +
                        std::string(extra.empty() ? kRewriteDefault : extra) +
                        "\n\n请按格式输出：先说明修改了什么，再用 --- 分隔，输出完整的新内容。";
  Json messages = Json::array({message("system", kRewritePrompt), message("user", request)});

  std::string reply, error;
  try {
    reply = co_await chat_(std::move(messages));
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) co_return Result{"❌ 改写失败: " + error, ""};
  if (utils::strip(reply).empty()) co_return Result{"（空内容）", ""};
  // The first line "---" ends the summary; a reply that opens with it has no summary at all.
  std::string framed = "\n" + reply;
  // For the reply "Fixed typos\n---\n# Note" the framed text has its separator at 12: what
  // precedes it trims to "Fixed typos", and the new text starts at 17, after the five separator
  // characters. Only the first such line splits, so later "---" lines stay in the note.
  auto at = framed.find("\n---\n");
  // Without a separator the whole reply is taken as the new text, under a stock summary.
  if (at == std::string::npos) co_return Result{"AI 已完成改写", std::string(utils::strip(reply))};
  std::string summary(utils::strip(std::string_view(framed).substr(0, at)));
  co_return Result{summary.empty() ? "AI 已完成改写" : summary,
                   std::string(utils::strip(std::string_view(framed).substr(at + 5)))};
}

awaitable<std::string> KnowledgeTutor::generate_html(std::vector<fs::path> paths, std::string style) const {
  if (!chat_) co_return failure_page("❌ AI 接口不可用");
  if (paths.empty()) co_return failure_page("❌ 未指定知识文件");
  CollectedNotes notes = collect_notes(paths, kPageBudget);
  std::string title = paths.size() == 1 ? paths.front().stem().string()
                                        : std::to_string(paths.size()) + " 个知识文件的综合讲解";
  // Any value other than "dark" and "modern", "light" included, gives the bright wording. The
  // choice only changes this phrase in the request.
  std::string style_text = style == "dark" ? "Claude 暗色主题" : style == "modern" ? "Claude 极简亮色主题" : "Claude 亮色主题";
  std::string request = "【知识来源】: " + title + "\n";
  // Left out when none of the included files has a note name, so the model is not shown an empty
  // field.
  if (!notes.first_bvid.empty()) request += "【BV号】: " + notes.first_bvid + "\n";
  request += "文件数量: " + std::to_string(paths.size()) + "\n\n【知识内容】:\n" + notes.text + "\n\n设计风格：" +
             style_text + "\n\n请只输出 <div class=\"ppt-container\"> ... </div> 结构，不要输出其他任何内容。";
  Json messages = Json::array({message("system", kPagePrompt), message("user", request)});

  std::string reply, error;
  try {
    reply = co_await chat_(std::move(messages));
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // Failures come back as pages, not plain text, because callers treat the result as HTML.
  if (!error.empty()) co_return failure_page("❌ 生成失败: " + error);
  if (utils::strip(reply).empty()) co_return failure_page("AI 返回空内容");
  // The page engine trims the reply and removes the code fence a model may put around it.
  co_return render_slide_html(reply, title, true);
}

KnowledgeTutor& get_tutor() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program exits, so it
  // outlives the suspended coroutines that refer to it.
  static KnowledgeTutor tutor;
  return tutor;
}

// Takes its arguments by value and moves them on, so nothing refers to the caller's objects while
// the model is answering.
awaitable<std::string> tutor_chat(std::vector<fs::path> paths, std::string message, std::vector<ChatTurn> history) {
  co_return co_await get_tutor().chat_about_file(std::move(paths), std::move(message), std::move(history));
}

awaitable<std::pair<std::string, std::string>> tutor_rewrite(fs::path path, std::string extra_instructions) {
  co_return co_await get_tutor().rewrite_file(std::move(path), std::move(extra_instructions));
}

awaitable<std::string> tutor_generate_html(std::vector<fs::path> paths, std::string style) {
  co_return co_await get_tutor().generate_html(std::move(paths), std::move(style));
}

}  // namespace mirawen::services
