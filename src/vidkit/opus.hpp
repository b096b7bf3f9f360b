#pragma once
// Picture posts: a handle on one post, named by its id (the same number as its dynamic's id). It
// reads the post, renders it as Markdown, loads its pictures, and likes, favourites, coins and lists
// reactions through the dynamic or the article of the same post.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/article.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/utils/picture.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::vidkit::opus {

class Opus {
 public:
  explicit Opus(std::int64_t opus_id, Credential credential = {})
      : opus_id_(opus_id), credential_(std::move(credential)) {}

  std::int64_t get_opus_id() const { return opus_id_; }
  const Credential& credential() const { return credential_; }

  // The detail, fetched once per handle; every call checks it (ArgsException "传入的 opus_id 不正确"
  // for an id that names no post) and records in the cache pool whether the post is an article's.
  awaitable<Json> get_info();
  // Answers from the cache pool when it knows the id.
  awaitable<bool> is_article();
  // ArgsException "提供的动态无对应专栏" when the post is no article's.
  awaitable<article::Article> turn_to_article();
  dynamic::Dynamic turn_to_dynamic() const;
  // A front matter of the whole detail, a heading of the title, then the paragraphs.
  awaitable<std::string> markdown();
  // The picture maps of the picture paragraphs of the last content module, in order.
  awaitable<Json> get_images_raw_info();
  awaitable<std::vector<Picture>> get_images();

  awaitable<Json> set_like(bool status);
  awaitable<Json> set_favorite(bool status = true);
  awaitable<Json> add_coins();
  awaitable<Json> get_reaction(std::string offset = "");
  // The article's cvid of an article's post (`rid_str` of the detail).
  awaitable<std::int64_t> get_rid();

 private:
  std::int64_t opus_id_;
  Credential credential_;
  std::shared_ptr<const Json> detail_;
};

}  // namespace mirawen::vidkit::opus
