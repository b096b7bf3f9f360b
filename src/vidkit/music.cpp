/*
 * Fills in the parameters of the named music entries and hands back what call_entry returns,
 * unchanged. Only the homepage recommendations pass a credential on.
 */
#include "vidkit/music.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::music {
namespace {

// Works for both Lang and Genre because each has an ALL. The 0 behind ALL never reaches the
// request; other tags go out as their number, for example Lang::KOREA as 61.
template <typename Tag>
Json tag_value(Tag tag) {
  return tag == Tag::ALL ? Json("") : Json(static_cast<int>(tag));
}

}  // namespace

awaitable<Json> Music::get_info() {
  co_return co_await call_entry("music", "info.detail", {{"music_id", music_id_}}, nullptr);
}

awaitable<Json> Music::get_music_videos() {
  co_return co_await call_entry("music", "info.video_recommend_list", {{"music_id", music_id_}}, nullptr);
}

awaitable<Json> get_homepage_recommend(Credential credential) {
  co_return co_await call_entry("audio", "audio_info.homepage_recommend", nullptr, nullptr, std::move(credential));
}

// The order travels under `type`, NEW as 1 and HOT as 2. The paging values are passed on as given.
awaitable<Json> get_music_index_info(std::string keyword, MusicIndexTags::Lang lang, MusicIndexTags::Genre genre,
                                     MusicOrder order, int page_num, int page_size) {
  co_return co_await call_entry("audio", "audio_info.audio_list",
                                {{"type", static_cast<int>(order)},
                                 {"lang", tag_value(lang)},
                                 {"genre", tag_value(genre)},
                                 {"keyword", keyword},
                                 {"pn", page_num},
                                 {"ps", page_size}},
                                nullptr);
}

}  // namespace mirawen::vidkit::music
