#pragma once
// Stand-in for the pictures area and the dynamic area's picture upload, which comments with pictures
// go through: `Picture` keeps only what an upload needs (the encoded bytes and their format), and
// `dynamic::upload_image` has the dynamic area's shape. Both give way to the areas themselves.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/clients/base.hpp"
#include "vidkit/credential.hpp"

#include <string>

namespace mirawen::vidkit {

class Picture {
 public:
  // Bytes of an encoded image and its format as a file extension ("png", "jpg", ...).
  static Picture from_content(std::string content, std::string format);

  // The picture as an upload file: its bytes in a new scratch file of the temporary folder (the
  // caller removes it).
  BiliAPIFile _to_biliapifile() const;

  std::string imageType;
  std::string content;
};

namespace dynamic {
// Uploads a picture for a post (needs SESSDATA and bili_jct). `data` null: biz "new_dyn" and
// category "daily". The reply's data carries `image_url`, `image_width`, `image_height`, `img_size`.
awaitable<Json> upload_image(Picture image, Credential credential, Json data);
}  // namespace dynamic

}  // namespace mirawen::vidkit
