#pragma once
// The console's interactive analysis of one video: the user names it by link, BV id, short link,
// title words or uploader; the console resolves it (search results tagged by whether the site lists
// subtitles), then either analyses it objectively (understanding with retries, comments and bullet
// comments, a decision with one repair, the knowledge note) or hands it to one of the two video
// agents. Only this install's cookie file is read.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <map>
#include <optional>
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

// A video the user named; `link` is left for the caller.
struct ChosenVideo {
  std::string bvid, title, uploader, link;
  long long uid = 0;
};

// The BV id in a typed answer (a short link is followed first); nothing when the answer is to be
// searched.
awaitable<std::optional<std::string>> typed_bvid(std::string input);
// This install's cookie file into the brain's `cookies`; nothing else is tried.
void load_cookies(brain::AgentBrain& agent);
// The search results with their subtitle tags and the choice among them (a number, or an
// uploader's name for that uploader's newest video); nothing when the run ends.
awaitable<std::optional<ChosenVideo>> search_and_choose(brain::AgentBrain& agent, const std::string& query);
// A typed uploader name to the uploader's newest video; nothing when the run ends.
awaitable<std::optional<ChosenVideo>> newest_of_uploader(brain::AgentBrain& agent, const std::string& name);

// The understanding mode of an answer at the mode question ("1".."7"); empty for the smart flow.
std::string understanding_mode(std::string_view answer);

}  // namespace mirawen::cli
