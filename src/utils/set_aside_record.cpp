/*
 * Keeps a JSON list of files that were set aside. The recorder's callback appends a note for each
 * such file, set_aside_notes reads the list for display, and forget_set_aside_notes removes chosen
 * entries. Each opens the record anew through open_record, and changes happen inside the
 * document's update callback. Adding and reading both skip notes whose copy no longer exists.
 */
#include "utils/set_aside_record.hpp"

#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace mirawen::utils {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<SharedDocument> open_record(const fs::path& record) {
  return SharedDocument::open(record, SharedDocument::OnDamage::kStartAfresh);
}

const Json& notes_in(const Json& doc) { return member(doc, "files"); }

bool copy_is_there(const Json& note) {
  const std::string copy = string_member(note, "copy");
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be checked counts as gone.
  return !copy.empty() && fs::exists(copy, ec);
}

void note_set_aside(const fs::path& record, const SetAsideFile& set_aside) {
  // A std::exception is logged here instead of reaching the code that set the file aside; it then
  // also falls through to the general warning, as a false result does.
  try {
    const bool kept = open_record(record)->update([&](Json& doc) {
      Json notes = Json::array();
      if (notes_in(doc).is_array()) {
        for (const Json& note : notes_in(doc)) {
          if (copy_is_there(note)) notes.push_back(note);
        }
      }
      notes.push_back({{"file", set_aside.file.string()},
                       {"copy", set_aside.copy.string()},
                       {"reason", set_aside.reason},
                       {"at", now_iso(IsoPrecision::kSeconds)}});
      // Indexing a JSON array or text by key would throw, so any other kind of document is
      // replaced by an object first.
      if (!doc.is_object()) doc = Json::object();
      doc["files"] = std::move(notes);
      return true;
    });
    if (kept) return;
  } catch (const std::exception& e) {
    log("另存记录出错: " + utils::failure_words(e), "WARN");
  }
  log("另存记录 " + record.string() + " 未能写入，面板不会列出 " + set_aside.copy.string(), "WARN");
}

}  // namespace

SetAsideRecorder::SetAsideRecorder(const fs::path& record)
    : watch_([record](const SetAsideFile& set_aside) { note_set_aside(record, set_aside); }) {}

Json set_aside_notes(const fs::path& record) {
  Json notes = Json::array();
  open_record(record)->view([&](const Json& doc) {
    if (!notes_in(doc).is_array()) return;
    for (const Json& note : notes_in(doc)) {
      if (!copy_is_there(note)) continue;
      notes.push_back({{"file", string_member(note, "file")},
                       {"copy", string_member(note, "copy")},
                       {"reason", string_member(note, "reason")},
                       {"at", string_member(note, "at")}});
    }
  });
  return notes;
}

bool forget_set_aside_notes(const fs::path& record, const std::set<std::string>& copies) {
  return open_record(record)->update([&](Json& doc) {
    if (!notes_in(doc).is_array()) return false;
    Json left = Json::array();
    for (const Json& note : notes_in(doc)) {
      if (!copies.contains(string_member(note, "copy"))) left.push_back(note);
    }
    // Equal sizes mean no note named a given copy, so the document is left alone; with three notes
    // and one named, two remain and are stored.
    if (left.size() == notes_in(doc).size()) return false;
    doc["files"] = std::move(left);
    return true;
  });
}

}  // namespace mirawen::utils
