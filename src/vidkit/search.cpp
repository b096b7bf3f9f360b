/*
 * Turns each kind of search into one request of the `search` table and hands the reply back, in
 * most cases untouched. The value() overloads translate enums into wire text, and search_by_type
 * is where they meet: it collects the filters that suit the chosen type into one parameter object
 * and leaves the rest out. No state is kept between calls. Suggestions are the exception on the
 * way back, being reduced to a list of texts.
 */
#include "vidkit/search.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>
#include <variant>

namespace mirawen::vidkit::search {
namespace {

// The bounds are strict and tested from the top down, so 60 minutes gives 3 and 61 gives 4. The
// default time range of -1 falls through to 0.
int duration_code(int minutes) {
  if (minutes > 60) return 4;
  if (minutes > 30) return 3;
  if (minutes > 10) return 2;
  if (minutes > 0) return 1;
  return 0;
}

}  // namespace

std::string_view value(SearchObjectType v) {
  switch (v) {
    case SearchObjectType::VIDEO: return "video";
    case SearchObjectType::BANGUMI: return "media_bangumi";
    case SearchObjectType::FT: return "media_ft";
    case SearchObjectType::LIVE: return "live";
    case SearchObjectType::ARTICLE: return "article";
    case SearchObjectType::TOPIC: return "topic";
    case SearchObjectType::USER: return "bili_user";
    case SearchObjectType::LIVEUSER: return "live_user";
    case SearchObjectType::PHOTO: return "photo";
  }
  // Reached only by a number cast to the enum that matches no member; the caller then gets an
  // empty view.
  return {};
}

std::string_view value(OrderVideo v) {
  switch (v) {
    case OrderVideo::TOTALRANK: return "totalrank";
    case OrderVideo::CLICK: return "click";
    case OrderVideo::PUBDATE: return "pubdate";
    case OrderVideo::DM: return "dm";
    case OrderVideo::STOW: return "stow";
    case OrderVideo::SCORES: return "scores";
  }
  return {};
}

// The wire word for NEWLIVE is "live_time", and whatever is not NEWLIVE counts as "online".
std::string_view value(OrderLiveRoom v) { return v == OrderLiveRoom::NEWLIVE ? "live_time" : "online"; }

std::string_view value(OrderArticle v) {
  switch (v) {
    case OrderArticle::TOTALRANK: return "totalrank";
    case OrderArticle::PUBDATE: return "pubdate";
    case OrderArticle::CLICK: return "click";
    case OrderArticle::ATTENTION: return "attention";
    case OrderArticle::SCORES: return "scores";
  }
  return {};
}

std::string_view value(OrderUser v) { return v == OrderUser::FANS ? "fans" : "level"; }

awaitable<Json> search(std::string keyword, int page) {
  co_return co_await call_entry("search", "search.web_search", {{"keyword", keyword}, {"page", page}}, nullptr);
}

awaitable<Json> search_by_type(std::string keyword, TypedSearch options) {
  if (!options.search_type) throw ArgsException("缺少 search_type");
  const SearchObjectType type = *options.search_type;
  Json params = {{"keyword", keyword}, {"page", options.page}, {"page_size", options.page_size},
                 {"search_type", value(type)}};
  // A category given with another search type is dropped silently.
  if ((type == SearchObjectType::ARTICLE || type == SearchObjectType::PHOTO) && options.category_id) {
    std::visit(
        [&](auto category) {
          // The visitor is compiled once per alternative, so the plain number can be treated apart
          // from the enums: the number 0 is not sent, while CategoryTypePhoto::All is sent as 0.
          if constexpr (std::is_same_v<decltype(category), std::int64_t>) {
            if (category != 0) params["category_id"] = category;
          } else {
            params["category_id"] = static_cast<int>(category);
          }
        },
        *options.category_id);
  }
  // Video searches send this even when no time range was set; -1 then goes out as 0.
  if (type == SearchObjectType::VIDEO) params["duration"] = duration_code(options.time_range);
  if (options.video_zone_type) {
    std::visit([&](auto zone) { params["tids"] = static_cast<std::int64_t>(zone); }, *options.video_zone_type);
  }
  if (options.order_type) {
    // The enum held picks the value() overload. Nothing here ties it to the search type, so the
    // caller must choose the matching order enum.
    std::visit([&](auto order) { params["order"] = value(order); }, *options.order_type);
  }
  if (type == SearchObjectType::USER && options.order_sort) params["order_sort"] = *options.order_sort;
  // With just one of the two dates set, neither bound is sent.
  if (options.time_start && options.time_end) {
    const auto [begin, end] = to_timestamps(*options.time_start, *options.time_end);
    params["pubtime_begin_s"] = begin;
    params["pubtime_end_s"] = end;
  }
  co_return co_await call_entry("search", "search.web_search_by_type", std::move(params), nullptr,
                                std::move(options.credential));
}

awaitable<Json> get_default_search_keyword() {
  co_return co_await call_entry("search", "search.default_search_keyword", nullptr, nullptr);
}

awaitable<Json> get_hot_search_keywords() {
  co_return co_await entry_api("search", "search.hot_search_keywords").request_raw();
}

awaitable<std::vector<std::string>> get_suggest_keywords(std::string keyword) {
  const Json data = co_await call_entry("search", "search.suggest", {{"term", keyword}}, nullptr);
  std::vector<std::string> out;
  // `data` is const, and operator[] on a const object needs the key to exist, hence the contains()
  // test first. A reply without a `tag` array gives an empty list, but a suggestion lacking
  // `value` throws.
  if (data.is_object() && data.contains("tag") && data["tag"].is_array()) {
    for (const Json& tag : data["tag"]) out.push_back(tag.at("value").get<std::string>());
  }
  co_return out;
}

awaitable<Json> search_games(std::string keyword) {
  co_return co_await call_entry("search", "search.game", {{"keyword", keyword}}, nullptr);
}

awaitable<Json> search_manga(std::string keyword, int page_num, int page_size, Credential credential) {
  // Here the fields go in the fourth argument, which the other searches leave null, and the
  // keyword is spelt `key_word`.
  co_return co_await call_entry("search", "search.manga", nullptr,
                                {{"key_word", keyword}, {"page_num", page_num}, {"page_size", page_size}},
                                std::move(credential));
}

awaitable<Json> search_cheese(std::string keyword, int page_num, int page_size, OrderCheese order) {
  co_return co_await call_entry(
      "search", "search.cheese",
      {{"word", keyword}, {"page", page_num}, {"page_size", page_size}, {"sort_type", static_cast<int>(order)}}, nullptr);
}

}  // namespace mirawen::vidkit::search
