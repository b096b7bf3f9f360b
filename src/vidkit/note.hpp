#pragma once
// The note area of the site client.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

namespace mirawen::vidkit {

class Picture;

namespace note {

// Uploads a picture for a note (file field `file`) and returns the reply's data, whose `location`
// is the image's address without scheme ("//..."). Needs SESSDATA and bili_jct.
awaitable<Json> upload_image(const Picture& image, const Credential& credential);

}  // namespace note
}  // namespace mirawen::vidkit
