#pragma once
// Courses: a paid season of lessons (`CheeseList`) and one lesson (`CheeseVideo`). Course ids are an
// id space of their own. A lesson is no video handle: it carries its own copies of the video
// operations it supports, addressed by its aid and cid, which its course list or one metadata
// look-up supplies.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/text_write_key.hpp"
#include "vidkit/utils/danmaku.hpp"
#include "vidkit/video.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mirawen::vidkit::cheese {

class CheeseVideo;

class CheeseList {
 public:
  // Both ids -1: std::invalid_argument. With both, the season id is used.
  explicit CheeseList(std::int64_t season_id = -1, std::int64_t ep_id = -1, Credential credential = {});

  // Looked up from the episode once, when not given.
  awaitable<std::int64_t> get_season_id();
  void set_season_id(std::int64_t season_id);
  // Starts over from the episode and looks its season up at once.
  awaitable<void> set_ep_id(std::int64_t ep_id);
  awaitable<Json> get_meta();
  awaitable<Json> get_list_raw();
  // The lessons of the first page of 1000; each is remembered, so a lesson handle built later for
  // one of them knows its aid, cid and metadata without a request.
  awaitable<std::vector<CheeseVideo>> get_list();

  Credential credential;

 private:
  std::int64_t season_id_;
  std::int64_t ep_id_;
};

class CheeseVideo {
 public:
  explicit CheeseVideo(std::int64_t epid, Credential credential = {});

  std::int64_t get_epid() const { return epid_; }
  // Each from the metadata look-up when not yet known; nullopt when the course lists no such lesson.
  awaitable<std::optional<std::int64_t>> get_aid();
  awaitable<std::optional<std::int64_t>> get_cid();
  awaitable<Json> get_meta();
  awaitable<std::optional<CheeseList>> get_cheese();
  // Starts over for `epid` and looks its metadata up at once.
  awaitable<void> set_epid(std::int64_t epid);

  awaitable<Json> get_download_url();
  awaitable<Json> get_stat();
  awaitable<Json> get_pages();
  awaitable<Json> get_pbp();
  awaitable<Json> get_danmaku_view();
  // Segments of 6 minutes; with a date one request of that day's history (needs SESSDATA).
  awaitable<std::vector<Danmaku>> get_danmakus(std::optional<video::DmDate> date = std::nullopt,
                                               std::optional<int> from_seg = std::nullopt,
                                               std::optional<int> to_seg = std::nullopt);
  awaitable<std::string> get_danmaku_xml();
  awaitable<Json> send_danmaku(TextWriteKey, std::optional<Danmaku> danmaku = std::nullopt);
  awaitable<bool> has_liked();
  awaitable<Json> get_pay_coins();
  awaitable<Json> has_favoured();
  awaitable<Json> like(bool status = true);
  awaitable<Json> pay_coin(int num = 1, bool like = false);
  awaitable<Json> set_favorite(std::vector<std::int64_t> add_media_ids = {},
                               std::vector<std::int64_t> del_media_ids = {});

  std::optional<CheeseList> cheese;
  Credential credential;

 private:
  awaitable<void> look_up_meta();
  // The aid and cid as request values (null when unknown, which the pipeline drops).
  awaitable<Json> aid_value();
  awaitable<Json> cid_value();

  std::int64_t epid_;
  std::optional<std::int64_t> aid_;
  std::optional<std::int64_t> cid_;
  std::shared_ptr<const Json> meta_;
};

}  // namespace mirawen::vidkit::cheese
