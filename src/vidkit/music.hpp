#pragma once
// Music: the site's music index (songs that appear in videos), its recommendations, and one
// song's details and the videos that use it.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <string>

namespace mirawen::vidkit::music {

enum class MusicOrder { NEW = 1, HOT = 2 };

// Index tags; ALL sends the empty text.
namespace MusicIndexTags {
enum class Lang { ALL = 0, CHINESE = 3, EUROPE_AMERICA = 6, JAPAN = 7, KOREA = 61, OTHER = 1 };
enum class Genre {
  ALL = 0, POPULAR = 1, ROCK = 2, ELECTRONIC = 3, COUNTRYSIDE = 4, FOLK = 5, LIVE = 6, CLASSICAL = 7,
  NEW_CENTURY = 8, REGGAE = 9, BLUES = 10, RHYTHM_BLUES = 12, ORIGINAL = 13, WORLD = 14, CHILDREN = 15,
  LATIN = 16, PUNK = 17, MEDAL = 18, JAZZ = 19, HIP_HOP = 20, SINGER_SONGWRITER = 21, AMUSEMENT = 22, OTHER = 23
};
}  // namespace MusicIndexTags

// One song of the index, by its music id (the `music_id` a video's tag list carries).
class Music {
 public:
  explicit Music(std::string music_id) : music_id_(std::move(music_id)) {}
  const std::string& get_music_id() const { return music_id_; }

  awaitable<Json> get_info();
  awaitable<Json> get_music_videos();

 private:
  std::string music_id_;
};

awaitable<Json> get_homepage_recommend(Credential credential = {});
awaitable<Json> get_music_index_info(std::string keyword = "", MusicIndexTags::Lang lang = MusicIndexTags::Lang::ALL,
                                     MusicIndexTags::Genre genre = MusicIndexTags::Genre::ALL,
                                     MusicOrder order = MusicOrder::NEW, int page_num = 1, int page_size = 10);

}  // namespace mirawen::vidkit::music
