#pragma once
// The agent's concern of learning: the understood text of a video becomes a knowledge note filed
// by the classifier (with version history, learning log, exports, highlights copy and vector index
// as follow-ups), the comment area can yield a supplement for that note, and a revisited note can
// be fact-checked and rewritten with a backup.

#include "brain/agent_record.hpp"
#include "knowledge/kb_classifier.hpp"
#include "utils/outcome.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace mirawen::brain {

// (supplement, reason): the supplement for learn_from_video's `comment_summary`, or nullopt with
// the reason it was skipped ("" on success).
using CommentSupplement = std::pair<std::optional<std::string>, std::string>;
// (verified: the note stands or nothing was done, number of problem claims, action text).
using KnowledgeCheck = std::tuple<bool, int, std::string>;

class BrainLearnMixin : public virtual AgentRecord {
 public:
  // Writes and files the knowledge note of one video; done when the note, its metadata entry, its
  // vector and its learning-log line were all written (a step that fails takes back the earlier
  // ones, and prunes no version copy). A video with a note in the knowledge base gets no second
  // one: its note is rewritten in place under version history, else left alone. A video whose
  // note the user deleted (in any process, before or during this filing), or whose note this
  // agent filed and that went since, is filed again only when `by` says the user asked for it.
  // `score` absent skips the score test; `skip_auto_export` suppresses the mind-map and Word
  // exports.
  awaitable<utils::Outcome> learn_from_video(std::string bvid, std::string title, std::string up, std::string url,
                                             std::string subtitle_text, std::string topic_suggestion,
                                             std::string video_desc = "", std::optional<double> score = std::nullopt,
                                             std::optional<std::string> comment_summary = std::nullopt,
                                             bool skip_auto_export = false,
                                             knowledge::Filing by = knowledge::Filing::kByAgent);
  // Distils the comments (`c_list`: maps with `user`, `content` and optional `pic_info`) into a
  // supplement block; writes no file.
  awaitable<CommentSupplement> learn_from_comments(std::string bvid, std::string title, std::string up,
                                                   std::string video_url, std::string comment_text, Json c_list,
                                                   std::string topic_suggestion,
                                                   std::optional<double> score = std::nullopt);
  // Fact-checks the note of `bvid` and, when it is unreliable and a corrected text came back,
  // rewrites it after a backup, unless the user deleted it meanwhile.
  awaitable<KnowledgeCheck> verify_knowledge_file(std::string bvid, std::string video_title);
};

}  // namespace mirawen::brain
