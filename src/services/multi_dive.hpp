#pragma once
// The multi-topic deep dive: one deep dive per topic, run at once when asked, then the model's
// comparison of the topics and a combined report under html_exports/deep_dives.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <string>
#include <vector>

namespace mirawen::services {

struct MultiDiveOptions {
  std::string mode = "search";  // or "bilibili"
  std::string sort_by = "default";
  int video_count = 8;
  std::string additional_context;
  bool parallel = true;
  bool verbose = true;
};

// The MultiDiveResult map: success, total, success_count, results ({topic, result} in topic
// order; a dive that raised gives {success false, error}), combined_report, saved_path. The
// combined report file is written even when every topic failed.
awaitable<Json> run_multi_agent_deep_dive(std::vector<std::string> topics, MultiDiveOptions options = {});

}  // namespace mirawen::services
