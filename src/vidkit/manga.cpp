/*
 * Sends the manga requests through call_entry, each with the same common query and its own body.
 * The follow and followed-list calls return the site's JSON as it is, while the update and
 * recommendation calls reduce the reply's `list` to Manga objects that carry only an id.
 */
#include "vidkit/manga.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace mirawen::vidkit::manga {
namespace {

Json common_params() { return {{"device", "pc"}, {"platform", "web"}, {"nov", 25}}; }

std::string date_text(const std::optional<MangaDate>& date) {
  if (date && std::holds_alternative<std::string>(*date)) return std::get<std::string>(*date);
  int year, month, day;
  if (date) {
    const auto& ymd = std::get<std::chrono::year_month_day>(*date);
    year = static_cast<int>(ymd.year());
    // A chrono month converts explicitly only to unsigned, hence the two casts.
    month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  } else {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, so concurrent calls share no buffer.
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0: 124, 0 and 5 give "2024-01-05".
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::vector<Manga> mangas_of(const Json& reply) {
  std::vector<Manga> out;
  // A reply without `list`, or an entry without `comic_id`, makes at() throw; an empty list gives
  // an empty vector.
  for (const auto& entry : reply.at("list")) out.emplace_back(entry.at("comic_id").get<std::int64_t>());
  return out;
}

}  // namespace

awaitable<Json> set_follow_manga(Manga manga, bool status, std::optional<Credential> credential) {
  if (!credential) {
    // The manga's own credential is used only when it holds both cookies; a credential passed by
    // the caller is taken unchecked here and left to the check in call_entry.
    const Credential& own = manga.credential();
    credential = own.has_sessdata() && own.has_bili_jct() ? own : Credential{};
  }
  co_return co_await call_entry("manga", status ? "operate.add_favorite" : "operate.del_favorite", common_params(),
                                {{"comic_ids", std::to_string(manga.get_manga_id())}}, std::move(*credential),
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> get_followed_manga(int pn, int ps, MangaOrderType order, Credential credential) {
  // READING and FREE both send order 3; only `wait_free`, 1 for FREE, tells them apart.
  const int order_value = order == MangaOrderType::FOLLOW ? 1 : order == MangaOrderType::UPDATE ? 2 : 3;
  co_return co_await call_entry("manga", "info.followed_manga", common_params(),
                                {{"page_num", pn},
                                 {"page_size", ps},
                                 {"order", order_value},
                                 {"wait_free", order == MangaOrderType::FREE ? 1 : 0}},
                                std::move(credential), CredentialCheck::sessdata);
}

awaitable<std::vector<Manga>> get_manga_update(std::optional<MangaDate> date, int pn, int ps, Credential credential) {
  const Json reply = co_await call_entry("manga", "info.update", common_params(),
                                         {{"date", date_text(date)}, {"page_num", pn}, {"page_size", ps}},
                                         std::move(credential));
  co_return mangas_of(reply);
}

awaitable<std::vector<Manga>> get_manga_home_recommend(int pn, std::string seed, Credential credential) {
  const Json reply =
      co_await call_entry("manga", "info.home_recommend", common_params(), {{"page_num", pn}, {"seed", seed}},
                          std::move(credential));
  co_return mangas_of(reply);
}

}  // namespace mirawen::vidkit::manga
