// The multi-turn agent's knowledge-base file tools, its confirmation and its AI review.

#include "cli/video_agent.hpp"

#include "brain/decision.hpp"
#include "brain/kb_scan.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/custom_knowledge.hpp"
#include "knowledge/kb_classifier.hpp"
#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/process.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace mirawen::cli {
namespace fs = std::filesystem;

// Gives the model its hands on the knowledge base: listing, searching, reading, deleting, writing
// and opening files, each answering in text that goes back into the conversation. A path named by
// the model first passes confined_path, while listing, search and the loose matching of reads work
// on a scan filtered to notes inside the folder. Deleting, writing and opening then go through
// ask_consent, which asks the user and, if the user wishes, the model as reviewer. Nothing on disk
// is changed before that consent. Blocking scans and reads are handed to run_blocking.
const std::set<std::string> OPENABLE_EXTENSIONS = {".md",  ".txt", ".pdf", ".doc", ".docx", ".html", ".png",
                                                   ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};

namespace {

// The model may write only texts; a file it wrote cannot become a program.
const std::set<std::string> kWritableExtensions = {".md", ".txt"};

constexpr std::string_view kBoxTop = "╔══════════════════════════════════════════════════════════╗";
constexpr std::string_view kBoxBottom = "╚══════════════════════════════════════════════════════════╝";

// Only the last suffix counts: "Photo.PNG" gives ".png" and "a.md.sh" gives ".sh". A name without
// a suffix gives an empty string, which is in neither list of accepted kinds.
std::string lower_extension(const fs::path& p) { return utils::ascii_lower(p.extension().string()); }

std::string read_whole_file(const fs::path& p) {
  // On Linux a folder can be opened as a stream and fails only when read, so it is turned away
  // first with a clear message.
  if (fs::is_directory(p)) throw std::runtime_error("是一个文件夹: " + p.string());
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + p.string());
  std::ostringstream text;
  // For an empty file this insertion sets the failure flag on `text`, not on `in`, so the result
  // is an empty string and no error.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("读取出错: " + p.string());
  // The text can end up in the JSON conversation, and nlohmann's dump throws on invalid UTF-8 by
  // default.
  return utils::fix_utf8(text.str());
}

// The first `n` characters with line breaks as blanks.
std::string flat_head(std::string_view text, std::size_t n) {
  // Cutting comes first; each line break then becomes one blank, so the result keeps at most `n`
  // characters.
  return utils::replace_all(utils::cp_cut(text, n), "\n", " ");
}

std::string relative_to(const fs::path& root, const fs::path& p) {
  // Works on the text of the paths without touching the disk: "/kb/ai/x.md" under "/kb" gives
  // "ai/x.md". Where no relative form exists the full path is shown.
  fs::path rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  return rel.empty() ? p.string() : rel.string();
}

// The scanned notes that really lie inside the knowledge base (a note may be a symlink).
std::vector<brain::ScannedNote> notes_inside(const fs::path& root) {
  std::vector<brain::ScannedNote> out;
  for (auto& note : brain::_scan_knowledge_base_md_files(root)) {
    if (utils::is_safe_path(note.path, root)) out.push_back(std::move(note));
  }
  return out;
}

awaitable<std::vector<brain::ScannedNote>> scan_notes(fs::path root) {
  // The job owns its copy of the root, so it does not depend on the caller's variable while it
  // runs elsewhere.
  co_return co_await utils::run_blocking([root = std::move(root)] { return notes_inside(root); });
}

bool path_exists(const fs::path& p) {
  // The error_code overload keeps an unreadable folder from throwing; such a path counts as
  // missing.
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// ---- confinement --------------------------------------------------------------------------------

std::optional<fs::path> confined_path(const fs::path& kb_root, std::string_view path) {
  const fs::path given{std::string(path)};
  if (!utils::is_safe_path(given, kb_root)) return std::nullopt;
  // An absolute `given` replaces the root in this join, so "/kb/a.md" and "a.md" both become
  // "/kb/a.md", as does "ai/../a.md". The normal form keeps ".." out of the walk below.
  const fs::path joined = fs::absolute(kb_root / given).lexically_normal();
  // The resolution keeps a symlink that leads nowhere as it is; a write through it would land
  // wherever it points.
  std::error_code ec;
  // The walk tests every component, since a dangling link may stand for a parent folder as well as
  // for the file.
  fs::path walk;
  for (const auto& part : joined) {
    walk /= part;
    // symlink_status looks at the link itself while exists follows it, so the pair is true only
    // for a link without a target. A plain name that does not exist yet is no symlink and passes,
    // which lets update_file create new files.
    if (fs::is_symlink(fs::symlink_status(walk, ec)) && !fs::exists(walk, ec)) return std::nullopt;
  }
  // Symlinks that stay inside the folder are left unresolved here; a caller that needs the real
  // file has to resolve it, as _agent_open_file does.
  return joined;
}

// ---- confirmation and review -----------------------------------------------------------------------

awaitable<std::string> _agent_confirm(AgentRun& run, std::string tool, std::string action, std::string detail) {
  // Permissions are kept by tool name, so "always" for update_file does not cover delete_file.
  if (run.auto_allow.contains(tool)) co_return "always";
  std::string box = std::string(kBoxTop) + "\n  [Agent权限确认] " + tool + "\n  " + action + "\n";
  if (!detail.empty()) box += "  详情: " + preview_with_ellipsis(detail, 200) + "\n";
  box += "  1. 本次允许    2. 一直允许(本视频)    3. 不允许\n  4. AI自动审查\n" + std::string(kBoxBottom);
  print(box, Colour::kYellow);
  std::string answer;
  try {
    answer = co_await ask_on_pool("[Agent] 选择 (1-4, 回车=1): ");
  } catch (const InputClosed&) {
    // A closed input leaves `answer` empty, which is what a bare Enter gives, and Enter means yes
    // here. Setting "3" turns it into a refusal.
    answer = "3";
  } catch (const Interrupted&) {
    answer = "3";
  }
  if (answer == "2") {
    run.auto_allow.insert(tool);
    print("[Agent] 已设置: 本视频会话内 " + tool + " 自动放行", Colour::kGreen);
    co_return "always";
  }
  if (answer == "3") {
    print("[Agent] 已拒绝本次操作", Colour::kYellow);
    co_return "deny";
  }
  if (answer == "4") {
    print("[Agent] 启动AI安全审查...", Colour::kCyan);
    co_return "ai_review";
  }
  co_return "allow";
}

awaitable<utils::Outcome> _agent_ai_review(AgentRun& run, std::string tool, std::string action, std::string detail) {
  const std::string prompt = "你是安全审查助手。Agent要执行以下操作，请判断是否安全合理：\n\n工具: " + tool + "\n操作: " +
                             action + "\n详情: " + utils::cp_cut(detail, 500) +
                             "\n\n判断标准：\n"
                             "1. 删除或修改知识库文件是否合理，不会误删重要内容\n"
                             "2. 操作是否限制在知识库目录内\n"
                             "3. 是否可能造成数据丢失\n\n"
                             "只返回JSON: {\"safe\": true/false, \"reason\": \"简短理由(20字内)\"}";
  std::string error;
  try {
    // The reviewer gets a conversation of its own with this single message. It judges by the tool,
    // action and detail texts alone and sees nothing of the talk with the user.
    const std::string reply =
        co_await agent_model_reply(run.brain, Json::array({chat_message("user", prompt)}), 30);
    // Taking the span from the first to the last brace strips prose or a code fence around the
    // object: from 'OK {"safe": false} end' only '{"safe": false}' is decoded.
    const auto first = reply.find('{');
    const auto last = reply.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last < first) {
      // Fails closed: an answer that cannot be read is no approval.
      print("[Agent] AI审查无法解析，拒绝执行", Colour::kYellow);
      co_return utils::Outcome::failed("AI审查无法解析");
    }
    const std::optional<Json> verdict = brain::decode_json(std::string_view(reply).substr(first, last - first + 1));
    // Caught by the handler below, so a reply with braces but no valid object also ends as a
    // refusal.
    if (!verdict || !verdict->is_object()) throw std::runtime_error("审查结果不是JSON对象");
    const bool safe = utils::truthy(verdict->value("safe", Json(true)));
    const Json reason_value = verdict->value("reason", Json("无"));
    // The model may send a number or a list as the reason; get<std::string> would throw on it,
    // while dump turns 5 into "5".
    const std::string reason = reason_value.is_string() ? reason_value.get<std::string>() : reason_value.dump();
    if (safe) {
      print("[Agent] AI审查通过: " + reason, Colour::kGreen);
      co_return utils::Outcome::done(reason);
    }
    print("[Agent] AI审查不通过: " + reason, Colour::kYellow);
    co_return utils::Outcome::failed(reason);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // A cancelled run must stop here and not be answered with a review refusal.
  co_await utils::throw_if_caller_cancelled();
  print("[Agent] AI审查异常(" + error + ")，拒绝执行", Colour::kYellow);
  co_return utils::Outcome::failed("AI审查异常: " + error);
}

awaitable<Consent> ask_consent(AgentRun& run, std::string tool, std::string action, std::string detail) {
  const std::string choice = co_await _agent_confirm(run, tool, action, detail);
  if (choice == "deny") co_return Consent::kDenied;
  // The && asks the model only after the user chose the review. Refusal by the user and by the
  // review stay separate so that each tool can name the right one in its result.
  if (choice == "ai_review" && !co_await _agent_ai_review(run, tool, action, detail)) co_return Consent::kReviewRefused;
  co_return Consent::kGo;
}

// ---- file tools ---------------------------------------------------------------------------------------

awaitable<std::string> _agent_list_files(AgentRun& run, std::string category) {
  // The folder is scanned anew on each call, so files written or deleted earlier in the run are
  // reflected.
  const auto notes = co_await scan_notes(run.kb_root);
  if (notes.empty()) co_return "知识库为空，没有已学习的视频";
  if (!category.empty()) {
    std::vector<const brain::ScannedNote*> chosen;
    for (const auto& note : notes) {
      // Compares leading text, not whole folder names: "AI" selects "AI/x" and also "AI工具/x". The
      // pointers stay valid because `notes` is not changed before the return.
      if (note.category_path.starts_with(category)) chosen.push_back(&note);
    }
    if (chosen.empty()) co_return "分类 '" + category + "' 下没有文件";
    std::string out = "分类 '" + category + "' 下的文件 (" + std::to_string(chosen.size()) + "个):";
    for (const auto* note : chosen) {
      out += "\n  [" + note->bvid + "] " + utils::cp_cut(note->title, 50) + " | " + note->category_path;
    }
    co_return out;
  }
  std::map<std::string, int> per_category;  // UTF-8 byte order is code-point order
  for (const auto& note : notes) ++per_category[note.category_path];
  std::string out = "知识库共 " + std::to_string(notes.size()) + " 个文件:";
  for (const auto& [name, count] : per_category) out += "\n  " + name + "/ (" + std::to_string(count) + "个)";
  co_return out;
}

awaitable<std::string> _agent_search_knowledge(AgentRun& run, std::string query) {
  const auto notes = co_await scan_notes(run.kb_root);
  if (notes.empty()) co_return "知识库为空";

  std::set<std::string> vector_hits;
  bool failed = false;
  try {
    for (const auto& hit : co_await corvane_bot::shared_kb_search()->search(query, 10)) vector_hits.insert(hit.bvid);
  } catch (const std::exception& e) {
    // Losing the vector search costs only its share of the score; matching by title and uploader
    // still runs. The flag carries the failure out of the handler, where co_await is not allowed.
    failed = true;
    utils::log("Agent 向量检索失败: " + utils::failure_words(e), "DEBUG");
  }
  if (failed) {
    co_await utils::throw_if_caller_cancelled();
    vector_hits.clear();
  }

  const std::string q = utils::to_lower(query);
  const std::vector<std::string> words = utils::split_ws(q);
  struct Scored {
    int score;
    std::size_t order;  // in the scan
    const brain::ScannedNote* note;
    std::string preview;
  };
  std::vector<Scored> scored;
  for (const auto& note : notes) {
    const std::string title = utils::to_lower(note.title);
    int score = 0;
    // Scores add up. For the query "rust async", a note titled "Rust Async 入门" that is also a
    // vector hit gets 10 + 3 for the whole phrase + 2 for each of the two words = 17; a title with
    // only "async" gets 2. A vector hit thus counts even when no word matches.
    if (!note.bvid.empty() && vector_hits.contains(note.bvid)) score += 10;
    if (title.find(q) != std::string::npos) score += 3;
    for (const auto& word : words) {
      if (title.find(word) != std::string::npos) score += 2;
    }
    if (!note.uploader.empty() && utils::to_lower(note.uploader).find(q) != std::string::npos) score += 1;
    // The size before the insertion serves as the note's rank in scan order, which the sort uses
    // to break ties.
    if (score > 0) scored.push_back({score, scored.size(), &note, ""});
  }
  // Runs after scoring so that only matching files are read. Capturing `scored` by reference holds
  // because the coroutine waits here until the job has finished.
  co_await utils::run_blocking([&scored] {
    for (auto& s : scored) {
      try {
        s.preview = flat_head(read_whole_file(s.note->path), 200);
      } catch (const std::exception& e) {
        // An unreadable note stays in the results with an empty preview.
        utils::log("非预期异常: " + utils::failure_words(e), "WARN");
      }
    }
  });
  // Ties keep the scan's order (std::stable_sort warns under this libstdc++).
  std::sort(scored.begin(), scored.end(),
            [](const Scored& a, const Scored& b) { return a.score != b.score ? a.score > b.score : a.order < b.order; });
  if (scored.empty()) co_return "未找到与 '" + query + "' 相关的知识文件";
  std::string out = "搜索 '" + query + "' 找到 " + std::to_string(scored.size()) + " 个相关文件:";
  // The headline counts all matches, while the list stops at ten.
  for (std::size_t i = 0; i < scored.size() && i < 10; ++i) {
    const auto& s = scored[i];
    out += "\n  " + std::to_string(i + 1) + ". [" + s.note->bvid + "] " + utils::cp_cut(s.note->title, 45) + " | " +
           s.note->category_path + " | 摘要: " + utils::cp_cut(s.preview, 60) + "...";
  }
  co_return out;
}

awaitable<std::string> _agent_read_file(AgentRun& run, std::string path) {
  std::optional<fs::path> target = confined_path(run.kb_root, path);
  if (!target || !path_exists(*target)) {
    // Outside the knowledge base counts as missing: only its own notes can match.
    target.reset();
    for (const auto& note : co_await scan_notes(run.kb_root)) {
      // The first two tests look for the request inside the note's path or title; the third looks
      // for the note's id inside the request, so a longer phrase that mentions the id also finds
      // it. Case matters, and the first match in scan order wins.
      if (note.path.string().find(path) != std::string::npos || note.title.find(path) != std::string::npos ||
          (!note.bvid.empty() && path.find(note.bvid) != std::string::npos)) {
        target = note.path;
        print("[Agent] 模糊匹配到: " + relative_to(run.kb_root, note.path), Colour::kCyan);
        break;
      }
    }
    if (!target) co_return "文件不存在: " + path + "\n可用 /files 命令查看所有文件";
  }
  std::string text;
  try {
    text = co_await utils::run_blocking([file = *target] { return read_whole_file(file); });
  } catch (const std::exception& e) {
    co_return "读取失败: " + utils::failure_words(e);
  }
  // Counts characters, not bytes, so a Chinese text is neither cut at a third of the limit nor
  // split inside a character.
  if (utils::cp_len(text) > 5000) text = utils::cp_cut(text, 5000) + "\n\n... (文件过长，已截断至5000字)";
  co_return "文件内容 (" + relative_to(run.kb_root, *target) + "):\n---\n" + text + "\n---";
}

awaitable<std::string> _agent_delete_file(AgentRun& run, std::string path) {
  const std::optional<fs::path> target = confined_path(run.kb_root, path);
  // Unlike reading, deletion has no loose matching: the path must name an existing file exactly.
  if (!target || !path_exists(*target)) co_return "文件不存在: " + path;
  if (fs::is_directory(*target)) co_return "删除失败: " + path + " 是文件夹，只能删除文件";
  std::string preview;
  try {
    // The preview only helps the decision. If the file cannot be read it stays empty and the
    // question is asked all the same.
    preview = flat_head(co_await utils::run_blocking([file = *target] { return read_whole_file(file); }), 300);
  } catch (const std::exception&) {
  }
  const Consent consent = co_await ask_consent(run, "delete_file", "删除知识库文件: " + path, "文件预览: " + preview + "...");
  if (consent == Consent::kDenied) co_return "用户取消删除";
  if (consent == Consent::kReviewRefused) co_return "AI审查不通过，取消删除";
  // Deletion goes through the classifier, which is given the metadata file as well, and not
  // through a bare fs::remove. Its refusal comes back as an Outcome and is passed on to the model.
  knowledge::KnowledgeBaseClassifier classifier(run.kb_root, core::KB_METADATA_FILE());
  if (const utils::Outcome removed = classifier.delete_note(*target); !removed) co_return "删除失败: " + removed.message;
  co_return "已删除: " + path;
}

awaitable<std::string> _agent_update_file(AgentRun& run, std::string path, std::string content) {
  const std::optional<fs::path> target = confined_path(run.kb_root, path);
  if (!target) co_return "写入失败: 路径超出知识库范围，只能写入知识库目录内的文件: " + path;
  // Checked before the user is asked, so no consent is requested for a write that would be refused
  // anyway. The comparison ignores case.
  if (!kWritableExtensions.contains(lower_extension(*target))) co_return "写入失败: 只能写入 .md 或 .txt 文件: " + path;
  if (fs::is_directory(*target)) co_return "写入失败: " + path + " 是文件夹";
  // Fixed before the question, so the prompt, a cancellation and the final message all use the
  // same word for replacing or creating.
  const std::string action = path_exists(*target) ? "替换" : "新建";
  const std::string chars = std::to_string(utils::cp_len(content));
  const Consent consent = co_await ask_consent(run, "update_file", action + "知识库文件: " + path,
                                               "新内容(" + chars + "字): " + utils::cp_cut(content, 150) + "...");
  if (consent == Consent::kDenied) co_return "用户取消" + action;
  if (consent == Consent::kReviewRefused) co_return "AI审查不通过，取消" + action;
  try {
    // `content` and `run` may be captured by reference because the coroutine frame outlives the
    // awaited job.
    co_await utils::run_blocking([&run, file = *target, &content] {
      fs::create_directories(file.parent_path());
      const auto [bvid, title] = corvane_bot::note_bvid_and_title(file);
      // Only an .md file with a valid video id whose name starts with that id in brackets is filed
      // as a video's note. Other files, such as "plan.md" or any .txt, are simply written
      // atomically and get no metadata row here.
      if (lower_extension(file) != ".md" || !knowledge::is_video_note_id(bvid) ||
          !file.filename().string().starts_with("[" + bvid + "]")) {
        return utils::atomic_write_file(file, content);
      }
      // A video's note written at the user's request is a filing for the user, as a manual analysis
      // is: it gets its row and ends an earlier deletion of the video's note.
      knowledge::KnowledgeBaseClassifier classifier(run.kb_root, core::KB_METADATA_FILE());
      // The old text must be read before file_note runs its write callback, since afterwards
      // nothing is left to restore from.
      const std::optional<std::string> before = path_exists(file) ? std::optional(read_whole_file(file)) : std::nullopt;
      // The category is derived from where the file lies, and the write is passed in as a
      // callback, so file and row are handled in one filing.
      const knowledge::FiledNote filed =
          classifier.file_note(classifier.note_category_path(file), bvid, title, knowledge::Filing::kForUser,
                               [&] { utils::atomic_write_file(file, content); });
      // Any other state is undone below: a replaced note gets its earlier text back and a new one
      // is removed.
      if (filed.state == knowledge::FiledNote::State::kFiled) return;
      if (before) {
        utils::atomic_write_file(file, *before);
      } else {
        fs::remove(file);
      }
      // Travels through run_blocking to the handler below, so the model reads it as a failed
      // write.
      throw std::runtime_error("知识库元数据写入失败，笔记未改动");
    });
  } catch (const std::exception& e) {
    co_return "写入失败: " + utils::failure_words(e);
  }
  // Reached only after a successful write, since a failure has already returned; the index is not
  // given a note that was rolled back.
  if (target->extension() == ".md") co_await corvane_bot::index_note(*target);
  co_return "已" + action + ": " + path + " (" + chars + "字)";
}

awaitable<std::string> _agent_open_file(AgentRun& run, std::string path) {
  path = std::string(utils::strip(path));
  const std::optional<fs::path> target = confined_path(run.kb_root, path);
  std::error_code ec;
  // Follows symlinks and accepts regular files only, so a folder is reported as missing and is not
  // opened.
  if (!target || !fs::is_regular_file(*target, ec)) co_return "文件不存在: " + path;
  // The opener decides by the file it finally reaches, so that is the one whose kind is checked.
  const fs::path real = fs::canonical(*target, ec);
  if (ec) co_return "文件不存在: " + path;
  // Both names must pass. A link "a.md" to "run.sh" fails by its target, and a link "a.sh" to
  // "a.md" fails by its own name.
  if (!OPENABLE_EXTENSIONS.contains(lower_extension(real)) || !OPENABLE_EXTENSIONS.contains(lower_extension(*target))) {
    std::vector<std::string> kinds(OPENABLE_EXTENSIONS.begin(), OPENABLE_EXTENSIONS.end());
    co_return "打开失败: 只能打开知识库内的文档或图片 (" + utils::join(kinds, " ") + "): " + path;
  }
  // The prompt shows the path as requested and the file it really leads to, which differ when a
  // link is involved.
  const Consent consent =
      co_await ask_consent(run, "open_file", "用系统默认程序打开知识库文件: " + path, "文件: " + real.string());
  if (consent == Consent::kDenied) co_return "用户取消打开";
  if (consent == Consent::kReviewRefused) co_return "AI审查不通过，取消打开";
  const fs::path opener = utils::find_program("xdg-open");
  if (opener.empty()) co_return "打开失败: 未找到 xdg-open";
  utils::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  // The two arguments go over as a list, so blanks or quotes in a file name need no escaping. The
  // canonical path starts with "/", so it cannot be taken for an option.
  const utils::ProcessResult result = co_await utils::async_run_process({opener.string(), real.string()}, options);
  // The order matters: an exit code says something only about a process that started and was not
  // stopped by the time limit.
  if (!result.started) co_return "打开失败: " + result.error;
  if (result.timed_out) co_return "打开失败: xdg-open 超时";
  if (!result.ok()) {
    // A non-zero term_signal means the process was killed, so the signal is named; otherwise the
    // exit code is, for example "退出码 3".
    const std::string why = result.term_signal ? "被信号 " + std::to_string(result.term_signal) + " 终止"
                                               : "退出码 " + std::to_string(result.exit_code);
    co_return "打开失败: xdg-open " + why;
  }
  co_return "已用系统默认程序打开: " + path;
}

}  // namespace mirawen::cli
