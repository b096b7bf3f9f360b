/*
 * Keeps research records and projects in one JSON document and reads them back filtered, newest
 * first, or exported as text. Each read passes through complete, so the other code can count on
 * both lists being arrays; each edit goes through change, which works on a completed copy and
 * swaps it in only when the edit reports success. save_visual_note derives the evidence from the
 * time markers in the note as it is saved. export_records uses the same filter as records, so an
 * export holds what a search with the same arguments shows.
 */
#include "services/research_archive.hpp"

#include "utils/random.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <cstdio>
#include <stdexcept>
#include <unordered_set>

namespace mirawen::services {
namespace {

std::string archive_time_text() { return utils::now_iso(utils::IsoPrecision::kSeconds, true); }

// Reads a field without throwing on an odd type: a missing key, a null or a non-map gives an empty
// string, and a value that is not a string gives its JSON text, so 12 becomes "12".
std::string archive_text_of(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
  return obj[key].is_string() ? obj[key].get<std::string>() : obj[key].dump();
}

int archive_digits_value(std::string_view digits) {
  int value = 0;
  for (char32_t c : utils::to_u32(digits)) value = value * 10 + u_charDigitValue(static_cast<UChar32>(c));
  return value;
}

// Collects the moments a note marks, in the order they first appear, each with a link into the
// video.
Json evidence_of(const std::string& markdown, const std::string& url) {
  static const utils::Regex marker(R"((?:Screenshot|Content)-\[(\d{1,2}):(\d{2})\])");
  Json out = Json::array();
  std::unordered_set<int> seen;
  std::string text = utils::fix_utf8(markdown);  // the matches point into it
  for (const auto& m : marker.find_all(text)) {
    int minutes = archive_digits_value(m.str(1)), seconds = archive_digits_value(m.str(2));
    int total = minutes * 60 + seconds;
    // Moments are told apart by total seconds, so Screenshot-[03:15] and Content-[3:15], both 195,
    // yield one item, made from the first.
    if (!seen.insert(total).second) continue;
    char stamp[16];
    // Pads to two digits, so "3:15" is stored as "03:15" in both the timestamp and the rebuilt
    // marker.
    std::snprintf(stamp, sizeof stamp, "%02d:%02d", minutes, seconds);
    std::string source_url;
    // Appends the offset with & when the address already has a query and with ? otherwise: 03:15
    // adds t=195. Without an address the link stays empty.
    if (!url.empty()) source_url = url + (url.find('?') != std::string::npos ? "&" : "?") + "t=" + std::to_string(total);
    out.push_back({{"timestamp_seconds", total},
                   {"timestamp", stamp},
                   {"source_url", source_url},
                   {"screenshot_marker", "Screenshot-[" + std::string(stamp) + "]"},
                   {"material_type", "原始视频画面"}});
  }
  return out;
}

// The archive in its complete form: a new one for anything that is not a map.
Json complete(Json doc) {
  if (!doc.is_object()) doc = {{"schema_version", 1}};
  for (const char* key : {"projects", "records"}) {
    // A list that is missing or of another type is replaced by an empty one; other keys of the map
    // are kept.
    if (!doc.contains(key) || !doc[key].is_array()) doc[key] = Json::array();
  }
  return doc;
}

std::string search_text(const Json& record) {
  // The whole source map is dumped, so a query also matches its key names, platform, address and
  // access time, not just the title.
  std::string text = utils::to_lower(utils::dump_spaced_json(record.value("source", Json::object())));
  std::vector<std::string> tags;
  if (record.contains("tags") && record["tags"].is_array()) {
    for (const auto& t : record["tags"]) tags.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  }
  return text + " " + utils::join(tags, " ");
}

}  // namespace

std::string csv_field(std::string_view value) {
  std::string field(value);
  // The apostrophe goes in before the quoting test, so it ends up inside the quotes: =a,b becomes
  // "'=a,b".
  if (!field.empty() && std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos) field.insert(0, "'");
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  // A quote inside a quoted field is written twice, as CSV readers expect: a"b becomes "a""b".
  return "\"" + utils::replace_all(field, "\"", "\"\"") + "\"";
}

ResearchArchive::ResearchArchive(const std::filesystem::path& folder)
    : doc_(utils::SharedDocument::open(folder / RESEARCH_ARCHIVE_FILE)) {}

// The filling-in of missing lists happens in memory only; reading does not write it back.
Json ResearchArchive::archive() { return complete(doc_->read()); }

// fn edits a completed copy. Returning false discards that copy, so an edit that was given up half
// way leaves no trace in the document. A failed update is thrown rather than returned.
void ResearchArchive::change(const std::function<bool(Json& archive)>& fn) {
  bool ok = doc_->update([&](Json& d) {
    Json work = complete(d);
    if (!fn(work)) return false;
    d = std::move(work);
    return true;
  });
  if (!ok) throw std::runtime_error("无法写入研究档案: " + doc_->path().string());
}

std::vector<Json> ResearchArchive::projects() {
  // Held in a local so that both iterators below come from the same object.
  Json a = archive();
  return {a["projects"].begin(), a["projects"].end()};
}

Json ResearchArchive::create_project(std::string_view name, std::string_view description, const std::vector<std::string>& tags) {
  std::string trimmed(utils::strip(name));
  // Checked before anything is written, so a refused name leaves the archive as it was.
  if (trimmed.empty()) throw std::invalid_argument("项目名称不能为空");
  Json clean_tags = Json::array();
  for (const auto& t : tags) {
    // Tags are trimmed, and those that are blank after that are dropped.
    if (auto s = utils::strip(t); !s.empty()) clean_tags.push_back(std::string(s));
  }
  // Built before the write, so the returned project is the same as the stored one, id and time
  // included.
  Json project = {{"id", utils::uuid4_hex()},
                  {"name", trimmed},
                  {"description", std::string(utils::strip(description))},
                  {"tags", clean_tags},
                  {"created_at", archive_time_text()}};
  change([&](Json& a) {
    a["projects"].push_back(project);
    return true;
  });
  return project;
}

Json ResearchArchive::save_visual_note(const Json& result, std::string_view subtitles, std::string_view project_id) {
  // Taken once, so created_at and accessed_at of a record are equal.
  std::string now = archive_time_text();
  std::string url = archive_text_of(result, "url");
  // The subtitles and the generated note sit in separate fields with the notice beside them; keep
  // them apart, since the notice depends on that distinction. Fields absent from result are stored
  // as empty strings.
  Json record = {
      {"id", utils::uuid4_hex()},
      {"project_id", std::string(project_id)},
      {"created_at", now},
      {"source", {{"platform", "bilibili"}, {"title", archive_text_of(result, "title")}, {"author", archive_text_of(result, "up_name")}, {"url", url}, {"accessed_at", now}}},
      {"materials", {{"original_subtitles", std::string(subtitles)}, {"ai_generated_note", archive_text_of(result, "markdown")}, {"notice", RESEARCH_NOTICE}}},
      {"evidence", evidence_of(archive_text_of(result, "markdown"), url)},
      {"tags", Json::array()},
      {"conclusions", Json::array()},
  };
  change([&](Json& a) {
    a["records"].push_back(record);
    return true;
  });
  return record;
}

std::vector<Json> ResearchArchive::records(std::string_view query, std::string_view project_id) {
  std::string q = utils::to_lower(utils::strip(query));
  Json a = archive();
  std::vector<Json> out;
  // save_visual_note appends, so walking backwards gives the newest first.
  for (auto it = a["records"].rbegin(); it != a["records"].rend(); ++it) {
    if (!it->is_object()) continue;
    // An empty project id means no filter, so it cannot be used to ask for records without a
    // project.
    if (!project_id.empty() && archive_text_of(*it, "project_id") != project_id) continue;
    if (!q.empty() && search_text(*it).find(q) == std::string::npos) continue;
    out.push_back(*it);
  }
  return out;
}

bool ResearchArchive::assign_project(std::string_view record_id, std::string_view project_id) {
  bool found = false;
  change([&](Json& a) {
    for (auto& r : a["records"]) {
      if (r.is_object() && archive_text_of(r, "id") == record_id) {
        r["project_id"] = std::string(project_id);
        found = true;
        // Stops at the first record with the id and has change store it. If the loop ends without
        // a match, the false below leaves the archive alone.
        return true;
      }
    }
    return false;
  });
  return found;
}

std::pair<std::string, std::string> ResearchArchive::export_records(std::string_view format, std::string_view query,
                                                                    std::string_view project_id) {
  auto list = records(query, project_id);
  // Compared exactly, so "JSON" in capitals gives CSV.
  if (format == "json") {
    Json doc = {{"exported_at", archive_time_text()}, {"records", list}};
    return {utils::dump_json(doc, 2), "application/json"};
  }
  // The column order here must match the order of fields in the loop below. Rows end in CRLF.
  std::string csv = "record_id,project_id,title,author,url,accessed_at,evidence_count,ai_notice\r\n";
  for (const auto& r : list) {
    // Rows with a missing source or materials are still exported, with empty cells in those
    // columns.
    Json source = r.value("source", Json::object());
    Json materials = r.value("materials", Json::object());
    // Evidence that is missing or not an array counts as 0.
    std::size_t evidence = r.contains("evidence") && r["evidence"].is_array() ? r["evidence"].size() : 0;
    std::vector<std::string> fields = {archive_text_of(r, "id"),           archive_text_of(r, "project_id"),     archive_text_of(source, "title"),
                                       archive_text_of(source, "author"),  archive_text_of(source, "url"),       archive_text_of(source, "accessed_at"),
                                       std::to_string(evidence),   archive_text_of(materials, "notice")};
    for (std::size_t i = 0; i < fields.size(); ++i) csv += (i ? "," : "") + csv_field(fields[i]);
    csv += "\r\n";
  }
  return {csv, "text/csv; charset=utf-8"};
}

}  // namespace mirawen::services
