#pragma once
// The console's interactive analysis of one video: the user names it by link, BV id, short link,
// title words or uploader; the console resolves it (search results tagged by whether the site lists
// subtitles), then either analyses it objectively (understanding with retries, comments and bullet
// comments, a decision with one repair, the knowledge note) or hands it to one of the two video
// agents. Only this install's cookie file is read.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::brain {
class AgentBrain;
}

namespace mirawen::cli {

// `platform` is not used.
awaitable<void> manual_video_analysis(std::string platform = "bilibili");

// Whether an answer at the result choice names an uploader: not a number, at least 2 characters,
// and not ASCII of at most 3 characters.
bool names_an_uploader(std::string_view answer);

// (BV id, has subtitles) of a player reply: `data.subtitle.subtitles`, or else `data.subtitles`,
// not empty.
std::pair<std::string, bool> _check_response(const std::string& bvid, const Json& reply);

// Whether the site lists subtitles for each BV id: three probes at once, 0.2 s between batches;
// a probe that fails counts as none.
awaitable<std::map<std::string, bool>> probe_subtitles(brain::AgentBrain& brain, std::vector<std::string> bvids);

// The understanding mode of an answer at the mode question ("1".."7"); empty for the smart flow.
std::string understanding_mode(std::string_view answer);

}  // namespace mirawen::cli
