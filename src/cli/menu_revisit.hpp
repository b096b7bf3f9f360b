#pragma once
// Revisits of archived videos: the console lists every archived video of the knowledge base by
// category, and a revisit looks at the chosen one again through a fresh agent (cover, content,
// comments and bullet comments, decision, comment knowledge) and files a new note. The new note
// replaces the old one: the old note is moved aside while the agent's learning step runs, deleted
// with its vector-index row once a new note was filed, and put back when nothing was filed.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace mirawen::cli {

// The console dialogue (main-menu key K).
awaitable<void> revisit_knowledge_base_menu();

// How a revisit ended. Without `reached` it stopped before filing, the note left as it was: the
// video's information could not be read, or the model gave no score (`detail` says why); otherwise
// `filed` tells whether a new note replaced the old one and `detail` is the video's title.
struct [[nodiscard]] RevisitOutcome {
  bool reached = false;
  bool filed = false;
  std::string detail;
};

// `mode` "full" understands the video again; any other mode takes the content from the old note.
// The title and uploader given are kept; the site's values fill only what is empty.
awaitable<RevisitOutcome> revisit_knowledge_video(std::string bvid, std::string title, std::string uploader,
                                                  std::string category_path, std::filesystem::path note_path,
                                                  std::string mode = "full");

// The content an optimising revisit takes from a note: "【已有AI总结】", a line break and at most
// 3000 characters of what follows the "## [BRAIN] AI内容总结" heading, or else the note's last
// 3000 characters.
std::string existing_note_content(std::string_view note);

// A decision reply's span from its first "{" to its last "}", decoded, or repaired once (single
// quotes to double, True/False/None to JSON words) and decoded again. Throws std::runtime_error:
// "AI返回未找到JSON: " and the reply's first 200 characters without a span, or the decoding error.
Json decode_decision_span(std::string_view reply);

// Seconds of the view record's `duration`: a number, or a text of minutes and seconds separated
// by a colon, or of whole seconds; 0 when unreadable.
long long duration_seconds_of(const Json& value);

}  // namespace mirawen::cli
