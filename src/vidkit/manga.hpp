#pragma once
// Manga: following and unfollowing comics, the followed list, the daily updates and the home-page
// recommendations. Every request carries the common query device=pc, platform=web, nov=25.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mirawen::vidkit::manga {

// How the followed list is sorted; each adds its `order` and `wait_free` body fields.
enum class MangaOrderType { FOLLOW, UPDATE, READING, FREE };

// The site's comic index filters, offered to callers.
namespace MangaIndexFilter {
enum class Area { ALL = -1, CHINA = 1, JAPAN = 2, SOUTHKOREA = 6, OTHER = 5 };
enum class Order { HOT = 0, UPDATE = 1, RELEASE_DATE = 3 };
enum class Status { ALL = -1, FINISHED = 1, UNFINISHED = 0 };
enum class Payment { ALL = -1, FREE = 1, PAID = 2, WILL_BE_FREE = 3 };
enum class Style {
  ALL = -1, WARM = 999, ANCIENT = 997, FANTASY = 1016, IMAGING = 998, SUSPENSE = 1023, CITY = 1002,
  HISTORY = 1096, WUXIA = 1092, GAME = 1088, PARANORMAL = 1081, ALTERNATE = 1063, YOUTH = 1060,
  WEST_MAGIC = 1054, MORDEN = 1048, POSITIVE = 1028, SCIENCE_FICTION = 1027
};
}  // namespace MangaIndexFilter

class Manga {
 public:
  explicit Manga(std::int64_t manga_id, Credential credential = {})
      : manga_id_(manga_id), credential_(std::move(credential)) {}
  std::int64_t get_manga_id() const { return manga_id_; }
  const Credential& credential() const { return credential_; }

 private:
  std::int64_t manga_id_;
  Credential credential_;
};

// Follows (or with `status` false unfollows) a comic. Without `credential`, the manga's own one
// when it holds SESSDATA and bili_jct, else an empty one. Requires SESSDATA, then bili_jct.
awaitable<Json> set_follow_manga(Manga manga, bool status = true, std::optional<Credential> credential = std::nullopt);

// Requires SESSDATA.
awaitable<Json> get_followed_manga(int pn = 1, int ps = 15, MangaOrderType order = MangaOrderType::FOLLOW,
                                   Credential credential = {});

// A day: a calendar date (sent as YYYY-MM-DD) or a text sent unchanged.
using MangaDate = std::variant<std::chrono::year_month_day, std::string>;
// The comics updated on `date` (today's local date when absent), each as a Manga without credential.
awaitable<std::vector<Manga>> get_manga_update(std::optional<MangaDate> date = std::nullopt, int pn = 1, int ps = 8,
                                               Credential credential = {});
awaitable<std::vector<Manga>> get_manga_home_recommend(int pn = 1, std::string seed = "0", Credential credential = {});

}  // namespace mirawen::vidkit::manga
