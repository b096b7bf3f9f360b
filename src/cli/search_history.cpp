/*
 * Reads the whole history file, checks that it is a JSON array and prints it from the back, since
 * the newest entries stand last. A missing file, an unreadable one and an empty list each end with
 * a message of their own.
 */
#include "cli/search_history.hpp"

#include "cli/console_io.hpp"
#include "core/user_data.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace mirawen::cli {

void show_search_history() {
  const auto& file = core::SEARCH_HISTORY_FILE();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    print("[INFO] 暂无搜索记录", Colour::kYellow);
    return;
  }
  Json records;
  try {
    std::ifstream in(file, std::ios::binary);
    // Thrown into the handler below, so that a failed open, bad JSON and a wrong top-level type
    // share one error line.
    if (!in) throw std::runtime_error("无法打开 " + file.string());
    records = utils::parse_json(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    if (!records.is_array()) throw std::runtime_error("不是记录列表");
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 读取搜索记录失败: ") + utils::failure_words(e), Colour::kRed);
    return;
  }
  if (records.empty()) {
    print("[INFO] 搜索记录为空", Colour::kYellow);
    return;
  }
  const std::string rule = utils::cp_pad_right("", 60, U'─');
  print("📋 搜索历史 (最近" + std::to_string(records.size()) + "条):");
  print(rule);
  std::size_t shown = 0;
  for (auto it = records.rbegin(); it != records.rend() && shown < 20; ++it) {
    ++shown;
    const Json& r = *it;
    auto text = [&](const char* key) {
      // A missing field or one of another type reads as empty text, so one odd record does not
      // stop the list.
      return r.is_object() && r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
    };
    // "2024-05-01T12:34:56" is cut to "2024-05-01T12:34" and shown as "2024-05-01 12:34".
    std::string time = utils::replace_all(utils::cp_cut(text("time"), 16), "T", " ");
    std::string results = r.is_object() && r.contains("results") && r["results"].is_number() ? r["results"].dump() : "0";
    print(utils::cp_pad_left(std::to_string(shown), 2) + ". [" + time + "] " + utils::cp_cut(text("query"), 40) + " (" +
          results + "条结果)");
  }
  print(rule);
}

}  // namespace mirawen::cli
