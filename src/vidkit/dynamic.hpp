#pragma once
// The dynamic area of the site client: feed posts and their pictures.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

namespace mirawen::vidkit {

class Picture;

namespace dynamic {

// Uploads a picture for a post (file field `file_up`, form `data`) and returns the reply's data:
// `image_url`, `image_width`, `image_height`, `img_size`. Needs SESSDATA and bili_jct.
awaitable<Json> upload_image(const Picture& image, const Credential& credential, Json data);
// The same with the form `biz` "new_dyn", `category` "daily".
awaitable<Json> upload_image(const Picture& image, const Credential& credential);

}  // namespace dynamic
}  // namespace mirawen::vidkit
