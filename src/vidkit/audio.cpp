/*
 * Wraps the site's audio requests, each as one named entry of the "audio" table whose JSON answer
 * is returned as it comes. Audio and AudioList send their stored id, both under the key "sid",
 * with their own credential, while the free functions take an optional one. Nothing is cached, so
 * every call makes a new request.
 */
#include "vidkit/audio.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::audio {

awaitable<Json> Audio::get_info() {
  co_return co_await call_entry("audio", "audio_info.info", {{"sid", auid_}}, nullptr, credential_);
}

awaitable<Json> Audio::get_tags() {
  co_return co_await call_entry("audio", "audio_info.tag", {{"sid", auid_}}, nullptr, credential_);
}

awaitable<Json> Audio::get_download_url() {
  co_return co_await call_entry("audio", "audio_info.download_url", {{"sid", auid_}, {"privilege", 2}, {"quality", 2}},
                                nullptr, credential_);
}

awaitable<Json> Audio::add_coins(int num) {
  // The site reads all three from the query of this POST.
  co_return co_await call_entry("audio", "audio_operate.coin",
                                {{"sid", auid_}, {"multiply", num}, {"csrf", credential_.bili_jct.value_or("")}},
                                nullptr, credential_, CredentialCheck::sessdata);
}

awaitable<Json> AudioList::get_info() {
  co_return co_await call_entry("audio", "list_info.info", {{"sid", amid_}}, nullptr, credential_);
}

awaitable<Json> AudioList::get_tags() {
  co_return co_await call_entry("audio", "list_info.tag", {{"sid", amid_}}, nullptr, credential_);
}

// The page size is fixed at 100, so the 101st song is the first one on page 2.
awaitable<Json> AudioList::get_song_list(int pn) {
  co_return co_await call_entry("audio", "list_info.song_list", {{"sid", amid_}, {"pn", pn}, {"ps", 100}}, nullptr,
                                credential_);
}

awaitable<Json> get_user_stat(std::int64_t uid, std::optional<Credential> credential) {
  // An absent credential becomes an empty one, which makes the request go out without an account.
  co_return co_await call_entry("audio", "audio_info.user", {{"uid", uid}}, nullptr, credential.value_or(Credential{}));
}

awaitable<Json> get_hot_song_list(int pn, std::optional<Credential> credential) {
  co_return co_await call_entry("audio", "list_info.hot", {{"pn", pn}, {"ps", 100}}, nullptr,
                                credential.value_or(Credential{}));
}

}  // namespace mirawen::vidkit::audio
