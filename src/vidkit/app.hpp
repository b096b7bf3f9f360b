#pragma once
// The splash images of the mobile app. `mobi_app` is "android", "iphone" or "ipad"; `platform`
// is "android" or "ios".

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <optional>
#include <string>

namespace mirawen::vidkit::app {

// `birth`: the birthday as four digits (month and day), or empty.
awaitable<Json> get_loading_images(std::string mobi_app = "android", std::string platform = "android",
                                   int height = 1920, int width = 1080, long long build = 999999999,
                                   std::string birth = "", std::optional<Credential> credential = std::nullopt);
// The brand splash images; the request is signed with the application key.
awaitable<Json> get_loading_images_special(std::string mobi_app = "android", std::string platform = "android",
                                           int height = 1920, int width = 1080,
                                           std::optional<Credential> credential = std::nullopt);

}  // namespace mirawen::vidkit::app
