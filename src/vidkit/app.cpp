/*
 * Requests the mobile app's splash images through two named API entries, passing the caller's
 * device description on as query parameters. Both calls are coroutines that return the answer of
 * call_entry as it comes.
 */
#include "vidkit/app.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>

namespace mirawen::vidkit::app {

awaitable<Json> get_loading_images(std::string mobi_app, std::string platform, int height, int width, long long build,
                                   std::string birth, std::optional<Credential> credential) {
  // Without a credential a default-constructed one is passed, so the call needs no login details
  // from its caller.
  co_return co_await call_entry("app", "splash.list",
                                {{"build", build},
                                 {"mobi_app", mobi_app},
                                 {"platform", platform},
                                 {"height", height},
                                 {"width", width},
                                 {"birth", birth}},
                                nullptr, credential.value_or(Credential{}));
}

awaitable<Json> get_loading_images_special(std::string mobi_app, std::string platform, int height, int width,
                                           std::optional<Credential> credential) {
  // This entry names the size screen_height and screen_width, unlike splash.list, and takes the
  // current Unix time in seconds, read when the coroutine runs.
  co_return co_await call_entry("app", "splash.brand",
                                {{"mobi_app", mobi_app},
                                 {"platform", platform},
                                 {"screen_height", height},
                                 {"screen_width", width},
                                 {"ts", static_cast<std::int64_t>(std::time(nullptr))}},
                                nullptr, credential.value_or(Credential{}));
}

}  // namespace mirawen::vidkit::app
