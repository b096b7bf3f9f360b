/*
 * Maps a track's `lan` text to a number by testing exact codes before substrings; a missing or
 * non-string `lan` ranks last.
 */
#include "utils/subtitles.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace mirawen::utils {

int subtitle_priority(const Json& track) {
  std::string lan;
  if (track.is_object()) {
    auto it = track.find("lan");
    if (it != track.end() && it->is_string()) lan = it->get<std::string>();
  }
  if (lan == "ai-zh") return 0;
  if (lan == "zh") return 10;
  // Tested before the `ai-` prefix, so "ai-zh-x" gives 20, not 30.
  if (lan.find("zh") != std::string::npos) return 20;
  if (lan.starts_with("ai-")) return 30;
  return 50;
}

}  // namespace mirawen::utils
