/*
 * Serves canned replies for the game, audio, splash and zone paths, and plays a small wiki that is
 * asked in two steps. A client first searches by name and receives a page title, then asks for
 * that title and receives the wikitext, from which it can read the game's code. Both steps read
 * one constant table, so they agree on titles and need no lock. The table entries that have no
 * address of their own need both public functions: one registers the fake paths, the other aims
 * the entries at them.
 */
#include "support/fake_site_game.hpp"

#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace mirawen::test {
namespace {

struct WikiPage {
  std::string title;
  std::string wikitext;
};

// Keyed by the search name, not the page title. The two differ for "mahjong soul", whose page is
// "mahjong_soul", so a client that skips the search and asks for the name itself finds no page.
// The second template in the first page carries a decoy code, "no", that a parser must not pick
// up.
const std::map<std::string, WikiPage>& wiki_games() {
  static const std::map<std::string, WikiPage> games = {
      {"原神", {"原神", "== 简介 ==\n{{游戏信息|名称=原神|WIKI域名=ys  |开发商=某}}\n{{另一模板|WIKI域名=no}}"}},
      {"mahjong soul", {"mahjong_soul", "{{Game|WIKI域名=mjsoul}}"}},
      {"无模板", {"无模板", "只有正文，没有模板。"}},
      {"无域名", {"无域名", "{{游戏信息|名称=无域名|开发商=某}}"}},
  };
  return games;
}

void answer_wiki(const httplib::Request& req, httplib::Response& res) {
  const auto& games = wiki_games();
  if (req.get_param_value("action") == "opensearch") {
    const std::string name = req.get_param_value("search");
    // The search reply is an array of four: the word, then titles, descriptions and addresses,
    // where the same index in the last three belongs to one hit. An unknown name leaves those
    // three empty. The match is exact, including case.
    Json reply = {name, Json::array(), Json::array(), Json::array()};
    if (const auto found = games.find(name); found != games.end()) {
      reply[1].push_back(found->second.title);
      reply[2].push_back("");
      reply[3].push_back(std::string(vidkit::GAME_WIKI_HOST) + "/wiki/" + found->second.title);
    }
    res.set_content(reply.dump(), "application/json");
    return;
  }
  const std::string title = req.get_param_value("titles");
  Json pages = Json::object();
  // The map is keyed by search name, so a title has to be found by scanning the values.
  for (const auto& [name, page] : games) {
    if (page.title != title) continue;
    pages["1"] = {{"title", title}, {"revisions", {{{"contentformat", "text/x-wiki"}, {"*", page.wikitext}}}}};
  }
  // A title without a page is reported under the key "-1" with a `missing` member, so a client has
  // to look at the entry and not just at whether `pages` is empty.
  if (pages.empty()) pages["-1"] = {{"title", title}, {"missing", ""}};
  // The wiki writes non-ASCII characters as \u escapes.
  res.set_content(Json{{"query", {{"pages", pages}}}}.dump(-1, ' ', true), "application/json");
}

}  // namespace

void install_game_routes(FakeSite& site) {
  using P = FakeGamePaths;
  // These routes share one empty list, so a test can check the request that was sent but not learn
  // anything from the reply's fields.
  const Json reply = {{"list", Json::array()}};
  for (const char* path : {P::kInfo, P::kUp, P::kDetail, P::kWiki, P::kVideos, P::kRank, P::kStartTest, P::kAudioInfo,
                           P::kAudioTag, P::kAudioUrl, P::kAudioUser, P::kListInfo, P::kListTag, P::kListSongs,
                           P::kListHot, P::kSplash, P::kSplashBrand, P::kZone, P::kLiveZone}) {
    site.json_route("GET", path, reply);
  }
  // The song coin's fields are documented in the query, not the body.
  site.route("POST", P::kAudioCoin, [](const httplib::Request& req, httplib::Response& res) {
    // On a mismatch the handler stops and leaves the reply as documented_form left it.
    if (!FakeSite::documented_form(req, res, {"sid", "multiply", "csrf"}, {})) return;
    res.set_content(FakeSite::envelope(0, "0", Json::object()), "application/json");
  });
  site.route("GET", P::kWikiApi, answer_wiki);
}

void point_game_entries(EntryOverrides& overrides) {
  using P = FakeGamePaths;
  // The paths are the same constants that install_game_routes registers; an entry pointed at
  // another path would miss its route.
  overrides.point("game", "info.info", P::kInfo)
      .point("game", "info.UP", P::kUp)
      .point("game", "info.detail", P::kDetail)
      .point("game", "info.wiki", P::kWiki)
      .point("game", "info.videos", P::kVideos)
      .point("game", "info.rank", P::kRank)
      .point("game", "info.start_test", P::kStartTest)
      .point("audio", "list_info.tag", P::kListTag);
}

}  // namespace mirawen::test
