#pragma once
// The site's game centre: a game's card, official accounts, detail, guide entries and videos, the
// game charts, the public-test timeline, and a game's code on the site's game wiki.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mirawen::vidkit::game {

enum class GameRankType { HOT = 1, REPUTATION = 2, SUBSCRIBE = 5, NEW = 6, BILIBILI = 7, CLIENT = 11 };

class Game {
 public:
  explicit Game(std::int64_t game_id, Credential credential = {})
      : game_id_(game_id), credential_(std::move(credential)) {}

  std::int64_t get_game_id() const { return game_id_; }
  const Credential& credential() const { return credential_; }

  awaitable<Json> get_info();
  awaitable<Json> get_up_info();
  awaitable<Json> get_detail();
  awaitable<Json> get_wiki();
  awaitable<Json> get_videos();

 private:
  awaitable<Json> ask(const char* entry);

  std::int64_t game_id_;
  Credential credential_;
};

awaitable<Json> get_game_rank(GameRankType rank_type, int page_num = 1, int page_size = 20);
awaitable<Json> get_start_test_list(int page_num = 1, int page_size = 20);

// The address of the wiki interface of the game with the wiki code `game_id`.
std::string get_wiki_api_root(const std::string& game_id);

// The game's wiki code, found through the wiki's page search and the page's template, or nullopt
// when the template names none. ApiException "未找到游戏" when the wiki suggests no page,
// "获取游戏编码失败" when the page holds no template.
awaitable<std::optional<std::string>> game_name2id(std::string game_name);

}  // namespace mirawen::vidkit::game
