/*
 * Keeps a flat keyword list in two places: a shared document on disk and a copy in memory. Adding
 * and removing parse the list afresh inside the document's update callback, change it there and
 * then replace the copy with it, so memory also picks up entries saved by others. Matching and
 * printing read only the copy. `_save_interests` goes the other way and writes the copy over the
 * stored list.
 */
#include "services/interest_manager.hpp"

#include "core/user_data.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>

namespace mirawen::services {
namespace {

std::string normalized_keyword(std::string_view keyword) { return utils::to_lower(utils::strip(keyword)); }

bool contains_keyword(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// Starts from an empty object, so any other member the document held is dropped.
void store_legacy_interests(Json& doc, const std::vector<std::string>& list) {
  doc = Json::object();
  doc["interests"] = list;
  doc["updated_at"] = utils::now_iso();
}

// A document of another shape counts as an empty list. Entries that are not text are skipped, so
// the next add or successful remove writes the list without them.
std::vector<std::string> legacy_interest_texts(const Json& doc) {
  std::vector<std::string> out;
  if (!doc.is_object()) return out;
  auto it = doc.find("interests");
  if (it == doc.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

InterestManager::InterestManager() : InterestManager(core::INTERESTS_FILE()) {}

// `doc_` must stay declared before `interests_`: members are initialised in declaration order, and
// the list is read through `doc_`.
InterestManager::InterestManager(const std::filesystem::path& path)
    : doc_(utils::SharedDocument::open(path)), interests_(legacy_interest_texts(doc_->read())) {}

bool InterestManager::add_interest(std::string_view keyword) {
  std::string kw = normalized_keyword(keyword);
  if (kw.empty()) return false;
  bool added = false;
  const bool written = doc_->update([&](Json& doc) {
    std::vector<std::string> list = legacy_interest_texts(doc);
    if (contains_keyword(list, kw)) {
      // A duplicate changes nothing on disk, yet memory still takes over the list just read.
      interests_ = std::move(list);
      return false;
    }
    list.push_back(kw);
    store_legacy_interests(doc, list);
    // Comes after the store call, because the move leaves `list` without its entries.
    interests_ = std::move(list);
    added = true;
    return true;
  });
  if (!added || !written) return false;  // a failed write is no addition, though memory keeps it
  std::cout << "[SUCCESS] 已添加兴趣: " << kw << std::endl;
  return true;
}

bool InterestManager::remove_interest(std::string_view keyword) {
  std::string kw = normalized_keyword(keyword);
  bool removed = false;
  const bool written = doc_->update([&](Json& doc) {
    std::vector<std::string> list = legacy_interest_texts(doc);
    auto it = std::find(list.begin(), list.end(), kw);
    if (it != list.end()) {
      list.erase(it);
      store_legacy_interests(doc, list);
      removed = true;
    }
    // Runs whether or not the keyword was found, so a failed removal still refreshes memory.
    interests_ = std::move(list);
    return removed;
  });
  if (!removed || !written) return false;
  std::cout << "[SUCCESS] 已移除兴趣: " << kw << std::endl;
  return true;
}

bool InterestManager::_save_interests() {
  return doc_->update([&](Json& doc) {
    store_legacy_interests(doc, interests_);
    return true;
  });
}

bool InterestManager::is_interesting(std::string_view title, std::string_view content) const {
  return interests_.empty() || !get_matching_interests(title, content).empty();
}

std::vector<std::string> InterestManager::get_matching_interests(std::string_view title, std::string_view content) const {
  std::string text = utils::to_lower(std::string(title) + " " + std::string(content));
  std::vector<std::string> out;
  // The list may hold mixed case, from the file or through `get_interests`, so each keyword is
  // lower-cased for the search but returned as stored: "Rust" is found in "learning rust" and
  // comes back as "Rust".
  for (const std::string& kw : interests_)
    if (text.find(utils::to_lower(kw)) != std::string::npos) out.push_back(kw);
  return out;
}

std::size_t InterestManager::show_interests() const {
  if (interests_.empty()) {
    std::cout << "\033[33m[WARN] 兴趣列表为空，机器人将对所有视频感兴趣\033[0m" << std::endl;
    return 0;
  }
  std::cout << "\033[32m[*] 当前兴趣列表:\033[0m" << std::endl;
  for (std::size_t i = 0; i < interests_.size(); ++i) std::cout << "  " << i + 1 << ". " << interests_[i] << std::endl;
  return interests_.size();
}

}  // namespace mirawen::services
