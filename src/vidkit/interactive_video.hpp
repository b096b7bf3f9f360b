#pragma once
// Interactive videos: a video whose story is a graph of nodes (the site calls them edges), each
// node one clip followed by a choice among buttons, guarded by conditions over story variables
// that the chosen branch may change. The handle `InteractiveVideo`, the graph model, the story
// calls of the video's owner, and `InteractiveVideoDownloader`, which walks a whole story into a
// package, a folder, the node clips or a DOT graph. Conditions and actions are site-supplied text
// and go through the story-expression evaluator only.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/story_expression.hpp"
#include "vidkit/utils/async_event.hpp"
#include "vidkit/utils/cancellable_task.hpp"
#include "vidkit/video.hpp"
#include "vidkit/video_streams.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit::interactive_video {

enum class InteractiveButtonAlign : int { DEFAULT = 0, TEXT_UP = 1, TEXT_RIGHT = 2, TEXT_DOWN = 3, TEXT_LEFT = 4 };

enum class InteractiveNodeJumpingType : int { DEFAULT = 0, READY = 1, ASK = 2 };

class InteractiveVariable {
 public:
  InteractiveVariable(std::string name, std::string var_id, StoryValue var_value, bool show = false,
                      bool random = false);

  const std::string& get_name() const { return name_; }
  const std::string& get_id() const { return id_; }
  const StoryValue& get_value() const { return value_; }
  bool is_show() const { return show_; }
  bool is_random() const { return random_; }
  // A random variable draws a new whole number from 0 to 100, both included; others stay.
  void refresh_value();
  // The name, a blank and the value.
  std::string str() const;

 private:
  std::string name_;
  std::string id_;
  StoryValue value_;
  bool show_;
  bool random_;
};

// One coordinate of a button; absent when the site gave none.
using ButtonCoordinate = std::optional<double>;

class InteractiveButton {
 public:
  InteractiveButton(std::string text, ButtonCoordinate x, ButtonCoordinate y, int align = 0);
  InteractiveButton(std::string text, ButtonCoordinate x, ButtonCoordinate y, InteractiveButtonAlign align);

  const std::string& get_text() const { return text_; }
  std::pair<ButtonCoordinate, ButtonCoordinate> get_pos() const { return {x_, y_}; }
  int get_align() const { return align_; }
  // The text, a blank and "(x, y)".
  std::string str() const;

 private:
  std::string text_;
  ButtonCoordinate x_, y_;
  int align_;
};

class InteractiveJumpingCondition {
 public:
  explicit InteractiveJumpingCondition(std::vector<InteractiveVariable> var = {}, std::string condition = "True");

  const std::vector<InteractiveVariable>& get_vars() const { return vars_; }
  const std::string& get_condition() const { return condition_; }
  // Whether the condition holds for the variables' values; an empty text holds. A text the
  // evaluator rejects raises StoryExpressionException.
  bool get_result() const;
  std::string str() const { return condition_; }

 private:
  std::vector<InteractiveVariable> vars_;
  std::string condition_;
};

class InteractiveJumpingCommand {
 public:
  explicit InteractiveJumpingCommand(std::vector<InteractiveVariable> var = {}, std::string command = "");

  const std::vector<InteractiveVariable>& get_vars() const { return vars_; }
  const std::string& get_command() const { return command_; }
  // Applies the action to the variables, statement by statement, and returns them. A statement
  // without "=" or an expression the evaluator rejects raises StoryExpressionException.
  const std::vector<InteractiveVariable>& run_command();

 private:
  std::vector<InteractiveVariable> vars_;
  std::string command_;
};

class InteractiveVideo;

// One node of the story. Its variables are the result of its own action run over the list it is
// built with (for a child, a copy of its parent's list), so nodes never share variables. A node
// refers to its video, which must outlive it.
class InteractiveNode {
 public:
  InteractiveNode(InteractiveVideo& video, std::int64_t node_id, std::int64_t cid, std::vector<InteractiveVariable> vars,
                  std::optional<InteractiveButton> button = std::nullopt, InteractiveJumpingCondition condition = InteractiveJumpingCondition(),
                  std::string native_command = "", bool is_default = false);

  // The node's edge information, fetched once (the first non-empty reply is kept).
  awaitable<Json> get_info();
  // One node per choice of the first question, in order; none when the reply has no questions.
  awaitable<std::vector<std::shared_ptr<InteractiveNode>>> get_children();
  // The first question's "type".
  awaitable<int> get_jumping_type();

  // The button; a node without one answers an empty text at (-1, -1), align 0.
  InteractiveButton get_self_button() const;
  std::int64_t get_node_id() const { return node_id_; }
  std::int64_t get_cid() const { return cid_; }
  const InteractiveJumpingCondition& get_jumping_condition() const { return condition_; }
  const InteractiveJumpingCommand& get_jumping_command() const { return command_; }
  const std::vector<InteractiveVariable>& get_vars() const { return vars_; }
  bool is_default() const { return is_default_; }
  InteractiveVideo& get_video() const { return *video_; }
  std::string str() const { return std::to_string(node_id_); }

 private:
  InteractiveVideo* video_;
  std::int64_t node_id_;
  std::int64_t cid_;
  std::optional<InteractiveButton> button_;
  InteractiveJumpingCondition condition_;
  InteractiveJumpingCommand command_;
  bool is_default_;
  std::vector<InteractiveVariable> vars_;
  std::shared_ptr<const Json> info_;
};

class InteractiveGraph {
 public:
  // Starts with a placeholder root: id 0, `root_cid`, no variables.
  InteractiveGraph(InteractiveVideo& video, const Json& skin, std::int64_t root_cid);

  InteractiveVideo& get_video() const { return *video_; }
  Json get_skin() const;
  // The first call replaces the placeholder by the root built from the root's edge information.
  awaitable<std::shared_ptr<InteractiveNode>> get_root_node();
  // The children of the current root (of the placeholder before get_root_node has run).
  awaitable<std::vector<std::shared_ptr<InteractiveNode>>> get_children();

 private:
  InteractiveVideo* video_;
  std::shared_ptr<const Json> skin_;
  std::shared_ptr<InteractiveNode> root_;
};

class InteractiveVideo : public video::Video {
 public:
  explicit InteractiveVideo(std::optional<std::string> bvid = std::nullopt,
                            std::optional<std::int64_t> aid = std::nullopt, Credential credential = {});
  // Graph and nodes point back at the handle.
  InteractiveVideo(const InteractiveVideo&) = delete;
  InteractiveVideo& operator=(const InteractiveVideo&) = delete;

  // The cid of the first page.
  awaitable<std::int64_t> get_cid();
  // Asked of the player once, then kept.
  awaitable<std::int64_t> get_graph_version();
  // The edge information of a node; without an id, the root's.
  awaitable<Json> get_edge_info(std::optional<std::int64_t> edge_id = std::nullopt);
  // Built once, then kept.
  awaitable<std::shared_ptr<InteractiveGraph>> get_graph();
  awaitable<Json> mark_score(int score = 5);
  // The owner's view of the pages.
  awaitable<Json> up_get_ivideo_pages();
  // Saves the owner's story tree (a text the creator centre produced).
  awaitable<Json> up_submit_story_tree(std::string story_tree);

 private:
  std::int64_t graph_version_ = 0;
  std::shared_ptr<InteractiveGraph> graph_;
};

// ---- the downloader ----------------------------------------------------------------------------

enum class InteractiveVideoDownloaderMode { IVI, NODE_VIDEOS, DOT_GRAPH, NO_PACKAGING };
// "ivi", "videos", "dot", "no_pack".
std::string_view value(InteractiveVideoDownloaderMode mode);

enum class InteractiveVideoDownloaderEvents {
  START, GET, DOWNLOAD_START, DOWNLOAD_PART, DOWNLOAD_SUCCESS, PACKAGING, SUCCESS, ABORTED, FAILED
};
// The member's own name.
std::string_view event_name(InteractiveVideoDownloaderEvents event);

// Fetches one media URL to a file path. A caller's function should send the default headers
// HEADERS(), as the built-in one does.
using DownloadFunction = std::function<awaitable<void>(std::string url, std::string out)>;

class InteractiveVideoDownloader : public AsyncEvent {
 public:
  // Walks stop with ApiException past this many nodes.
  static constexpr std::size_t kDefaultNodeCap = 10000;

  InteractiveVideoDownloader(std::shared_ptr<InteractiveVideo> video, std::string out,
                             DownloadFunction self_download_func = {},
                             InteractiveVideoDownloaderMode downloader_mode = InteractiveVideoDownloaderMode::IVI,
                             video::DetectOptions stream_detecting_params = {}, int fetching_nodes_retry_times = 3);

  // Runs the mode's work as one task and waits for it. An aborted run returns normally; any other
  // failure dispatches FAILED {"err"} and is raised again.
  awaitable<void> start();
  // Cancels the running task, if any, then dispatches ABORTED with a null payload.
  awaitable<void> abort();

  // Test seam: the node cap of this downloader's later runs.
  void set_node_cap_for_tests(std::size_t cap) { node_cap_ = cap; }

 private:
  struct Walk;
  void emit(InteractiveVideoDownloaderEvents event, Json data);
  void emit(std::string_view name, Json data);
  awaitable<Json> run();
  awaitable<void> walk(Walk& walk, bool with_choices);
  awaitable<void> write_story_files(const Walk& walk, const std::string& folder);
  awaitable<void> download_media(const Walk& walk, const std::string& folder, bool titled);
  awaitable<void> download(std::string url, std::string out);
  awaitable<void> builtin_download(std::string url, std::string out);
  awaitable<void> run_ivi();
  awaitable<void> run_no_packaging();
  awaitable<void> run_node_videos();
  awaitable<void> run_dot();

  std::shared_ptr<InteractiveVideo> video_;
  std::string out_;
  DownloadFunction download_func_;
  InteractiveVideoDownloaderMode mode_;
  video::DetectOptions detect_options_;
  int retry_times_;
  std::size_t node_cap_ = kDefaultNodeCap;
  CancellableTask task_;
};

// The "bilivideo.json" member of a package, parsed. Throws std::runtime_error when the archive or
// the member cannot be read, or when the member is larger than 1 MiB (a description is a few
// hundred bytes; a larger member is not read into memory).
Json get_ivi_file_meta(const std::string& path);

}  // namespace mirawen::vidkit::interactive_video
