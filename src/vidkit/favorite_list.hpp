#pragma once
// An account's favourite folders: a user's video folders and their contents, the account's
// favourites of topics, articles, courses and notes, and creating, changing and deleting video
// folders and their contents. `FavoriteList` names one folder by kind and id.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::vidkit::video {
class Video;
}

namespace mirawen::vidkit::favorite_list {

enum class FavoriteListType { VIDEO, ARTICLE, CHEESE };
enum class FavoriteListContentOrder { MTIME, VIEW, PUBTIME };
enum class SearchFavoriteListMode { ONLY = 0, ALL = 1 };

// The wire texts: "video", "articles", "pugvfav"; "mtime", "view", "pubtime".
std::string to_string(FavoriteListType type);
std::string to_string(FavoriteListContentOrder order);

class FavoriteList {
 public:
  explicit FavoriteList(FavoriteListType type_ = FavoriteListType::VIDEO,
                        std::optional<std::int64_t> media_id = std::nullopt, Credential credential = {});

  bool is_video_favorite_list() const { return type_ == FavoriteListType::VIDEO; }
  std::optional<std::int64_t> get_media_id() const { return media_id_; }
  FavoriteListType get_favorite_list_type() const { return type_; }

  // Each needs a media id (StatementException "视频收藏夹需要 media_id").
  awaitable<Json> get_info();
  // Video folders only (StatementException otherwise), before any request.
  awaitable<Json> get_content_video(int page = 1, std::optional<std::string> keyword = std::nullopt,
                                    FavoriteListContentOrder order = FavoriteListContentOrder::MTIME,
                                    SearchFavoriteListMode mode = SearchFavoriteListMode::ONLY, int tid = 0);
  // By kind: the article or course favourites, or this video folder's contents.
  awaitable<Json> get_content(int page = 1);
  awaitable<Json> get_content_ids_info();

  Credential credential;

 private:
  std::int64_t require_media_id() const;

  FavoriteListType type_;
  std::optional<std::int64_t> media_id_;
};

// The user's video folders (`list`, each with its `id`); with a video, whether it is in each.
awaitable<Json> get_video_favorite_list(std::int64_t uid, const video::Video* video = nullptr,
                                        Credential credential = {});
awaitable<Json> get_video_favorite_list_content(std::int64_t media_id, int page = 1,
                                                std::optional<std::string> keyword = std::nullopt,
                                                FavoriteListContentOrder order = FavoriteListContentOrder::MTIME,
                                                int tid = 0,
                                                SearchFavoriteListMode mode = SearchFavoriteListMode::ONLY,
                                                Credential credential = {});
awaitable<Json> get_topic_favorite_list(int page = 1, Credential credential = {});
awaitable<Json> get_article_favorite_list(int page = 1, Credential credential = {});
awaitable<Json> get_course_favorite_list(int page = 1, Credential credential = {});
awaitable<Json> get_note_favorite_list(int page = 1, Credential credential = {});
awaitable<Json> create_video_favorite_list(std::string title, std::string introduction = "", bool private_ = false,
                                           Credential credential = {});
awaitable<Json> modify_video_favorite_list(std::int64_t media_id, std::string title, std::string introduction = "",
                                           bool private_ = false, Credential credential = {});
awaitable<Json> delete_video_favorite_list(std::vector<std::int64_t> media_ids, Credential credential = {});
awaitable<Json> copy_video_favorite_list_content(std::int64_t media_id_from, std::int64_t media_id_to,
                                                 std::vector<std::int64_t> aids, Credential credential = {});
awaitable<Json> move_video_favorite_list_content(std::int64_t media_id_from, std::int64_t media_id_to,
                                                 std::vector<std::int64_t> aids, Credential credential = {});
awaitable<Json> delete_video_favorite_list_content(std::int64_t media_id, std::vector<std::int64_t> aids,
                                                   Credential credential = {});
awaitable<Json> clean_video_favorite_list_content(std::int64_t media_id, Credential credential = {});
awaitable<Json> get_favorite_collected(std::int64_t uid, int pn = 1, int ps = 20, Credential credential = {});

}  // namespace mirawen::vidkit::favorite_list
