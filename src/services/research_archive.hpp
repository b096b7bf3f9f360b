#pragma once
// Local, auditable records of video-based research (research_archive.json in the folder given):
// where a video came from, its original subtitles beside the model's visual note, a notice that
// separates the two, and evidence items pointing to the moments the note names. Records can be
// grouped into projects, searched and exported as JSON or CSV. Every change is one
// read-change-write through the store kit; an unreadable file is put aside instead of overwritten.

#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::services {

inline constexpr std::string_view RESEARCH_ARCHIVE_FILE = "research_archive.json";
inline constexpr std::string_view RESEARCH_NOTICE =
    "原始字幕和视频画面属于原始材料；图文笔记、摘要和结论均为 AI 生成或 AI 推断，必须回查证据后引用。";

class ResearchArchive {
 public:
  explicit ResearchArchive(const std::filesystem::path& folder);

  std::vector<Json> projects();
  // Throws std::invalid_argument("项目名称不能为空") for a blank name.
  Json create_project(std::string_view name, std::string_view description = "", const std::vector<std::string>& tags = {});
  // `result` carries markdown, url, title and up_name; the new record.
  Json save_visual_note(const Json& result, std::string_view subtitles = "", std::string_view project_id = "");
  // Newest first: those of the project (all when empty) whose source or tags hold the query.
  std::vector<Json> records(std::string_view query = "", std::string_view project_id = "");
  // False when no record has the id; the project id is not checked.
  [[nodiscard]] bool assign_project(std::string_view record_id, std::string_view project_id);
  // (text, media type): "json" gives the records as JSON, any other format CSV.
  std::pair<std::string, std::string> export_records(std::string_view format, std::string_view query = "",
                                                     std::string_view project_id = "");

 private:
  // Read-change-write of the archive in its complete form; throws when it cannot be written.
  void change(const std::function<bool(Json& archive)>& fn);
  Json archive();

  std::shared_ptr<utils::SharedDocument> doc_;
};

// One CSV field: a leading "=", "+", "-", "@", tab or carriage return gets an apostrophe in front
// (a spreadsheet would read it as a formula), then quotes when it holds a comma, a quote or a line
// break.
std::string csv_field(std::string_view value);

}  // namespace mirawen::services
