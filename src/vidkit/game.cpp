/*
 * Asks the game centre about one game or its charts through call_entry, and finds a game's wiki
 * code by querying the wiki directly with Api. The Game methods differ only in the entry they give
 * to ask(). game_name2id chains two wiki requests, a title search and a fetch of that page's
 * source, and then picks one field out of the first template.
 */
#include "vidkit/game.hpp"

#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::game {
namespace {

std::string wiki_api() { return std::string(GAME_WIKI_HOST) + "/wiki/api.php"; }

// The first "{{...}}" whose closing braces lie on the line it opens, without the braces.
std::optional<std::string> first_template(const std::string& text) {
  for (auto open = text.find("{{"); open != std::string::npos; open = text.find("{{", open + 2)) {
    const auto close = text.find("}}", open + 2);
    // Without closing braces after this opening, no later opening can have any either.
    if (close == std::string::npos) return std::nullopt;
    // With no line break left, find gives npos, which exceeds any position, so the template is
    // accepted. In "{{a\nb}} {{c}}" the first is skipped and "c" returned.
    if (text.find('\n', open) > close) return text.substr(open + 2, close - open - 2);
  }
  return std::nullopt;
}

}  // namespace

awaitable<Json> Game::ask(const char* entry) {
  co_return co_await call_entry("game", entry, {{"game_base_id", game_id_}}, nullptr, credential_);
}

awaitable<Json> Game::get_info() { co_return co_await ask("info.info"); }
awaitable<Json> Game::get_up_info() { co_return co_await ask("info.UP"); }
awaitable<Json> Game::get_detail() { co_return co_await ask("info.detail"); }
awaitable<Json> Game::get_wiki() { co_return co_await ask("info.wiki"); }
awaitable<Json> Game::get_videos() { co_return co_await ask("info.videos"); }

// The enumerator's own number is sent, SUBSCRIBE as 5 for instance, so the values must not be
// renumbered.
awaitable<Json> get_game_rank(GameRankType rank_type, int page_num, int page_size) {
  co_return co_await call_entry(
      "game", "info.rank",
      {{"ranking_type", static_cast<int>(rank_type)}, {"page_num", page_num}, {"page_size", page_size}}, nullptr);
}

awaitable<Json> get_start_test_list(int page_num, int page_size) {
  co_return co_await call_entry("game", "info.start_test",
                                {{"x-fix-page-num", 1}, {"page_num", page_num}, {"page_size", page_size}}, nullptr);
}

std::string get_wiki_api_root(const std::string& game_id) {
  return std::string(GAME_WIKI_HOST) + "/" + game_id + "/api.php";
}

awaitable<std::optional<std::string>> game_name2id(std::string game_name) {
  Api search(wiki_api(), "GET");
  search.update_params({{"action", "opensearch"},
                        {"format", "json"},
                        {"formatversion", 2},
                        {"search", game_name},
                        {"namespace", 0},
                        {"limit", 10}});
  const Json suggestions = co_await search.request_raw();
  // An opensearch reply is an array whose fourth element lists the page addresses, best suggestion
  // first.
  const Json& addresses = suggestions.at(3);
  if (addresses.empty()) throw ApiException("未找到游戏");
  std::string title = addresses.at(0).get<std::string>();
  // Only the address prefix goes: a title may itself begin with letters of the host's name.
  if (const std::string prefix = std::string(GAME_WIKI_HOST) + "/wiki/"; title.starts_with(prefix)) {
    title.erase(0, prefix.size());
  }

  Api page(wiki_api(), "GET");
  page.update_params(
      {{"action", "query"}, {"prop", "revisions"}, {"titles", title}, {"rvprop", "content"}, {"format", "json"}});
  // Kept as unparsed JSON text: line breaks in the page are still escapes here, so a template
  // written over several lines passes first_template's one-line rule.
  const std::string text = co_await page.request_byte();
  const auto found = first_template(text);
  if (!found) throw ApiException("获取游戏编码失败");
  // The template sits inside a JSON string: its escapes stand for the characters.
  const std::string body = Json::parse("\"" + *found + "\"").get<std::string>();

  constexpr std::string_view kDomain = "WIKI域名=";
  // The last part ends at body.size(), which puts start one past it and ends the loop.
  for (std::size_t start = 0; start <= body.size();) {
    auto end = body.find('|', start);
    if (end == std::string::npos) end = body.size();
    const std::string_view part = std::string_view(body).substr(start, end - start);
    // rstrip drops the line break before the next "|": "A|WIKI域名=abc\n|B" yields "abc".
    if (part.starts_with(kDomain)) co_return std::string(utils::rstrip(part.substr(kDomain.size())));
    start = end + 1;
  }
  co_return std::nullopt;
}

}  // namespace mirawen::vidkit::game
