#pragma once
// Article, opus and note routes of the fake site at the site's own paths: an article page with its
// embedded state (added per cvid), the article information, like, favourite and coin; the opus
// detail (an unknown id answers the site's fallback detail); the public and private note details
// and the note picture upload, which serves each uploaded picture back at its address.

#include "support/fake_site.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace mirawen::test {

struct FakeArticlePaths {
  static constexpr const char* kPage = "/read/cv([0-9]+)/?";
  static constexpr const char* kView = "/x/article/viewinfo";
  static constexpr const char* kLike = "/x/article/like";
  static constexpr const char* kAddFavorite = "/x/article/favorites/add";
  static constexpr const char* kDelFavorite = "/x/article/favorites/del";
  static constexpr const char* kCoin = "/x/web-interface/coin/add";
  static constexpr const char* kOpusDetail = "/x/polymer/web-dynamic/v1/opus/detail";
  static constexpr const char* kPublicNote = "/x/note/publish/info";
  static constexpr const char* kPrivateNote = "/x/note/info";
  static constexpr const char* kNoteUpload = "/x/note/image/upload";
  static constexpr std::int64_t kAuthorMid = 77;
};

class FakeArticleSite {
 public:
  // Registers the routes on `site` (before its first request).
  explicit FakeArticleSite(FakeSite& site);

  // The page of `cvid` holds the state {"readInfo": read_info}.
  void add_article(std::int64_t cvid, Json read_info);
  // The opus detail of `id`.
  void add_opus(std::int64_t id, Json detail);
  // Note details: a public note by cvid, a private one by note id.
  void add_public_note(std::int64_t cvid, Json detail);
  void add_private_note(std::int64_t note_id, Json detail);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::test
