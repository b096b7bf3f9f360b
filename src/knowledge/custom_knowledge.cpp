/*
 * Keeps one category of the knowledge base as Markdown notes in a folder plus index rows in a
 * shared metadata document, and builds the text of those notes. The render functions only return
 * strings: writing a note file and adding its row are separate steps for the caller. An entry's id
 * ties the two together, standing in the row's `bvid` member and in brackets at the front of the
 * file name, and entries() joins rows to files through it. Row reads and changes go through
 * update(), which ensures the members, runs the callback and throws on failure, while search()
 * reads the note files alone. The model calls are independent of the store.
 */
#include "knowledge/custom_knowledge.hpp"

#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "knowledge/kb_classifier.hpp"
#include "knowledge/kb_files.hpp"
#include "services/_services_ai.hpp"
#include "utils/clock.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace mirawen::knowledge {
namespace fs = std::filesystem;

namespace {

using utils::text_member;

// Shared by the handwritten and archived layouts, retitled_note() and search(). Notes already on
// disk carry this exact text, so changing it would stop both renaming and title lookup from
// matching them.
constexpr std::string_view kTitleLabel = "- **标题**: ";

// A missing document starts empty; the category's members are added when missing. Answers
// whether anything was added.
bool ensure_members(Json& doc) {
  bool changed = false;
  if (!doc.is_object()) {
    doc = Json{{"categories", Json::object()}, {"file_index", Json::object()}, {"last_updated", ""}};
    changed = true;
  }
  // A member of the wrong type is replaced as well as a missing one, because indexing a non-object
  // by key would throw in the code that follows.
  for (const char* key : {"categories", "file_index"}) {
    if (!doc.contains(key) || !doc[key].is_object()) {
      doc[key] = Json::object();
      changed = true;
    }
  }
  const std::string category(kCustomCategory);
  if (!doc["categories"].contains(category)) {
    doc["categories"][category] = Json::object();
    changed = true;
  }
  // The rows must be an array, since add_row() appends with push_back and the readers iterate over
  // it.
  if (!doc["file_index"].contains(category) || !doc["file_index"][category].is_array()) {
    doc["file_index"][category] = Json::array();
    changed = true;
  }
  return changed;
}

// Call it only after ensure_members() has run on `doc`. On a document without the members,
// operator[] would quietly insert nulls instead of failing.
Json& rows_of(Json& doc) { return doc["file_index"][std::string(kCustomCategory)]; }

// Removes every row with this id, duplicates included, and keeps the others in their order.
// Entries that are not objects are carried over untouched.
void drop_rows(Json& rows, const std::string& id) {
  Json kept = Json::array();
  for (auto& row : rows) {
    if (!(row.is_object() && text_member(row, "bvid") == id)) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
}

// Depends on the text alone, so equal titles give equal ids. That is what lets add_row() notice a
// second entry of the same title.
std::string md5_prefix(std::string_view text) { return vidkit::md5_hex(text).substr(0, 8); }

// The regular files directly in `folder`, by name (links are not followed out of the folder).
std::vector<fs::path> top_level_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, and an error midway ends the walk with the
  // files found so far; neither throws.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::regular) files.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the "first file whose name holds the id" in
  // entries() the same on each run.
  std::sort(files.begin(), files.end());
  return files;
}

// The last line gets its newline too, so text appended afterwards starts on a line of its own.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

// ---- model calls ------------------------------------------------------------------------------

awaitable<std::string> _ai_chat(Json messages, std::string model, double timeout, double temperature, int max_tokens) {
  services::AiCallOptions options;
  options.model = std::move(model);
  options.timeout = timeout;
  options.temperature = temperature;
  options.max_tokens = max_tokens;
  options.verbose = false;
  co_return co_await services::call_ai(std::move(messages), options);
}

awaitable<std::string> _call_ai_with_retry_static(std::string model, Json messages, double request_timeout,
                                                  int max_retries) {
  // With `max_retries` 2 there are three attempts: waits of 3 s and 6 s follow the first two
  // failures and the third failure is rethrown. From the third wait on, 3 × 4 = 12 is capped to 10
  // s. An empty reply counts as a result and is not retried.
  for (int attempt = 0;; ++attempt) {
    try {
      // `messages` is passed as a copy because a later attempt needs it again; moving it would
      // send an empty conversation on the retry.
      co_return co_await _ai_chat(messages, model, request_timeout);
    } catch (...) {
      if (attempt >= max_retries) throw;
    }
    // The wait sits after the handler because co_await is not allowed inside a catch block.
    const double wait = std::min(3.0 * std::pow(2.0, attempt), 10.0);
    std::cout << "  AI重试 (" << attempt + 1 << "/" << max_retries << ")，等待" << wait << "s..." << std::endl;
    co_await utils::async_sleep(wait);
  }
}

// ---- ids, names and layouts -------------------------------------------------------------------

std::string custom_entry_id(std::string_view title) { return "custom_" + md5_prefix(title); }

std::string combined_entry_id(std::string_view topic) { return "combined_" + md5_prefix(topic); }

bool is_video_note_id(std::string_view bvid) {
  if (bvid.size() != 12 || !bvid.starts_with("BV")) return false;
  return std::all_of(bvid.begin() + 2, bvid.end(), [](char c) {
    // Explicit ranges rather than isalnum, which depends on the locale and is undefined for
    // negative char values such as UTF-8 bytes.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string custom_note_name(std::string_view id, std::string_view title) {
  const std::string prefix = "[" + std::string(id) + "] - ";
  constexpr std::size_t kMaxNameBytes = 255;
  // The limit counts bytes, not characters, and the 3 is for ".md". An id of 15 bytes such as
  // "custom_" plus 8 digits makes a prefix of 20, leaving 255 - 20 - 3 = 232 bytes for the title.
  // The test keeps the unsigned subtraction from wrapping when a very long id leaves no room.
  const std::size_t room = kMaxNameBytes > prefix.size() + 3 ? kMaxNameBytes - prefix.size() - 3 : 0;
  return prefix + utils::utf8_truncate_bytes(utils::sanitize_filename(title), room) + ".md";
}

std::string note_time_text() {
  return utils::replace_all(utils::local_iso(utils::now(), utils::IsoPrecision::kSeconds), "T", " ");
}

// The two "## [...]" headings written here are the markers summary_of_handwritten_note() looks
// for, so they have to be changed together.
std::string render_handwritten_note(const HandwrittenNote& note) {
  std::vector<std::string> lines = {"# 📝 自定义知识",
                                    "",
                                    "【信息】",
                                    std::string(kTitleLabel) + note.title,
                                    "- **分类**: " + note.category,
                                    "- **创建时间**: " + note.created};
  if (note.edited) lines.push_back("- **最后编辑**: " + *note.edited);
  // Taken by value because the elements of an initializer list are const; the move below then
  // works on the loop's own copy.
  for (std::string line : {"- **ID**: " + note.id, std::string(), std::string("---"), std::string(),
                           std::string("## [AI] 摘要"), std::string(), note.summary, std::string(), std::string("---"),
                           std::string(), std::string("## [原文]"), std::string(), note.content}) {
    lines.push_back(std::move(line));
  }
  return join_lines(lines);
}

std::string summary_of_handwritten_note(std::string_view note_text) {
  static constexpr std::string_view kStart = "## [AI] 摘要";
  static constexpr std::string_view kEnd = "## [原文]";
  const auto start = note_text.find(kStart);
  if (start == std::string_view::npos) return "";
  // The search starts behind the first marker, so `end` is never smaller than the start of the
  // text between them and the length below cannot wrap.
  const auto end = note_text.find(kEnd, start + kStart.size());
  if (end == std::string_view::npos) return "";
  std::string_view between = note_text.substr(start + kStart.size(), end - start - kStart.size());
  return std::string(utils::strip(between));
}

// Matches label and old title together, so mentions of the title elsewhere in the body stay as
// they are. The edit line is appended even when no title line matched, and repeated edits add one
// line each.
std::string retitled_note(std::string_view note_text, std::string_view old_title, std::string_view new_title,
                          std::string_view time_text) {
  return utils::replace_all(note_text, std::string(kTitleLabel) + std::string(old_title),
                            std::string(kTitleLabel) + std::string(new_title)) +
         "\n\n> 最后编辑: " + std::string(time_text) + "\n";
}

std::string video_page_url(std::string_view bvid) { return std::string(vidkit::MAIN_HOST) + "/video/" + std::string(bvid); }

std::string render_archived_video_note(const ArchivedVideoNote& note) {
  std::vector<std::string> lines = {"# 📚 视频知识归档",
                                    "",
                                    "【信息】",
                                    std::string(kTitleLabel) + note.title,
                                    "- **UP主**: " + note.uploader,
                                    "- **链接**: " + video_page_url(note.bvid),
                                    "- **归档时间**: " + note.time,
                                    "- **搜索主题**: " + note.topic,
                                    "",
                                    "---",
                                    "",
                                    "## [AI] 内容总结",
                                    "",
                                    note.summary,
                                    ""};
  // Without a description the whole section is left out, heading and separator included.
  if (!note.description.empty()) {
    for (std::string line : {std::string("---"), std::string(), std::string("## [简介]"), std::string(), note.description}) {
      lines.push_back(std::move(line));
    }
  }
  for (std::string line : {std::string(), std::string("---"), std::string(), std::string("## [字幕原文]"), std::string(),
                           utils::cp_cut(note.subtitles, 2000)}) {
    lines.push_back(std::move(line));
  }
  return join_lines(lines);
}

// This layout writes no title line of its own, so search() shows such a note under its file name
// unless the summary or blocks happen to contain one. The trailing empty line separates the
// heading from the first block.
std::string render_combined_note(const CombinedNote& note) {
  return join_lines({"# 📖 综合学习笔记", "", "【信息】", "- **主题**: " + note.topic,
                     "- **来源视频数**: " + std::to_string(note.video_count) + " 个", "- **创建时间**: " + note.time,
                     "- **ID**: " + note.id, "", "---", "", "## [AI] 综合总结", "", note.summary, "", "---", "",
                     "## [各视频原始总结]", ""}) +
         note.blocks;
}

std::string combined_block(int position, std::string_view title, std::string_view uploader, std::string_view link,
                           std::string_view summary) {
  return "## [" + std::to_string(position) + "] " + std::string(title) + "\n- UP主: " + std::string(uploader) +
         "\n- 链接: " + std::string(link) + "\n\n" + std::string(summary) + "\n";
}

// ---- the category's files and rows ------------------------------------------------------------

MetadataUnreadable::MetadataUnreadable(const fs::path& file)
    : std::runtime_error("知识库元数据文件无法读取（不能解析的文件已移到一旁），本次未做任何修改: " + file.string()) {}

CustomKnowledgeStore::CustomKnowledgeStore()
    : CustomKnowledgeStore(core::FROZEN_KNOWLEDGE_BASE_DIR(), core::KB_METADATA_FILE()) {}

// The category folder sits directly under `kb_root`; remove_rows() relies on this when it takes
// the parent of `folder_` as the knowledge-base root.
CustomKnowledgeStore::CustomKnowledgeStore(fs::path kb_root, fs::path metadata_file)
    : folder_(std::move(kb_root) / std::string(kCustomCategory)), doc_(utils::SharedDocument::open(metadata_file)) {}

// Returns true or throws, so the result does not say whether `change` did anything; callers that
// need to know set a captured flag, as add_row() does.
bool CustomKnowledgeStore::update(const std::function<bool(Json& doc)>& change) {
  // A null document under an existing file means the store kit could not read it (a file that
  // did not parse is moved aside by then): writing now would replace the whole knowledge base's
  // index with this category alone.
  std::error_code ec;
  // Taken before the update, because the file may be moved aside while it runs and would then look
  // as if it had never existed.
  const bool existed = fs::exists(doc_->path(), ec);
  bool unreadable = false;
  const bool written = doc_->update([&](Json& doc) {
    if (doc.is_null() && existed) {
      unreadable = true;
      return false;
    }
    // Kept as two statements on purpose: joining the calls with || would skip `change` whenever
    // members had just been added. Added members are saved even if `change` declines, but only a
    // real change stamps `last_updated`.
    const bool ensured = ensure_members(doc);
    const bool changed = change(doc);
    if (changed) doc["last_updated"] = utils::now_iso();
    return ensured || changed;
  });
  // A file that was there before and is gone after a failed update is treated as moved aside, the
  // same case as the null document.
  if (unreadable || (!written && existed && !fs::exists(doc_->path(), ec))) throw MetadataUnreadable(doc_->path());
  if (!written) throw std::runtime_error("保存知识库元数据失败: " + doc_->path().string());
  return true;
}

Json CustomKnowledgeStore::init() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  Json out;
  // Copies the document after the members are ensured, so callers can index the category's rows
  // without checking. Answering false leaves `last_updated` alone.
  update([&](Json& doc) {
    out = doc;
    return false;
  });
  return out;
}

std::vector<CustomEntry> CustomKnowledgeStore::entries() {
  const Json doc = init();
  // Newest first; rows of the same time keep their stored order.
  struct Ordered {
    std::string added;
    // Breaks ties between equal times, since std::sort is not stable.
    std::size_t stored;
    const Json* row;
  };
  std::vector<Ordered> order;
  for (const auto& row : doc["file_index"][std::string(kCustomCategory)]) {
    if (row.is_object()) order.push_back({text_member(row, "added"), order.size(), &row});
  }
  std::sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    return a.added != b.added ? a.added > b.added : a.stored < b.stored;
  });
  std::vector<Json> rows;
  for (const auto& o : order) rows.push_back(*o.row);

  const std::vector<fs::path> files = top_level_files(folder_);

  std::vector<CustomEntry> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const std::string id = row.contains("bvid") ? text_member(row, "bvid") : "custom_" + std::to_string(i);
    const std::string title = row.contains("title") ? text_member(row, "title") : "无标题";
    // An id from the file names only a file directly in the folder.
    if (id.empty() || id.find('/') != std::string::npos || id.find('\0') != std::string::npos) continue;
    fs::path path = folder_ / custom_note_name(id, title);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      // Finds a note whose file name no longer follows from the row's title, for example after
      // retitle_row(), as long as the name still holds the id.
      auto found = std::find_if(files.begin(), files.end(),
                                [&](const fs::path& f) { return f.filename().string().find(id) != std::string::npos; });
      if (found == files.end()) continue;
      path = *found;
    }
    // Numbers count the entries kept, not the rows: if the second of three rows has no file, the
    // third is shown as 2.
    out.push_back({static_cast<int>(out.size()) + 1, title, id, path, text_member(row, "added")});
  }
  return out;
}

bool CustomKnowledgeStore::has_row(const std::string& id) {
  const Json doc = init();
  const Json& rows = doc["file_index"][std::string(kCustomCategory)];
  return std::any_of(rows.begin(), rows.end(),
                     [&](const Json& row) { return row.is_object() && text_member(row, "bvid") == id; });
}

bool CustomKnowledgeStore::add_row(const std::string& id, const std::string& title, bool replace) {
  bool added = false;
  update([&](Json& doc) {
    Json& rows = rows_of(doc);
    // Replacing moves the entry to the end with a new `added` time, so entries() lists it as the
    // newest.
    if (replace) {
      drop_rows(rows, id);
    } else if (std::any_of(rows.begin(), rows.end(),
                           [&](const Json& row) { return row.is_object() && text_member(row, "bvid") == id; })) {
      return false;
    }
    rows.push_back({{"bvid", id}, {"title", title}, {"added", utils::now_iso()}});
    (void)forget_deleted_note(doc, id);
    added = true;
    return true;
  });
  return added;
}

// The id stays as it was although it may have been derived from the old title, so it must be read
// from the row and not recomputed from the current title. The document counts as changed even when
// no row matched.
void CustomKnowledgeStore::retitle_row(const std::string& id, const std::string& title) {
  update([&](Json& doc) {
    for (auto& row : rows_of(doc)) {
      if (row.is_object() && text_member(row, "bvid") == id) row["title"] = title;
    }
    return true;
  });
}

void CustomKnowledgeStore::remove_rows(const std::string& id, const fs::path& deleted_note) {
  const std::optional<NoteDeletion> deletion = deletion_of_note(folder_.parent_path(), deleted_note);
  // Dropping the rows and remembering the deletion happen in one update, so both are saved
  // together.
  update([&](Json& doc) {
    drop_rows(rows_of(doc), id);
    if (deletion) (void)remember_deleted_note(doc, *deletion);
    return true;
  });
}

// Works from the files and not the rows, so a note without a row is found too, and a missing
// folder gives no hits. An empty query matches every readable ".md" file.
std::vector<CustomSearchHit> CustomKnowledgeStore::search(std::string_view query) const {
  std::vector<CustomSearchHit> hits;
  const std::string needle = lower_text(query);
  for (const fs::path& file : top_level_files(folder_)) {
    if (file.extension() != ".md") continue;
    std::string text;
    if (!read_file_bytes(file, text)) continue;
    if (lower_text(text).find(needle) == std::string::npos) continue;
    std::string title = file.filename().string();
    // The first title line wins; later lines with the same label, say inside quoted content, are
    // ignored.
    for (const auto& line : utils::split(text, "\n")) {
      if (line.starts_with(kTitleLabel)) {
        title = std::string(utils::strip(std::string_view(line).substr(kTitleLabel.size())));
        break;
      }
    }
    hits.push_back({std::move(title), file, std::move(text)});
  }
  return hits;
}

}  // namespace mirawen::knowledge
