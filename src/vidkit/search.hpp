#pragma once
// Keyword search, typed search with filters, search suggestions and a few special searches.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/video_zone.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirawen::vidkit::search {

// value() gives what goes on the wire.
enum class SearchObjectType { VIDEO, BANGUMI, FT, LIVE, ARTICLE, TOPIC, USER, LIVEUSER, PHOTO };
enum class OrderVideo { TOTALRANK, CLICK, PUBDATE, DM, STOW, SCORES };
enum class OrderLiveRoom { NEWLIVE, ONLINE };
enum class OrderArticle { TOTALRANK, PUBDATE, CLICK, ATTENTION, SCORES };
enum class OrderUser { FANS, LEVEL };
enum class OrderCheese { RECOMMEND = -1, SELL = 1, NEW = 2, CHEEP = 3 };
enum class CategoryTypePhoto { All = 0, DrawFriend = 2, PhotoFriend = 1 };
enum class CategoryTypeArticle { All = 0, Anime = 2, Game = 1, TV = 28, Life = 3, Hobby = 29, LightNovel = 16, Technology = 17 };

std::string_view value(SearchObjectType v);  // "video", "media_bangumi", ..., "bili_user", ...
std::string_view value(OrderVideo v);
std::string_view value(OrderLiveRoom v);
std::string_view value(OrderArticle v);
std::string_view value(OrderUser v);

// The filters of a typed search. Absent values are not sent.
struct TypedSearch {
  std::optional<SearchObjectType> search_type = std::nullopt;  // required
  std::optional<std::variant<OrderVideo, OrderLiveRoom, OrderArticle, OrderUser>> order_type = std::nullopt;
  // Minutes, sent as a `duration` code by video searches: >60: 4, >30: 3, >10: 2, >0: 1, else 0.
  int time_range = -1;
  std::optional<std::variant<video_zone::VideoZoneTypes, std::int64_t>> video_zone_type = std::nullopt;
  std::optional<int> order_sort = std::nullopt;  // user searches: 0 high to low, 1 low to high
  // Article and photo searches; the number 0 counts as absent, an enum member (All too) never.
  std::optional<std::variant<CategoryTypeArticle, CategoryTypePhoto, std::int64_t>> category_id = std::nullopt;
  // "YYYY-MM-DD" both or neither; a start not before the end: std::invalid_argument.
  std::optional<std::string> time_start = std::nullopt;
  std::optional<std::string> time_end = std::nullopt;
  int page = 1;
  int page_size = 42;
  Credential credential = {};  // sent with the search when given
};

awaitable<Json> search(std::string keyword, int page = 1);
// Without a search type: ArgsException "缺少 search_type" before any request.
awaitable<Json> search_by_type(std::string keyword, TypedSearch options);
awaitable<Json> get_default_search_keyword();
// The whole reply, its code unchecked.
awaitable<Json> get_hot_search_keywords();
// The `value` texts of the suggestions, in the reply's order.
awaitable<std::vector<std::string>> get_suggest_keywords(std::string keyword);
awaitable<Json> search_games(std::string keyword);
awaitable<Json> search_manga(std::string keyword, int page_num = 1, int page_size = 9, Credential credential = {});
awaitable<Json> search_cheese(std::string keyword, int page_num = 1, int page_size = 30,
                              OrderCheese order = OrderCheese::RECOMMEND);

}  // namespace mirawen::vidkit::search
