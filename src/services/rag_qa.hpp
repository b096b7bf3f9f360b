#pragma once
// Question answering over the knowledge base without an index: every note is read and scored
// against the question by plain text matching when the question is asked. The walk and the scoring
// run on the blocking pool. Offers the retrieval, the two note tools the model may call, and the
// answer itself, governed by the `rag_qa` settings.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::services {

struct KnowledgeChunk {
  double score = 0;     // rounded to 4 decimals
  std::string title;    // the file name without ".md"
  std::string path;     // relative to the knowledge-base folder
  std::string snippet;  // up to 900 characters of the note's plain text
};

// A note's text as matched: fenced code blocks and image links removed, links reduced to their
// text, runs of "#", ">", "*", "_", "`" and "-" and of white space each one blank, trimmed.
// Undecodable bytes become U+FFFD.
std::string note_plain_text(std::string_view markdown);

// The best-scoring notes below `folder` (default: the knowledge-base folder fixed at start), best
// first; at most max(1, max_chunks) of them, 0 counting as 5. Empty for a blank query or a missing
// folder. Unreadable notes are skipped.
awaitable<std::vector<KnowledgeChunk>> retrieve_chunks(std::string query, int max_chunks = 5,
                                                       std::filesystem::path folder = {});
// The same, in the form of the model tool.
awaitable<std::vector<KnowledgeChunk>> search_note(std::string query, int max_chunks = 5,
                                                   std::filesystem::path folder = {});

struct OpenedNote {
  bool ok = false;
  std::string path;     // relative to the folder
  std::string content;  // the whole text
  std::string message;  // why not, when not ok
};
// A note by its path relative to `folder` (default: the knowledge-base folder fixed at start);
// refused with "禁止访问知识库外部路径" when it resolves outside the folder (links included).
OpenedNote open_note(const std::filesystem::path& path, std::filesystem::path folder = {});

// The definitions of the tools `search_note` and `open_note` in the chat-completions format.
Json get_function_tools();
// Runs a note tool for the model and gives its result text; a `max_chunks` that is not a whole
// number throws, which the tool loop reports to the model.
awaitable<std::string> run_note_tool(std::string name, Json arguments);

struct QaAnswer {
  bool ok = false;
  std::string answer;
  std::vector<KnowledgeChunk> sources;
};
// Answers `question` from the notes by the `rag_qa` section of `cfg`: through the model's note
// tools when function calling is on and a model is configured, otherwise from the best passages.
awaitable<QaAnswer> answer_question(std::string question, Json cfg);

}  // namespace mirawen::services
