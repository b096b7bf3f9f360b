#pragma once
// The site's audio section: a track (information, tags, download address, coins), an audio list
// (information, tags, songs), a user's audio statistics and the hot audio lists.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>

namespace mirawen::vidkit::audio {

class Audio {
 public:
  explicit Audio(std::int64_t auid, Credential credential = {}) : auid_(auid), credential_(std::move(credential)) {}

  std::int64_t get_auid() const { return auid_; }
  const Credential& credential() const { return credential_; }

  awaitable<Json> get_info();
  awaitable<Json> get_tags();
  awaitable<Json> get_download_url();
  // Requires SESSDATA.
  awaitable<Json> add_coins(int num = 2);

 private:
  std::int64_t auid_;
  Credential credential_;
};

class AudioList {
 public:
  explicit AudioList(std::int64_t amid, Credential credential = {})
      : amid_(amid), credential_(std::move(credential)) {}

  std::int64_t get_amid() const { return amid_; }
  const Credential& credential() const { return credential_; }

  awaitable<Json> get_info();
  awaitable<Json> get_tags();
  // One page of 100 songs.
  awaitable<Json> get_song_list(int pn = 1);

 private:
  std::int64_t amid_;
  Credential credential_;
};

// A user's audio statistics (listens, followers).
awaitable<Json> get_user_stat(std::int64_t uid, std::optional<Credential> credential = std::nullopt);
// One page of 100 hot audio lists.
awaitable<Json> get_hot_song_list(int pn = 1, std::optional<Credential> credential = std::nullopt);

}  // namespace mirawen::vidkit::audio
