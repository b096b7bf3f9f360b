#pragma once
// The one-step export of an analysed video: one small Markdown note built from the video's facts
// and content, handed to the Word, PDF, slide-deck and mind-map exporters.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <map>
#include <string>
#include <vector>

namespace mirawen::services {

struct VideoExportRequest {
  std::string title;
  std::string uploader;
  std::string url;
  std::string content;
  std::vector<std::string> formats;  // "docx" (or "word"), "pdf", "ppt", "mindmap"; others ignored
  // Display texts of view, like, coin, favorite, danmaku, comment and duration; a missing one
  // shows as "?".
  std::map<std::string, std::string> stats;
  std::string description;
  std::string bvid;
  std::map<std::string, std::string> cookies;  // the agent's site cookies; empty: no agent or none
  std::string ppt_theme = "dark";
  std::string ppt_detail = "medium";
};

// The note every format is made from.
std::string build_video_note(const VideoExportRequest& request);

// {format: {"path"} | {"error"}} in the order docx, pdf, ppt, mindmap, for the formats asked for.
// A failing format never stops the others; this never throws for one.
using ExportResults = Json;
awaitable<ExportResults> export_video_content(VideoExportRequest request);

}  // namespace mirawen::services
