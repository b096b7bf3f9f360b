/*
 * Files notes into category folders and keeps a metadata document in step with them. The
 * document's "file_index" maps a category path to the rows of its notes; the "categories" tree is
 * derived from it, and a further member remembers video notes the user deleted. Changes go through
 * commit, which edits the shared document in one update and then refreshes metadata_, the object's
 * own snapshot. Categories come from a topic hint or an AI answer that is repaired, checked and
 * cleaned before it becomes a path. Operations that touch both files and rows undo or report a
 * half-finished step, so the order of their steps matters.
 */
#include "knowledge/kb_classifier.hpp"

#include "brain/decision.hpp"
#include "core/globals.hpp"
#include "corvane_bot/kb_search.hpp"
#include "core/user_data.hpp"
#include "knowledge/custom_knowledge.hpp"
#include "knowledge/kb_files.hpp"
#include "persona/store_common.hpp"
#include "services/_services_ai.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/write_guard.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::knowledge {
namespace {

constexpr const char* kGreenText = "\033[32m";
constexpr const char* kYellowText = "\033[33m";
constexpr const char* kCyanText = "\033[36m";
constexpr const char* kResetText = "\033[0m";

// The members asked of the model. The reader salvages by these names, and repair_choice_text uses
// them to recognise an answer that lacks its braces.
const std::vector<std::string> kChoiceKeys = {"selected_category", "reason", "is_new", "confidence"};

// Shaped like a real answer, so callers need no separate error path: the default category with
// confidence 0 files the note there or counts as a skipped reclassification.
Json failure_choice() {
  return {{"selected_category", std::string(kUncategorised)}, {"reason", "分类分析失败"}, {"is_new", false},
          {"confidence", 0}};
}

Json empty_document() {
  return {{"categories", Json::object()}, {"file_index", Json::object()}, {"last_updated", utils::now_iso()}};
}

// A document with the three members in their shapes (an unreadable file reads as the empty one).
void normalise(Json& doc) {
  if (!doc.is_object()) doc = empty_document();
  if (!doc.contains("categories") || !doc["categories"].is_object()) doc["categories"] = Json::object();
  if (!doc.contains("file_index") || !doc["file_index"].is_object()) doc["file_index"] = Json::object();
  if (!doc.contains("last_updated")) doc["last_updated"] = utils::now_iso();
}

// Builds the nested tree from the flat keys: "a/b" and "a/c" become {"a": {"b": {}, "c": {}}}.
// Every parent level appears, even one that has no rows of its own.
Json categories_from(const Json& file_index) {
  Json tree = Json::object();
  for (const auto& [key, _] : file_index.items()) {
    Json* node = &tree;
    for (const auto& level : utils::split(key, "/")) {
      if (!node->contains(level)) (*node)[level] = Json::object();
      node = &(*node)[level];
    }
  }
  return tree;
}

Json entry(const std::string& bvid, const std::string& title) {
  return {{"bvid", bvid}, {"title", title}, {"added", utils::now_iso()}};
}

// Takes a fraction, not a percentage: 0.875 gives "87.50%".
std::string percent(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%%", v * 100.0);
  return buf;
}

// A value of another type is kept as its JSON text, so a model that answers 12 yields "12" rather
// than an exception.
std::string classifier_text_member(const Json& m, const char* key, std::string_view fallback) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::string(fallback);
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Only a real JSON true counts; the text "true" or the number 1 reads as false.
bool bool_member(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

// The first "*.md" file of `folder` whose name contains `bvid`, in directory listing order.
std::optional<fs::path> note_file_in(const fs::path& folder, const std::string& bvid) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The id may stand anywhere in the name, so a note with the review's prefix before its
    // brackets is found as well.
    if (name.find(bvid) != std::string::npos && name.ends_with(".md") && it->is_regular_file()) return it->path();
  }
  return std::nullopt;
}

// Takes the entries of `id` out of `list`; what was taken, each as {"at": its place, "row": it}.
Json take_rows(Json& list, const std::string& id) {
  Json taken = Json::array();
  if (!list.is_array()) return taken;
  Json kept = Json::array();
  // The place is counted in the list before anything is taken: removing A from [A, B, A] records
  // places 0 and 2.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (persona::member_text(list[i], "bvid") == id) {
      taken.push_back({{"at", i}, {"row", list[i]}});
    } else {
      kept.push_back(list[i]);
    }
  }
  list = std::move(kept);
  return taken;
}

// Puts rows that take_rows took back at their places (or at the end of a list that shrank).
void put_rows(Json& list, const Json& taken) {
  if (!list.is_array()) list = Json::array();
  // The rows must go back in ascending order, as they were taken. With [B] left over, inserting at
  // 0 gives [A, B] and then at 2 gives [A, B, A]; the reverse order would misplace them.
  for (const Json& t : taken) {
    const std::size_t at = t.value("at", std::size_t{0});
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(at, list.size())), t.at("row"));
  }
}

// The id in a note's name: what stands in its first square brackets at the start ("" for none).
std::string note_id_of(const fs::path& note) {
  const std::string name = note.filename().string();
  if (!name.starts_with("[")) return "";
  const std::size_t close = name.find(']');
  // For "[abc] x.md" the bracket closes at 4, so three characters from position 1 are the id. A
  // name whose bracket never closes has none.
  return close == std::string::npos ? "" : name.substr(1, close - 1);
}

// The closing bracket belongs to the comparison, so the id "abc" does not match a note of "abcd".
// An empty id matches nothing, where "[]" would otherwise be taken for a prefix.
bool is_note_of(const std::string& name, const std::string& id) {
  return !id.empty() && name.starts_with("[" + id + "]") && name.ends_with(".md");
}

// The video id in a note's file name: "[<BV id>]..." or "[待审查] [<BV id>]..."; "" otherwise.
std::string video_id_of_note(const fs::path& note) {
  std::string name = note.filename().string();
  if (!name.ends_with(".md")) return "";
  // The review's prefix keeps the id right behind it.
  if (constexpr std::string_view kSetApart = "[待审查] "; name.starts_with(kSetApart)) name.erase(0, kSetApart.size());
  const std::string id = note_id_of(name);
  // Square brackets alone do not make a video note; a name with some other tag in front gives "".
  return is_video_note_id(id) ? id : "";
}

// The id of a note's rows: its video's for a video note, set apart by the review or not, else what
// its name's first square brackets hold.
std::string row_id_of(const fs::path& note) {
  const std::string bvid = video_id_of_note(note);
  return bvid.empty() ? note_id_of(note) : bvid;
}

// The one hook shared by its setter and delete_note. As a function-local static it exists from the
// first call, whatever the order of initialisation; it starts out empty.
std::function<void()>& between_delete_steps() {
  static std::function<void()> hook;
  return hook;
}

// The record of the user's deletion of `bvid`'s note; null when there is none.
const Json* deletion_of(const Json& doc, const std::string& bvid) {
  if (!doc.is_object()) return nullptr;
  auto deleted = doc.find(kDeletedNotes);
  if (deleted == doc.end() || !deleted->is_object()) return nullptr;
  auto record = deleted->find(bvid);
  return record == deleted->end() ? nullptr : &*record;
}

// Model text made decodable: brace-less "key: value" lists, bare keys, single-quoted values and
// capitalised booleans.
std::string repair_choice_text(std::string text) {
  // Braces are added only if one of the expected keys is followed by a colon, so plain prose stays
  // as it is. "is_new: True, confidence: 0.8," loses its last comma and is wrapped.
  if (text.find('{') == std::string::npos) {
    bool has_key = false;
    for (const auto& k : kChoiceKeys) {
      auto at = text.find(k);
      if (at == std::string::npos) continue;
      auto rest = utils::lstrip(std::string_view(text).substr(at + k.size()));
      if (rest.starts_with(":")) has_key = true;
    }
    if (has_key) text = "{" + std::string(utils::strip(utils::strip(text), ",")) + "}";
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '{' || c == ',') {
      out += c;
      std::size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n')) ++j;
      std::size_t k = j;
      while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) ++k;
      std::size_t m = k;
      while (m < text.size() && text[m] == ' ') ++m;
      // A word right behind "{" or "," counts as a bare key only when a colon follows. For
      // {is_new: true} the word is written in quotes and the scan resumes at the colon. A key
      // already in quotes starts with no word character and is copied unchanged.
      if (k > j && m < text.size() && text[m] == ':') {
        out += "\"" + text.substr(j, k - j) + "\"";
        i = k;
      } else {
        i = i + 1;
      }
      continue;
    }
    if (c == ':') {
      out += c;
      std::size_t j = i + 1;
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && text[j] == '\'') {
        // A single-quoted value ends at the next single quote; there is no escape. Without a
        // closing quote the text is copied as it stands.
        auto close = text.find('\'', j + 1);
        if (close != std::string::npos) {
          out += " \"" + text.substr(j + 1, close - j - 1) + "\"";
          i = close + 1;
          continue;
        }
      }
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  out = utils::replace_all(out, "True", "true");
  return utils::replace_all(out, "False", "false");
}

// The model's category choice. A brace-less answer's bare values ("美食") become texts so the JSON
// reader takes them. Repaired when members had to be salvaged one by one; the members the answer's
// end cut off are left out, so a half-written path is never filed. Unusable when no map can be read
// or its confidence is not a number within 0-1.
brain::ModelAnswer<Json> read_category_choice(const std::string& reply) {
  brain::MappingReading reading = brain::read_ai_mapping(reply, kChoiceKeys);
  if (!reading.map.is_object() || reading.map.empty()) {
    // The repair is a second attempt only, so an answer that can be read as it came is not
    // rewritten.
    reading = brain::read_ai_mapping(repair_choice_text(reply), kChoiceKeys);
  }
  if (!reading.map.is_object() || reading.map.empty()) {
    return {brain::AnswerState::kUnusable, nullptr, "AI返回内容不含可用JSON对象"};
  }
  // Without its path the answer chooses nothing; its other members must not file under the default.
  if (std::find(reading.cut.begin(), reading.cut.end(), "selected_category") != reading.cut.end()) {
    return {brain::AnswerState::kUnusable, nullptr, brain::salvage_note(reading)};
  }
  double confidence = 0;
  // A missing confidence passes here as 0 and is left to the callers' threshold; a value that is
  // no number makes the whole answer unusable.
  try {
    confidence = confidence_of(reading.map);
  } catch (const std::invalid_argument&) {
    return {brain::AnswerState::kUnusable, nullptr, "置信度不是数字: " + reading.map["confidence"].dump()};
  }
  // std::stod accepts "nan" and "inf". NaN would slip through both comparisons, hence the separate
  // test for a finite number.
  if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) {
    return {brain::AnswerState::kUnusable, nullptr, "置信度不在 0-1 之内: " + reading.map["confidence"].dump()};
  }
  if (reading.whole) return {brain::AnswerState::kUsable, std::move(reading.map), {}};
  return {brain::AnswerState::kRepaired, std::move(reading.map), brain::salvage_note(reading)};
}

}  // namespace

// ---- paths ------------------------------------------------------------------------------------

bool cleans_to_nothing(std::string_view name) {
  for (char32_t c : utils::to_u32(utils::fix_utf8(name))) {
    if (std::u32string_view(U"\\/*?:\"<>|").find(c) != std::u32string_view::npos) continue;
    if (c < 0x20 || c == 0x7F || utils::is_space(c)) continue;
    return false;
  }
  return true;
}

// Turns any text into folder names: empty levels vanish, so "a//b" gives a and b, and everything
// beyond max_depth is dropped. Cleaning here is what makes a model's answer or a stored key usable
// as a path.
std::vector<std::string> clean_category_levels(std::string_view path) {
  std::vector<std::string> levels;
  for (const auto& raw : utils::split(path, "/")) {
    std::string level(utils::strip(raw));
    if (level.empty()) continue;
    if (levels.size() == static_cast<std::size_t>(KnowledgeBaseClassifier::max_depth)) break;
    levels.push_back(cleans_to_nothing(level) ? "分类_" + std::to_string(levels.size() + 1)
                                              : utils::sanitize_filename(level, true));
  }
  return levels;
}

// A path without a usable level, such as "" or "//", means the default category, so the result is
// never empty.
std::string clean_category_path(std::string_view path) {
  auto levels = clean_category_levels(path);
  return levels.empty() ? std::string(kUncategorised) : utils::join(levels, "/");
}

// Missing and null count as 0, and a number written as text is accepted. A value of any other kind
// throws std::invalid_argument.
double confidence_of(const Json& answer) {
  auto it = answer.find("confidence");
  if (it == answer.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    std::string t(utils::strip(it->get<std::string>()));
    std::size_t used = 0;
    try {
      double v = std::stod(t, &used);
      // The whole text must be the number: "0.8" passes, while in "80%" only two of three
      // characters are used and it is refused.
      if (used == t.size()) return v;
    } catch (const std::exception&) {
    }
  }
  throw std::invalid_argument("confidence is not a number: " + it->dump());
}

// Drops rows whose note is no longer in the folder their key names, and keys left without rows.
// Returns the dropped rows and keys: a key with three rows of which one has its file adds (2, 0),
// a key with two rows and no file adds (2, 1). An empty list adds (0, 1).
std::pair<int, int> prune_file_index(Json& file_index, const fs::path& kb_root) {
  int entries_dropped = 0, keys_dropped = 0;
  Json kept = Json::object();
  for (auto& [key, list] : file_index.items()) {
    if (!list.is_array() || list.empty()) {
      ++keys_dropped;
      continue;
    }
    std::string clean = clean_category_path(key);
    fs::path folder = kb_root / clean;
    // A key has to be in cleaned form already. One like "a//b" cleans to something else, so its
    // folder is not listed and its rows go.
    bool safe = clean == key && utils::is_safe_path(clean, kb_root);
    // The folder is listed once and all rows are compared with that list, instead of reading the
    // directory again for each row.
    std::vector<std::string> names;
    std::error_code ec;
    if (safe && fs::is_directory(folder, ec)) {
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) names.push_back(it->path().filename().string());
      }
    }
    Json survivors = Json::array();
    for (const auto& e : list) {
      std::string prefix = "[" + persona::member_text(e, "bvid") + "]";
      bool present = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return n.starts_with(prefix) && n.ends_with(".md"); });
      if (present) {
        survivors.push_back(e);
      } else {
        ++entries_dropped;
      }
    }
    if (survivors.empty()) {
      ++keys_dropped;
    } else {
      kept[key] = std::move(survivors);
    }
  }
  // The index is replaced only if something was dropped, so a result of (0, 0) means it was not
  // touched.
  if (entries_dropped || keys_dropped) file_index = std::move(kept);
  return {entries_dropped, keys_dropped};
}

// ---- notes the user deleted ---------------------------------------------------------------------

std::optional<NoteDeletion> deletion_of_note(const fs::path& kb_root, const fs::path& note) {
  // Decides whether deleting this file amounts to deleting the video's note. It does not when the
  // name carries no video id, or when another note of the same video remains in the walked
  // folders.
  const std::string bvid = video_id_of_note(note);
  if (bvid.empty()) return std::nullopt;
  std::error_code ec;
  // Both sides are resolved before they are compared, so a relative or linked spelling of the same
  // file is not mistaken for a second copy.
  const fs::path root = fs::weakly_canonical(kb_root, ec);
  const fs::path self = fs::weakly_canonical(note, ec);
  bool another = false;
  walk_files(kb_root, DotFolders::kSkip, [&](const fs::path& file) {
    if (another || video_id_of_note(file) != bvid) return;
    std::error_code file_ec;
    another = fs::weakly_canonical(file, file_ec) != self;
  });
  if (another) return std::nullopt;
  return NoteDeletion{bvid, self.lexically_relative(root).generic_string()};
}

// Returns the record it replaces, or null when there was none. Keep that value: put_deletion_back
// needs it to undo this step.
Json remember_deleted_note(Json& doc, const NoteDeletion& deletion) {
  const Json* record = deletion_of(doc, deletion.bvid);
  // Copied now, because the assignment below overwrites what the pointer leads to.
  Json before = record ? *record : Json();
  Json& deleted = doc[kDeletedNotes];
  if (!deleted.is_object()) deleted = Json::object();
  deleted[deletion.bvid] = {{"path", deletion.path}, {"deleted", utils::now_iso()}};
  return before;
}

// The inverse of both remember_deleted_note and forget_deleted_note. Null stands for "there was no
// record", so the present one is removed instead of being replaced by null.
void put_deletion_back(Json& doc, const std::string& bvid, const Json& before) {
  if (before.is_null()) {
    (void)forget_deleted_note(doc, bvid);
    return;
  }
  Json& deleted = doc[kDeletedNotes];
  if (!deleted.is_object()) deleted = Json::object();
  deleted[bvid] = before;
}

// Returns the removed record for a later undo, or null if the video had none. The copy is made
// before the erase that ends the pointer's target.
Json forget_deleted_note(Json& doc, const std::string& bvid) {
  const Json* record = deletion_of(doc, bvid);
  if (!record) return Json();
  Json before = *record;
  doc[kDeletedNotes].erase(bvid);
  return before;
}

bool note_deleted_by_user(const Json& doc, const std::string& bvid) { return deletion_of(doc, bvid) != nullptr; }

// ---- the classifier ---------------------------------------------------------------------------

KnowledgeBaseClassifier::KnowledgeBaseClassifier()
    : KnowledgeBaseClassifier(core::FROZEN_KNOWLEDGE_BASE_DIR(), core::USER_DATA_DIR() / "knowledge_metadata.json") {}

// The snapshot is loaded at once, so the methods that read metadata_ directly can rely on its
// members being present.
KnowledgeBaseClassifier::KnowledgeBaseClassifier(fs::path kb_root, fs::path metadata_file)
    : kb_root_(std::move(kb_root)),
      doc_(utils::SharedDocument::open(metadata_file)),
      metadata_(std::make_unique<Json>()) {
  reload();
}

// Defined here because destroying a unique_ptr needs the complete type it points to.
KnowledgeBaseClassifier::~KnowledgeBaseClassifier() = default;

// Replaces the whole snapshot. References into metadata_ taken earlier are invalid afterwards, and
// since commit ends with a reload, the same holds across any commit.
void KnowledgeBaseClassifier::reload() {
  *metadata_ = doc_->read();
  normalise(*metadata_);
  _sync_categories_from_file_index();
}

// The one way to change the metadata. The callback gets the shared document in its normal shape
// and edits it; returning false abandons the change. The result is true only when the change was
// made and stored. Exceptions derived from std::exception are logged and turned into false, so a
// callback whose error must reach the caller has to carry it out itself, as file_note does.
bool KnowledgeBaseClassifier::commit(const std::function<bool(Json& doc)>& change) {
  bool ok = false;
  try {
    ok = doc_->update([&](Json& doc) {
      normalise(doc);
      if (!change(doc)) return false;
      // The tree is rebuilt after every change, so callbacks edit "file_index" only; anything they
      // put into "categories" would be overwritten.
      doc["categories"] = categories_from(doc["file_index"]);
      doc["last_updated"] = utils::now_iso();
      return true;
    });
  } catch (const std::exception& e) {
    utils::log(std::string("保存元数据失败: ") + utils::failure_words(e), "ERROR");
    return false;
  }
  if (!ok) utils::log("保存元数据失败: " + doc_->path().string(), "ERROR");
  // Runs after a refused change too, so the snapshot also picks up what other writers stored
  // meanwhile.
  reload();
  return ok;
}

// Touches the snapshot only; the shared document gets its tree in commit.
void KnowledgeBaseClassifier::_sync_categories_from_file_index() {
  (*metadata_)["categories"] = categories_from((*metadata_)["file_index"]);
}

// A change without content of its own: commit still brings the shape, the tree and the date up to
// date and stores them.
bool KnowledgeBaseClassifier::_save_metadata() {
  return commit([](Json&) { return true; });
}

// Moves or adds a note's row. Leaving the old key and entering the new one happen in one update,
// so no reader finds the note under both or under neither. An old key may be left with an empty
// list, which pruning removes later.
bool KnowledgeBaseClassifier::record_entry(const std::string& path, const std::string& bvid, const std::string& title,
                                           const std::optional<std::string>& old_path) {
  return commit([&](Json& doc) {
    Json& index = doc["file_index"];
    if (old_path && index.contains(*old_path) && index[*old_path].is_array()) (void)take_rows(index[*old_path], bvid);
    if (!index.contains(path) || !index[path].is_array()) index[path] = Json::array();
    (void)take_rows(index[path], bvid);  // one note, one entry
    index[path].push_back(entry(bvid, title));
    return true;
  });
}

std::optional<fs::path> KnowledgeBaseClassifier::find_note(const std::string& bvid) const {
  std::optional<fs::path> found;
  walk_files(kb_root_, DotFolders::kSkip, [&](const fs::path& file) {
    // The walk cannot be stopped from here, so once a note is found the remaining files are passed
    // over; the first in walk order wins.
    if (!found && is_note_of(file.filename().string(), bvid)) found = file;
  });
  return found;
}

// The inverse of folder creation: a note in <root>/a/b gives "a/b". A note directly in the root
// has no category folder and is reported under the default one.
std::string KnowledgeBaseClassifier::note_category_path(const fs::path& note) const {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(kb_root_, ec);
  const fs::path folder = fs::weakly_canonical(note, ec).parent_path();
  const fs::path rel = folder.lexically_relative(root);
  if (rel.empty() || rel == ".") return std::string(kUncategorised);
  return rel.generic_string();
}

// Runs the caller's write and the entry of its row inside one commit, so a deletion by the user
// cannot fall between the check and the write. An agent's filing is refused for a deleted note
// before anything is written; filing for the user clears that memory instead. If the file was
// written but the metadata could not be stored, the state is kUnrecorded.
FiledNote KnowledgeBaseClassifier::file_note(const std::string& path, const std::string& bvid, const std::string& title,
                                             Filing by, const std::function<void()>& write) {
  FiledNote filed;
  bool refused = false;
  std::exception_ptr unwritten;
  const bool recorded = commit([&](Json& doc) {
    if (by == Filing::kByAgent && note_deleted_by_user(doc, bvid)) {
      refused = true;
      return false;
    }
    try {
      write();
    } catch (...) {
      // Carried out by hand, because commit would turn the exception into a mere false and the
      // caller would not learn why the write failed.
      unwritten = std::current_exception();
      return false;
    }
    Json& list = doc["file_index"][path];
    if (!list.is_array()) list = Json::array();
    // Holds what is needed to reverse the filing: the rows it replaces with their places and, for
    // a user's filing, the deletion record it clears.
    Json undo = {{"rows", take_rows(list, bvid)}, {"deleted", nullptr}};
    list.push_back(entry(bvid, title));
    if (by == Filing::kForUser) undo["deleted"] = forget_deleted_note(doc, bvid);
    filed.undo = std::make_shared<const Json>(std::move(undo));
    return true;
  });
  if (unwritten) std::rethrow_exception(unwritten);
  filed.state = refused ? FiledNote::State::kDeletedByUser
                        : recorded ? FiledNote::State::kFiled : FiledNote::State::kUnrecorded;
  return filed;
}

// Reverses file_note. The caller's put_back restores the file and is told whether the user has
// deleted the note since the filing; in that case the rows are left alone and the result is false.
bool KnowledgeBaseClassifier::unfile_note(const std::string& path, const std::string& bvid, const FiledNote& filed,
                                          const std::function<void(bool deleted_since)>& put_back) {
  // Set before put_back is called, so a put_back that throws is not run a second time below.
  bool ran = false;
  const bool written = commit([&](Json& doc) {
    ran = true;
    // The filing refused or forgot any earlier deletion: one remembered now came after it.
    if (note_deleted_by_user(doc, bvid)) {
      put_back(true);
      return false;
    }
    put_back(false);
    Json& index = doc["file_index"];
    Json& list = index[path];
    (void)take_rows(list, bvid);
    // The new row was taken out just above, so the old rows return to a list without it. With no
    // undo record there is nothing to restore, and a key left empty is removed.
    const Json undo = filed.undo ? *filed.undo : Json::object();
    put_rows(list, undo.value("rows", Json::array()));
    if (list.empty()) index.erase(path);
    if (const Json forgotten = undo.value("deleted", Json()); !forgotten.is_null()) {
      put_deletion_back(doc, bvid, forgotten);
    }
    return true;
  });
  // If the update failed before reaching the callback, the file must still be restored even though
  // the metadata could not be.
  if (!ran) put_back(false);
  return written && ran;
}

// Asks the shared document rather than the snapshot, so a deletion stored by another writer counts
// at once.
bool KnowledgeBaseClassifier::deleted_by_user(const std::string& bvid) const {
  bool deleted = false;
  doc_->view([&](const Json& doc) { deleted = note_deleted_by_user(doc, bvid); });
  return deleted;
}

// Uses commit for its exclusion only: the callback returns false in every case, so nothing is
// stored and the result comes from ran. If the change throws a std::exception, ran stays false.
bool KnowledgeBaseClassifier::unless_deleted_by_user(const std::string& bvid, const std::function<void()>& change) {
  bool ran = false;
  (void)commit([&](Json& doc) {
    if (note_deleted_by_user(doc, bvid)) return false;
    change();
    ran = true;
    return false;
  });
  return ran;
}

// Deletes in stages that can be reversed: the file is renamed aside, its rows are taken and the
// deletion is remembered in one commit, then the search entry is removed, and only at the end does
// the renamed file go. A failure before that end puts back what was changed so far.
utils::Outcome KnowledgeBaseClassifier::delete_note(const fs::path& note) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(kb_root_, ec);
  const fs::path file = fs::weakly_canonical(note, ec);
  // Both paths are resolved first, so a link or ".." leading out of the knowledge base is judged
  // by its real target.
  if (ec || file == root || !utils::is_safe_path(file, root)) return utils::Outcome::failed("知识笔记不在知识库内");
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return utils::Outcome::failed("知识笔记不存在");

  // Category and id are read from the path, so they have to be settled before the file gets its
  // temporary name.
  const std::string key = note_category_path(file);
  const std::string id = row_id_of(file);
  // Another note with the same id in this folder shares the row, which therefore has to stay.
  bool another = false;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != file && it->path().extension() == ".md" && row_id_of(it->path()) == id) another = true;
  }
  const std::optional<NoteDeletion> deletion = deletion_of_note(kb_root_, file);
  Json taken = Json::array();
  // Has three states: no value means the memory was not touched, null means there was no earlier
  // record, and anything else is the record to restore.
  std::optional<Json> remembered_before;
  // The note is set aside in the same locked step that takes its rows, so that a filing of its
  // video, which holds the same lock, comes wholly before (and is deleted with it) or wholly after
  // (and stays, with its row): never a new note renamed away from its fresh row.
  const fs::path aside = utils::temporary_file_for(file);
  std::error_code moved;
  bool set_aside = false;
  const bool committed = commit([&](Json& doc) {
    fs::rename(file, aside, moved);
    // A file that is already gone is no obstacle, since its rows still have to be taken. Any other
    // rename error stops before the document is changed.
    if (moved && moved != std::errc::no_such_file_or_directory) return false;
    set_aside = !moved;
    Json& index = doc["file_index"];
    // An empty id would match rows that have no id of their own, so such a note takes none.
    if (!id.empty() && !another && index.contains(key)) {
      taken = take_rows(index[key], id);
      if (index[key].empty()) index.erase(key);
    }
    if (deletion) remembered_before = remember_deleted_note(doc, *deletion);
    return !taken.empty() || remembered_before.has_value();
  });
  // Gone already: a filing of this video took its note away meanwhile.
  const bool vanished = moved == std::errc::no_such_file_or_directory;
  // Does nothing if the note was never renamed, so each failure path may call it without checking.
  auto put_note_back = [&] {
    if (!set_aside) return;
    std::error_code back;
    fs::rename(aside, file, back);
    if (back) utils::log("知识笔记未能放回 " + file.string() + ": " + utils::failure_words(back), "ERROR");
  };
  // The callback gave up before editing, so there is nothing to put back here.
  if (moved && !vanished) return utils::Outcome::failed("删除知识笔记失败: " + utils::failure_words(moved));
  if (!committed) {
    put_note_back();
    return utils::Outcome::failed("知识库元数据写入失败，笔记未删除");
  }
  // Needs a commit of its own because the first one is already stored. Rows of the same id that
  // arrived in between are taken out first, so the note does not end up with two.
  auto put_metadata_back = [&] {
    if (taken.empty() && !remembered_before) return;
    if (!commit([&](Json& doc) {
          if (!taken.empty()) {
            Json& list = doc["file_index"][key];
            (void)take_rows(list, id);
            put_rows(list, taken);
          }
          if (remembered_before) put_deletion_back(doc, deletion->bvid, *remembered_before);
          return true;
        })) {
      utils::log("知识库元数据未能恢复，" + file.filename().string() + " 的记录已缺失", "ERROR");
    }
  };

  if (const auto& hook = between_delete_steps()) hook();
  try {
    (void)corvane_bot::shared_kb_search()->remove_entry(note.string());  // a note without an entry is fine
  } catch (const std::exception& e) {
    // A note that went meanwhile cannot be put back: the metadata stays as its deletion left it.
    if (vanished) return utils::Outcome::failed("向量索引更新失败: " + utils::failure_words(e));
    // The file comes back before its rows, so the metadata does not name a note that is not there
    // yet.
    put_note_back();
    put_metadata_back();
    return utils::Outcome::failed("向量索引更新失败，笔记未删除: " + utils::failure_words(e));
  }
  // The renamed file is the only way back, which is why it is removed after the last step that can
  // fail and be undone.
  if (!vanished) fs::remove(aside, ec);
  return utils::Outcome::done();
}

namespace detail {
// Lets a test run code between the stored metadata change and the removal of the search entry; an
// empty function switches it off.
void set_between_delete_steps_for_tests(std::function<void()> hook) { between_delete_steps() = std::move(hook); }
}  // namespace detail

// Lists the tree depth first with each parent ahead of its children, such as "a", "a/b". Levels
// that merely contain others are included.
std::vector<std::string> KnowledgeBaseClassifier::_get_all_categories() const {
  std::vector<std::string> out;
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& node, const std::string& prefix) {
    if (!node.is_object()) return;
    for (const auto& [name, sub] : node.items()) {
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      out.push_back(path);
      walk(sub, path);
    }
  };
  walk((*metadata_)["categories"], "");
  return out;
}

// Creates nothing on disk or in the document: it cleans the path, logs the levels the snapshot
// does not know and returns the path. The folder and the key come later, from get_or_create_folder
// and the recording. The result is "" when no level is left, which classify_content catches.
std::string KnowledgeBaseClassifier::_create_category_structure(const std::string& category_path) {
  auto levels = clean_category_levels(category_path);
  const Json* node = &(*metadata_)["categories"];
  for (const auto& level : levels) {
    if (node && node->is_object() && node->contains(level)) {
      node = &(*node)[level];
    } else {
      utils::log("创建新分类: " + level, "KB");
      // Below an unknown level everything is new, so the search in the tree ends here while the
      // logging goes on.
      node = nullptr;
    }
  }
  return utils::join(levels, "/");
}

// Creates the folders level by level and returns the deepest one. Each level is checked before it
// is created, so a path leading out of the root throws before that folder exists. The default
// category keeps its name uncleaned.
fs::path KnowledgeBaseClassifier::get_or_create_folder(const std::string& category_path) {
  fs::create_directories(kb_root_);
  std::vector<std::string> levels = category_path == kUncategorised ? std::vector<std::string>{std::string(kUncategorised)}
                                                                    : clean_category_levels(category_path);
  fs::path folder = kb_root_;
  for (const auto& level : levels) {
    folder /= level;
    if (!utils::is_safe_path(folder.lexically_relative(kb_root_), kb_root_)) {
      throw std::runtime_error("分类路径不在知识库内: " + category_path);
    }
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      if (category_path != kUncategorised) utils::log("创建分类文件夹: " + folder.string(), "KB");
    }
  }
  return folder;
}

// Asks the model for a path and returns its checked answer. Errors derived from std::exception end
// here as failure_choice, so callers always get a map. The arguments are values because the
// coroutine uses them across its suspension.
awaitable<Json> KnowledgeBaseClassifier::_find_best_category(std::string content_title, std::string subtitle_text,
                                                             std::vector<std::string> existing_categories) {
  try {
    std::set<std::string> tops;
    for (const auto& c : existing_categories) {
      // The model sees top-level names only, each once: "a/b" and "a/c" both give "a". A path
      // without a slash is taken whole.
      std::string top(utils::strip(c.substr(0, c.find('/'))));
      if (!top.empty()) tops.insert(top);
    }
    std::string top_lines;
    for (const auto& t : tops) top_lines += "- " + t + "\n";
    std::string user =
        "视频标题: " + content_title + "\n内容摘要: " + utils::cp_cut(subtitle_text, 1000) +
        "... (总长度: " + std::to_string(utils::cp_len(subtitle_text)) + ")\n\n现有顶层分类:\n" + top_lines +
        "\n请为这个内容选择一个分类路径（1~3层，用/分隔，例如 \"美食\"、\"科技/AI工具\"、\"游戏/独立开发/Godot\"）：\n"
        "1. 内容属于某个现有顶层分类时，放在它下面；\n"
        "2. 没有合适的顶层分类时，大胆创建新的顶层分类；\n"
        "3. 不必强行凑满3层；\n"
        "4. 每层名称简短（2-6个汉字或英文词为佳）；\n"
        "5. 避免\"其他\"、\"杂项\"、\"综合\"这类无意义的名称。\n\n"
        "只返回JSON: {\"selected_category\": \"分类路径\", \"reason\": \"理由\", \"is_new\": true/false, "
        "\"confidence\": 0-1}";
    Json messages = Json::array(
        {{{"role", "system"},
          {"content", "你是一个知识库分类专家。遇到与现有分类无关的内容时，应大胆创建新分类，而不是把它硬塞进现有分类。"}},
         {{"role", "user"}, {"content", user}}});
    services::AiCallOptions options;
    options.timeout = 12.0;
    std::string reply(utils::strip(co_await services::call_ai(std::move(messages), options)));
    if (reply.empty()) throw std::runtime_error("AI返回空内容");
    brain::ModelAnswer<Json> choice = read_category_choice(reply);
    if (!choice.readable()) throw std::runtime_error(choice.note);
    if (choice.state == brain::AnswerState::kRepaired) utils::log("[KB] AI分类回答经过修补: " + choice.note, "WARN");
    co_return std::move(choice.value);
  } catch (const std::exception& e) {
    // A cancelled call is no fault of the model, so it is not logged, but it yields the same
    // fallback answer.
    if (!utils::is_cancellation(e)) utils::log(std::string("AI分类分析失败: ") + utils::failure_words(e), "ERROR");
  }
  co_return failure_choice();
}

// Returns a category path without filing anything. A topic hint that matches a known category
// settles the matter without a model call; otherwise the model's choice is taken if its confidence
// reaches the threshold.
awaitable<std::string> KnowledgeBaseClassifier::classify_content(std::string content_title, std::string subtitle_text,
                                                                 std::string,
                                                                 std::optional<std::string> topic_suggestion) {
  utils::log("开始智能分类: " + content_title, "KB");
  reload();
  std::vector<std::string> categories = _get_all_categories();
  // A hint that cleans to nothing would be a substring of every path.
  if (topic_suggestion && !cleans_to_nothing(*topic_suggestion)) {
    // The hint is cleaned and lowered like the stored paths, then sought as a part of them, so
    // "ai" finds "x/AI工具". The first match wins, and a parent comes before its children.
    std::string hint = lower_text(utils::sanitize_filename(*topic_suggestion, true));
    for (const auto& path : categories) {
      if (lower_text(path).find(hint) != std::string::npos) {
        utils::log("使用AI建议分类: " + path, "KB");
        co_return path;
      }
    }
  }
  Json choice = co_await _find_best_category(content_title, subtitle_text, categories);
  std::string selected = classifier_text_member(choice, "selected_category", kUncategorised);
  bool is_new = bool_member(choice, "is_new");
  // Cannot throw here: the answer's confidence was checked when it was read, and the fallback
  // answer carries 0.
  double confidence = confidence_of(choice);
  utils::log("AI分类结果: " + selected + " (置信度: " + percent(confidence) + ", 新分类: " + (is_new ? "True" : "False") +
                 ")",
             "KB");
  if (confidence < kMinConfidence) {
    utils::log("AI分类置信度过低，使用默认分类", "WARN");
    selected = std::string(kUncategorised);
    // Cleared together with the path, so the default category is not logged as a newly created
    // one.
    is_new = false;
  }
  std::string final_path = is_new ? _create_category_structure(selected) : clean_category_path(selected);
  if (final_path.empty()) final_path = std::string(kUncategorised);
  co_return final_path;
}

// Returns the number of dropped rows, not of keys. Either way the snapshot is fresh afterwards
// unless the update itself failed with an exception, which is what show_category_structure reads
// next.
int KnowledgeBaseClassifier::_prune_stale_file_index() {
  std::pair<int, int> dropped{0, 0};
  bool any = false;
  doc_->view([&](const Json& doc) {
    // A trial run on a copy: the document is opened for a change only when there is something to
    // drop.
    Json index = doc.is_object() && doc.contains("file_index") ? doc["file_index"] : Json::object();
    if (index.is_object()) any = prune_file_index(index, kb_root_) != std::pair<int, int>{0, 0};
  });
  if (!any) {
    reload();
    return 0;
  }
  // A failed write is logged by commit, and nothing was dropped then.
  if (!commit([&](Json& doc) {
        // Pruned anew on the current document, since another writer may have changed it after the
        // trial; the counts reported are those of this run.
        dropped = prune_file_index(doc["file_index"], kb_root_);
        return dropped.first > 0 || dropped.second > 0;
      })) {
    return 0;
  }
  if (dropped.first || dropped.second) {
    utils::log("[KB] 清理失效条目: " + std::to_string(dropped.first) + " 个文件记录, " + std::to_string(dropped.second) +
                   " 个空分类已移除",
               "KB");
  }
  return dropped.first;
}

void KnowledgeBaseClassifier::show_category_structure() { show_category_structure(std::cout); }

// Prunes first, then prints the tree twice from the same data: once as bare folders and once with
// the number of notes in each.
void KnowledgeBaseClassifier::show_category_structure(std::ostream& out) {
  _prune_stale_file_index();
  out << "\n" << kCyanText << "知识库分类结构:" << kResetText << "\n";
  // One level of the printed tree. The own member counts the notes filed directly here, not those
  // below; has_entries looks through the whole branch, so that branches without notes can be left
  // out.
  struct Node {
    std::size_t own = 0;
    std::map<std::string, Node> children;
    bool has_entries() const {
      return own > 0 || std::any_of(children.begin(), children.end(), [](const auto& c) { return c.second.has_entries(); });
    }
  };
  Node root;
  std::size_t keys_with_entries = 0;
  std::map<std::string, std::size_t> sorted;
  for (const auto& [key, list] : (*metadata_)["file_index"].items()) sorted[key] = list.is_array() ? list.size() : 0;
  for (const auto& [key, count] : sorted) {
    Node* node = &root;
    // Creates missing levels on the way down. Elements of a std::map do not move when others are
    // added, so the pointer stays valid.
    for (const auto& level : utils::split(key, "/")) node = &node->children[level];
    node->own += count;
    if (count > 0) ++keys_with_entries;
  }
  std::size_t lines = 0, total = 0;
  std::function<void(const Node&, const std::string&, int, bool)> print = [&](const Node& node, const std::string& prefix,
                                                                             int depth, bool counts) {
    std::size_t i = 0;
    for (const auto& [name, child] : node.children) {
      bool last = ++i == node.children.size();
      if (!child.has_entries()) continue;
      out << prefix << (last ? "└── " : "├── ");
      if (counts) {
        out << kCyanText << name << kResetText << ": " << child.own << " 个文件\n";
        // Adds direct notes only, so nothing is counted twice: 2 in "a" and 3 in "a/b" make a
        // total of 5 in 2 categories.
        total += child.own;
      } else {
        const char* colour = depth == 0 ? kGreenText : depth == 1 ? kYellowText : kCyanText;
        const char* icon = depth == 0 ? "📁 " : depth == 1 ? "📂 " : "📄 ";
        out << colour << icon << name << kResetText << "\n";
        ++lines;
      }
      print(child, prefix + (last ? "    " : "│   "), depth + 1, counts);
    }
  };
  print(root, "", 0, false);
  if (lines == 0) out << "暂无分类\n";
  print(root, "", 0, true);
  out << kYellowText << "总计: " << total << " 个文件分布在 " << keys_with_entries << " 个分类中" << kResetText << "\n";
}

// Gives notes in the default category another try, by title alone, and returns successes and
// failures. Notes the model leaves undecided count as failures and remain for a later run.
awaitable<std::pair<int, int>> KnowledgeBaseClassifier::reclassify_uncategorized(int max_per_run) {
  reload();
  const std::string uncategorised(kUncategorised);
  // A copy, because each record_entry below reloads the snapshot and a reference into it would not
  // survive the first round.
  Json pending = (*metadata_)["file_index"].value(uncategorised, Json::array());
  if (!pending.is_array() || pending.empty()) {
    utils::log("[KB] 未分类文件夹为空，无需重分类", "KB");
    co_return std::pair<int, int>{0, 0};
  }
  // A negative limit counts as 0, which also keeps the conversion to an unsigned type from
  // producing a huge number. With 12 pending and a limit of 5, 5 are taken.
  std::size_t take = std::min(pending.size(), static_cast<std::size_t>(std::max(max_per_run, 0)));
  utils::log("[KB] 开始重分类: " + std::to_string(pending.size()) + "个未分类文件，本轮处理" + std::to_string(take) + "个",
             "KB");
  int successes = 0, failures = 0;
  for (std::size_t i = 0; i < take; ++i) {
    std::string title = persona::member_text(pending[i], "title");
    std::string bvid = persona::member_text(pending[i], "bvid");
    try {
      // The categories are read anew for each note, so one that an earlier round created is
      // already on offer.
      Json choice = co_await _find_best_category(title, "", _get_all_categories());
      std::string selected = classifier_text_member(choice, "selected_category", kUncategorised);
      double confidence = confidence_of(choice);
      if (selected == kUncategorised || confidence < kMinConfidence) {
        utils::log("[KB] 重分类跳过: '" + utils::cp_cut(title, 30) + "' -> 未分类(置信度" + percent(confidence) + ")", "WARN");
        ++failures;
        continue;
      }
      std::string final_path =
          bool_member(choice, "is_new") ? _create_category_structure(selected) : clean_category_path(selected);
      // The row moves before the file. If this fails the file has not been touched, and if the
      // file fails later the row is moved back.
      if (!record_entry(final_path, bvid, title, uncategorised)) {
        utils::log("[KB] 重分类失败 (" + title + "): 元数据未能保存", "ERROR");
        ++failures;
        continue;
      }
      if (auto file = note_file_in(kb_root_ / uncategorised, bvid)) {
        std::string moved_to;
        try {
          fs::path target = get_or_create_folder(final_path);
          fs::rename(*file, target / file->filename());
          corvane_bot::index_note_moved(*file, target / file->filename());
          // Set as the last step, so an empty text below means that the move did not complete.
          moved_to = target.string();
        } catch (const std::exception& e) {
          utils::log("[KB] 文件迁移失败 (" + file->filename().string() + "): " + utils::failure_words(e), "WARN");
        }
        if (moved_to.empty()) {
          // The note stayed where it was, and so does its entry.
          if (!record_entry(uncategorised, bvid, title, final_path)) {
            utils::log("[KB] 元数据未能恢复，'" + title + "' 的记录与文件位置不一致", "ERROR");
          }
          ++failures;
          continue;
        }
        utils::log("[KB] 文件已迁移: '" + file->filename().string() + "' -> " + moved_to, "KB");
      }
      char conf[32];
      std::snprintf(conf, sizeof conf, "%g", confidence);
      utils::log("[KB] 重分类成功: '" + utils::cp_cut(title, 30) + "' -> " + final_path + " (置信度" + conf + ")", "SUCCESS");
      ++successes;
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("[KB] 重分类异常 (" + title + "): " + utils::failure_words(e), "ERROR");
      ++failures;
    }
  }
  // Each entry was stored by its own record_entry; a failed rewrite here is logged by commit.
  (void)_save_metadata();
  Json clean_empty = persona::ConfigView().get("knowledge", "auto_reclassify_clean_empty");
  // Only an explicit false in the configuration keeps the folder; a missing or differently typed
  // setting counts as true.
  bool remove_empty = !clean_empty.is_boolean() || clean_empty.get<bool>();
  // Taken only now, after the last commit of this method has replaced the snapshot.
  const Json& index = (*metadata_)["file_index"];
  bool none_left = !index.contains(uncategorised) || !index[uncategorised].is_array() || index[uncategorised].empty();
  fs::path folder = kb_root_ / uncategorised;
  std::error_code ec;
  if (remove_empty && none_left && fs::is_directory(folder, ec)) {
    // The removal below is recursive, so the walk enters dot folders too: a single file anywhere
    // keeps the folder.
    bool holds_file = false;
    walk_files(folder, DotFolders::kEnter, [&](const fs::path&) { holds_file = true; });
    if (!holds_file) {
      fs::remove_all(folder, ec);
      if (ec) {
        utils::log("[KB] 删除'未分类'文件夹失败: " + utils::failure_words(ec), "WARN");
      } else {
        utils::log("[KB] 已删除空'未分类'文件夹", "KB");
      }
    }
  }
  co_return std::pair<int, int>{successes, failures};
}

// Removes folders from the bottom up and returns how many went. Children are handled before their
// parent is examined, so a chain of empty folders disappears in one run.
int KnowledgeBaseClassifier::cleanup_empty_folders() {
  int removed = 0;
  std::function<void(const fs::path&)> visit = [&](const fs::path& dir) {
    // Collected before the descent, because visiting removes directories that this listing would
    // otherwise still be walking through.
    std::vector<fs::path> subs;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) subs.push_back(it->path());
    }
    for (const auto& s : subs) {
      if (!s.filename().string().starts_with(".")) visit(s);
    }
    if (dir == kb_root_) return;
    bool keep = false;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      bool dot_dir = it->is_directory() && !it->is_symlink() && it->path().filename().string().starts_with(".");
      if (!dot_dir) keep = true;
    }
    // If the folder could not be listed to its end, it is kept.
    if (keep || ec) return;
    // Removes a directory only if it is empty, unlike remove_all, so a file that arrives after the
    // check is not lost.
    if (fs::remove(dir, ec) && !ec) {
      utils::log("[KB] 清理空文件夹: " + dir.lexically_relative(kb_root_).generic_string(), "KB");
      ++removed;
    } else {
      utils::log("文件操作失败: " + (ec ? utils::failure_words(ec) : dir.string()), "DEBUG");
    }
  };
  std::error_code ec;
  if (fs::is_directory(kb_root_, ec)) visit(kb_root_);
  return removed;
}

awaitable<std::pair<int, int>> KnowledgeBaseClassifier::reclassify_all_three_levels() {
  co_return co_await reclassify_all_three_levels(std::cout);
}

// Has the model plan a new place for every note, moves the files and then rewrites the index in
// one commit. Returns the number of files moved and of notes considered; an unusable plan gives 0
// moved and changes nothing. Throws when files may have moved but the metadata could not be
// stored.
awaitable<std::pair<int, int>> KnowledgeBaseClassifier::reclassify_all_three_levels(std::ostream& out) {
  reload();
  struct Item {
    std::string bvid, title, old_path;
  };
  // Copied out of the snapshot, since the model call suspends this coroutine and the index may
  // change meanwhile.
  std::vector<Item> items;
  for (const auto& [key, list] : (*metadata_)["file_index"].items()) {
    if (!list.is_array()) continue;
    for (const auto& e : list) items.push_back({persona::member_text(e, "bvid"), persona::member_text(e, "title"), key});
  }
  const int n = static_cast<int>(items.size());
  if (items.empty()) {
    utils::log("[KB] 知识库为空，无需整理", "KB");
    co_return std::pair<int, int>{0, 0};
  }
  utils::log("[KB] AI开始全面整理知识库: " + std::to_string(n) + "个文件，目标3层分类", "KB");
  // Cut at a line end so the model never sees half an entry.
  std::string list;
  for (const auto& item : items) {
    std::string line = "- [" + item.bvid + "] " + utils::cp_cut(item.title, 60) + " (当前: " + item.old_path + ")\n";
    // Notes beyond this length are not shown to the model. They still count in n and keep their
    // old place unless the plan happens to assign them.
    if (utils::cp_len(list) + utils::cp_len(line) > 6000) break;
    list += line;
  }
  std::string user = "请把下面 " + std::to_string(n) +
                     " 个知识库文件重新规划为统一的3层分类体系。\n\n文件列表:\n" + list +
                     "\n要求:\n1. 每个分类必须恰好3层，例如 \"科技/AI工具/视频创作\"；\n"
                     "2. 每层名称简短（4字以内），从宽到窄；\n"
                     "3. 每个文件都必须分配，且只分配到一个分类；\n"
                     "4. 返回JSON，包含 \"category_tree\"（嵌套的层级，叶子列出BV号）和 \"file_assignments\"（BV号 -> 3层路径）；\n"
                     "5. \"file_assignments\" 必须包含全部 " +
                     std::to_string(n) + " 个文件；\n6. 路径恰好3层，用 \"/\" 分隔；\n7. 只返回JSON。";
  Json messages = Json::array({{{"role", "system"}, {"content", "你是一个严谨的知识库架构师，只输出JSON。"}},
                               {{"role", "user"}, {"content", user}}});
  services::AiCallOptions options;
  options.timeout = 180.0;
  options.temperature = 0.3;
  std::string reply = co_await services::call_ai(std::move(messages), options);
  Json plan = brain::decode_ai_mapping(reply, {"category_tree", "file_assignments"});
  if (!plan.is_object()) {
    utils::log("[KB] AI返回的分类方案不是可用JSON对象", "ERROR");
    co_return std::pair<int, int>{0, n};
  }
  auto assigned = plan.find("file_assignments");
  if (assigned == plan.end() || !assigned->is_object() || assigned->empty()) {
    utils::log("[KB] AI未返回文件分配方案", "WARN");
    co_return std::pair<int, int>{0, n};
  }
  int moved = 0;
  // The outcome for one note: path is where its row goes, old_path the key it came from. A note
  // that could not be moved has the same value in both.
  struct Placed {
    std::string path, bvid, title, old_path;
  };
  std::vector<Placed> placed;
  for (const auto& item : items) {
    auto a = assigned->find(item.bvid);
    if (a == assigned->end() || !a->is_string()) {
      // The note stays where it is, under its old key.
      utils::log("[KB] AI未分配 " + item.bvid + "，保持原路径: " + item.old_path, "WARN");
      placed.push_back({item.old_path, item.bvid, item.title, item.old_path});
      continue;
    }
    try {
      auto levels = clean_category_levels(a->get<std::string>());
      // Pads short paths to three levels, numbered by position: "a" becomes "a/分类2/分类3".
      for (std::size_t k = levels.size() + 1; k <= 3; ++k) levels.push_back("分类" + std::to_string(k));
      std::string new_path = utils::join(levels, "/");
      fs::path old_folder = kb_root_ / clean_category_path(item.old_path);
      std::optional<fs::path> file;
      // The old key comes from the metadata file, so it is checked before a folder is searched by
      // it. Without a file only the row moves.
      if (utils::is_safe_path(clean_category_path(item.old_path), kb_root_)) file = note_file_in(old_folder, item.bvid);
      fs::path target = get_or_create_folder(new_path);
      // A file of that name at the target is not overwritten. This also covers a note that is
      // already in the right folder, which then does not count as moved.
      if (file && !fs::exists(target / file->filename())) {
        fs::rename(*file, target / file->filename());
        corvane_bot::index_note_moved(*file, target / file->filename());
        utils::log("[KB] 迁移: " + file->filename().string() + " -> " + new_path, "KB");
        ++moved;
      }
      placed.push_back({new_path, item.bvid, item.title, item.old_path});
    } catch (const std::exception& e) {
      utils::log("[KB] 迁移失败 [" + item.bvid + "]: " + utils::failure_words(e), "WARN");
      // After an error the row keeps its old key, and the remaining notes are still handled.
      placed.push_back({item.old_path, item.bvid, item.title, item.old_path});
    }
  }
  const bool recorded = commit([&](Json& doc) {
    // Entries that another writer added meanwhile stay; the considered ones move to their new keys.
    Json& index = doc["file_index"];
    // Key and id together mark a considered row, so a row of the same video that was filed
    // elsewhere during the model call is not mistaken for it.
    std::set<std::pair<std::string, std::string>> considered;
    for (const auto& p : placed) considered.insert({p.old_path, p.bvid});
    Json fresh = Json::object();
    for (const auto& p : placed) {
      if (!fresh.contains(p.path)) fresh[p.path] = Json::array();
      fresh[p.path].push_back(entry(p.bvid, p.title));
    }
    for (const auto& [key, list] : index.items()) {
      if (!list.is_array()) continue;
      for (const auto& e : list) {
        if (considered.count({key, persona::member_text(e, "bvid")})) continue;
        if (!fresh.contains(key)) fresh[key] = Json::array();
        fresh[key].push_back(e);
      }
    }
    index = std::move(fresh);
    return true;
  });
  // Reported as an exception rather than a count, because the folders no longer match the index
  // and the caller has to know.
  if (!recorded) {
    throw std::runtime_error("已迁移 " + std::to_string(moved) + "/" + std::to_string(n) +
                             " 个文件，但知识库元数据未能保存");
  }
  // Comes after the moves and the commit, since it is the moves that leave folders empty.
  int removed = cleanup_empty_folders();
  utils::log("[KB] AI整理完成: 迁移" + std::to_string(moved) + "/" + std::to_string(n) + "个文件, 清理" +
                 std::to_string(removed) + "个空文件夹",
             "SUCCESS");
  out << "\n" << kCyanText << "新的知识库分类结构:" << kResetText << "\n";
  show_category_structure(out);
  co_return std::pair<int, int>{moved, n};
}

}  // namespace mirawen::knowledge
