#pragma once
// Publishing a video of one or more pages and editing a published one. `VideoMeta` checks the
// description and turns it into the submit body; `VideoUploader` picks an upload line, sends every
// page to the upload store in chunks, uploads the cover and submits; `VideoEditor` loads a
// published video's settings, optionally replaces its cover and submits the changed description.
// Both run as one cancellable task and report progress as named events.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/utils/async_event.hpp"
#include "vidkit/utils/cancellable_task.hpp"
#include "vidkit/utils/picture.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirawen::vidkit::topic {
class Topic;
}

namespace mirawen::vidkit::video_uploader {

// ---- commercial orders --------------------------------------------------------------------------

enum class VideoPorderType { FIREWORK, OTHER };
enum class VideoPorderIndustry {
  MOBILE_GAME = 1, CONSOLE_GAME = 20, WEB_GAME = 21, PC_GAME = 22, PC_NETWORK_GAME = 23, SOFTWARE_APPLICATION = 2,
  DAILY_NECESSITIES_AND_COSMETICS = 3, CLOTHING_SHOES_AND_HATS = 4, LUGGAGE_AND_ACCESSORIES = 5,
  FOOD_AND_BEVERAGE = 6, PUBLISHING_AND_MEDIA = 7, COMPUTER_HARDWARE = 8, OTHER = 9, MEDICAL = 213, FINANCE = 214
};
enum class VideoPorderShowType {
  LOGO = 15, OTHER = 10, SPOKEN_AD = 11, PATCH = 12, TVC_IMBEDDED = 14, CUSTOMIZED_AD = 19,
  PROGRAM_SPONSORSHIP = 18, SLOGAN = 17, QR_CODE = 16, SUBTITLE_PROMOTION = 13
};
// The map each order type starts from.
Json porder_type_value(VideoPorderType type);

struct VideoPorderMeta {
  VideoPorderMeta(VideoPorderType type = VideoPorderType::FIREWORK,
                  std::optional<VideoPorderIndustry> industry = std::nullopt, std::optional<std::string> brand_name = std::nullopt,
                  std::vector<VideoPorderShowType> show_types = {});
  // "flow_id" and the info map started from the type's map: the body's "porder".
  Json to_json() const;

  VideoPorderType type;
  std::optional<VideoPorderIndustry> industry;
  std::optional<std::string> brand_name;
  std::vector<VideoPorderShowType> show_types;
};

// ---- the description ------------------------------------------------------------------------------

using Cover = std::variant<Picture, std::string>;  // a picture or a file path

struct VideoMetaArgs {
  std::int64_t tid = 0;
  std::string title;
  std::string desc;
  Cover cover;
  // A list (at most 10), or one text split at every ","; absent is an error.
  std::optional<std::variant<std::vector<std::string>, std::string>> tags;
  std::optional<std::variant<std::int64_t, const topic::Topic*>> topic;
  std::optional<std::int64_t> mission_id;
  bool original = true;
  std::optional<std::string> source;
  bool recreate = false, no_reprint = false, open_elec = false, up_selection_reply = false, up_close_danmu = false,
       up_close_reply = false, lossless_music = false, dolby = false;
  std::shared_ptr<const Json> subtitle;  // a map; null: absent
  std::optional<std::string> dynamic;
  std::optional<std::string> neutral_mark;
  // Unix seconds, or a moment.
  std::optional<std::variant<std::int64_t, std::chrono::system_clock::time_point>> delay_time;
  std::optional<VideoPorderMeta> porder;
  bool watermark = false;
};

class VideoMeta {
 public:
  // Checks the values; a bad one throws std::invalid_argument with the site's message.
  explicit VideoMeta(VideoMetaArgs args);

  // The submit body (absent top-level fields left out).
  Json to_submit_body() const;
  // Checks tags, zone, topic, cover and schedule against the site; true, or std::invalid_argument.
  awaitable<bool> verify(Credential credential);

  std::int64_t tid;
  std::string title;
  std::string desc;
  Picture cover;
  std::vector<std::string> tags;
  std::optional<std::int64_t> topic_id, mission_id;
  bool original;
  std::optional<std::string> source;
  bool recreate, no_reprint, open_elec, up_selection_reply, up_close_danmu, up_close_reply, lossless_music, dolby;
  std::shared_ptr<const Json> subtitle;
  std::optional<std::string> dynamic;
  std::optional<std::string> neutral_mark;
  std::optional<std::int64_t> delay_time;
  std::optional<VideoPorderMeta> porder;
  bool watermark;
};

// The cover URL; the picture is sent as PNG (a passed picture is converted in place). Needs bili_jct.
awaitable<std::string> upload_cover(Cover& cover, Credential credential);
// Topics open to a zone: maps with "topic_id" and "mission_id". Needs SESSDATA.
awaitable<Json> get_available_topics(std::int64_t tid, Credential credential);
awaitable<Json> get_missions(std::int64_t tid = 0, Credential credential = {});

// ---- uploads --------------------------------------------------------------------------------------

enum class Lines { BDA2, QN, WS, BLDSA };
std::string_view line_code(Lines line);

class VideoUploaderPage {
 public:
  VideoUploaderPage(std::string path, std::string title, std::string description = "");
  // The file's size, measured on first use.
  std::int64_t get_size();
  Json to_json() const;

  std::string path;
  std::string title;
  std::string description;

 private:
  std::optional<std::int64_t> size_;
};

enum class VideoUploaderEvents {
  PREUPLOAD, PREUPLOAD_FAILED, PRE_PAGE, PRE_CHUNK, AFTER_CHUNK, CHUNK_FAILED, PRE_PAGE_SUBMIT, PAGE_SUBMIT_FAILED,
  AFTER_PAGE_SUBMIT, AFTER_PAGE, PRE_COVER, AFTER_COVER, COVER_FAILED, PRE_SUBMIT, SUBMIT_FAILED, AFTER_SUBMIT,
  COMPLETED, ABORTED, FAILED
};
enum class VideoEditorEvents {
  PRELOAD, AFTER_PRELOAD, PRELOAD_FAILED, PRE_COVER, AFTER_COVER, COVER_FAILED, PRE_SUBMIT, SUBMIT_FAILED,
  AFTER_SUBMIT, COMPLETED, ABORTED, FAILED
};
// The names dispatched ("COMPLETE" for COMPLETED).
std::string_view event_name(VideoUploaderEvents event);
std::string_view event_name(VideoEditorEvents event);

class VideoUploader : public AsyncEvent {
 public:
  // The cover is the description's.
  VideoUploader(std::vector<VideoUploaderPage> pages, VideoMeta meta, Credential credential,
                std::optional<Lines> line = std::nullopt);
  // A ready map of submit fields, with the cover to upload.
  VideoUploader(std::vector<VideoUploaderPage> pages, const Json& meta, Credential credential, Cover cover,
                std::optional<Lines> line = std::nullopt);

  // Chooses the line, uploads, submits: the submit result, or nothing when aborted. A failure
  // dispatches its step's event, then FAILED, and is raised again.
  awaitable<std::optional<Json>> start();
  awaitable<void> abort();

 private:
  void emit(VideoUploaderEvents event, Json data);
  awaitable<std::shared_ptr<const Json>> choose_line();
  awaitable<Json> run();
  awaitable<Json> upload_page(VideoUploaderPage& page);
  awaitable<Json> submit(Json videos, const std::string& cover_url);

  std::vector<VideoUploaderPage> pages_;
  std::optional<VideoMeta> meta_;
  std::shared_ptr<const Json> meta_map_;
  Credential credential_;
  Cover cover_;
  std::optional<Lines> wanted_line_;
  std::shared_ptr<const Json> line_;  // the chosen line map; null: none
  CancellableTask task_;
};

class VideoEditor : public AsyncEvent {
 public:
  // Sets the map's "aid" from the bvid. An empty cover text keeps the video's cover.
  VideoEditor(std::string bvid, Json meta, Cover cover = std::string(),
              std::optional<Credential> credential = std::nullopt);

  // Loads, edits and submits: {"bvid"}, or nothing when aborted.
  awaitable<std::optional<Json>> start();
  awaitable<void> abort();

  const Json& meta() const { return *meta_; }

 private:
  void emit(VideoEditorEvents event, Json data);
  awaitable<Json> run();

  std::string bvid_;
  std::shared_ptr<Json> meta_;
  Cover cover_;
  Credential credential_;
  std::shared_ptr<Json> settings_;
  CancellableTask task_;
};

// "upcdn<code>" in a store endpoint of the site's pattern replaced by the line's "upcdn" code;
// other endpoints unchanged.
std::string rewrite_endpoint(const std::string& endpoint, const Json& line);
// The upload's "filename": the completion's "key" without one leading "/" and its extension.
std::string filename_from_key(std::string_view key);

namespace detail {
// Test seam: the lines file's content from now on; null behaves as a missing file.
void override_lines_for_tests(Json lines);
void reset_lines_for_tests();
}  // namespace detail

}  // namespace mirawen::vidkit::video_uploader
