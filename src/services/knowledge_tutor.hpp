#pragma once
// Studying notes with the model: talk about one or several notes, have a note rewritten, or turn
// notes into a slide page; and the note file helpers the console and the panel list, read and save
// notes with. Every note path handed in must resolve inside the knowledge-base folder (the one the
// in-memory configuration names now); any other path is refused with std::invalid_argument.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::services {

// One ".md" file of the knowledge base as the note list shows it.
struct NoteFileInfo {
  std::string bvid;           // empty when the file name is not a note name
  std::string title;          // the note title, else the file name without ".md"
  std::string file_path;      // absolute
  std::string rel_path;       // relative to the scanned folder, "/" between levels
  std::string up_name;        // empty when the note names no uploader
  std::string category_path;  // the folder part of rel_path, "未分类" at the top
  double size_kb = 0;         // KiB, one decimal
  std::uintmax_t size_bytes = 0;
};

// Every ".md" file below `folder` (folders beginning with "." not entered), sorted by category
// path, then title; empty when the folder does not exist. No argument: the knowledge-base folder.
std::vector<NoteFileInfo> scan_md_files();
std::vector<NoteFileInfo> scan_md_files(const std::filesystem::path& folder);

// The path (a relative one taken below the knowledge base) when it resolves inside the knowledge
// base, links resolved; std::invalid_argument otherwise.
std::filesystem::path knowledge_base_note_path(const std::filesystem::path& path);

// The note's text, undecodable bytes replaced; empty when it does not exist. Throws
// std::invalid_argument for a path outside the knowledge base and filesystem_error when the path
// exists but cannot be read as a file (a folder, say).
std::string read_md_file(const std::filesystem::path& path);

// Keeps the note's current text as "<name>.md.bak" (replacing an earlier backup), then replaces the
// note atomically, so it is never missing. False when the note does not exist, lies outside the
// knowledge base, or a write failed (the note then keeps its old text).
[[nodiscard]] bool write_md_file(const std::filesystem::path& path, std::string_view text);

// One turn of an earlier conversation.
struct ChatTurn {
  std::string role;  // "user" or "assistant"
  std::string content;
};

// The tutor's access to the model: chat messages in, reply text out; a call that failed throws.
using TutorChat = std::function<awaitable<std::string>(Json messages)>;

struct AiReply;
// The configured model through the call layer at temperature 0.7: an empty reply is an empty
// text, a failed call throws AiCallError. `seen` (when given) gets each call's outcome first.
TutorChat model_tutor_chat(std::function<void(const AiReply&)> seen = {});

class KnowledgeTutor {
 public:
  // The default adapter: model_tutor_chat().
  KnowledgeTutor();
  explicit KnowledgeTutor(TutorChat chat);

  bool is_available() const { return static_cast<bool>(chat_); }

  // The model's answer to `message` about the notes, with the earlier turns. Failures come back as
  // texts beginning with "❌" (or "（AI 返回了空内容）").
  awaitable<std::string> chat_about_file(std::vector<std::filesystem::path> paths, std::string message,
                                         std::vector<ChatTurn> history = {}) const;
  // (summary of the changes, new full text); the new text is empty when nothing usable came back
  // and the summary then says why.
  awaitable<std::pair<std::string, std::string>> rewrite_file(std::filesystem::path path,
                                                              std::string extra_instructions = "") const;
  // A whole slide page over the notes; style "dark", "light" or "modern". Failures give a small
  // page whose heading names them.
  awaitable<std::string> generate_html(std::vector<std::filesystem::path> paths, std::string style = "dark") const;

 private:
  TutorChat chat_;
};

// The process-wide tutor, made on first use.
KnowledgeTutor& get_tutor();
awaitable<std::string> tutor_chat(std::vector<std::filesystem::path> paths, std::string message,
                                  std::vector<ChatTurn> history = {});
awaitable<std::pair<std::string, std::string>> tutor_rewrite(std::filesystem::path path,
                                                             std::string extra_instructions = "");
awaitable<std::string> tutor_generate_html(std::vector<std::filesystem::path> paths, std::string style = "dark");

}  // namespace mirawen::services
