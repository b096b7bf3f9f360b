#pragma once
// The user's flat list of interest keywords (interests.json), the older form of the user's
// interests: the interest engine migrates from it, and the agent still reads it for a few topics.
// The file goes through the store kit, so an add or remove starts from the list as it is on disk.

#include "utils/store_kit.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::services {

class InterestManager {
 public:
  // Reads the list from the settings' interests file.
  InterestManager();
  explicit InterestManager(const std::filesystem::path& path);

  // Trims and lower-cases; true when added and saved (a failed write leaves the change in memory
  // only and gives false).
  [[nodiscard]] bool add_interest(std::string_view keyword);
  // Trims and lower-cases, then removes exactly that stored text; true when removed and saved.
  [[nodiscard]] bool remove_interest(std::string_view keyword);
  // The manager's own list: a caller may replace it and call _save_interests.
  std::vector<std::string>& get_interests() { return interests_; }
  // An empty list makes every video interesting.
  bool is_interesting(std::string_view title, std::string_view content = "") const;
  // The stored keywords that occur in title and content (case-insensitively), in list order.
  std::vector<std::string> get_matching_interests(std::string_view title, std::string_view content = "") const;
  // Prints the list; returns its length.
  std::size_t show_interests() const;
  // Writes the list as it is in memory; false on a file-system failure.
  [[nodiscard]] bool _save_interests();

 private:
  std::shared_ptr<utils::SharedDocument> doc_;
  std::vector<std::string> interests_;
};

// The `interests` member of a stored list document, its text entries in order.
std::vector<std::string> legacy_interest_texts(const Json& doc);
// Makes `doc` the stored list document of `list`, with the save time.
void store_legacy_interests(Json& doc, const std::vector<std::string>& list);

}  // namespace mirawen::services
