#pragma once
// Subtitles and bullet comments of a video, an episode or a course lesson written to files: one
// subtitle track as SRT, ASS, LRC or a simplified JSON, and the bullet comments (from their segments
// or from the XML file) laid out as an ASS file.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/video.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mirawen::vidkit::cheese {
class CheeseVideo;
}

namespace mirawen::vidkit::ass {

// The subtitle tracks of one page and, once fetched, one track's cues.
class AssSubtitleObject {
 public:
  // `json_lan_list`: the player information's tracks ("lan", "lan_doc", "subtitle_url") of a page
  // of `obj` (the tracks carry everything needed later; the video is not kept).
  AssSubtitleObject(Json json_lan_list, video::Video& obj, std::optional<std::string> lan_set = std::nullopt);

  // (codes, display names) of the tracks with a language code, in list order.
  std::pair<std::vector<std::string>, std::vector<std::optional<std::string>>> get_lan_list() const;
  // Fetches the track whose code or display name is `lan_set` (or the one selected before, else the
  // first); none: ArgsException("没有找到指定字幕").
  awaitable<Json> request_ass_data_json(std::optional<std::string> lan_set = std::nullopt);
  // The last text produced, else the fetched track's JSON text (fetching it first).
  awaitable<std::string> request_ass_data_str(std::optional<std::string> lan_set = std::nullopt);

  // Each needs a fetched track (else ArgsException("未进行字幕数据请求")) and becomes the last text.
  std::string to_srt();
  std::string to_ass();
  std::string to_lrc();
  std::string to_simple_json_str();
  // [{"cnt", "start_time", "content", "end_time"}, ...]; not kept as text.
  Json to_simple_json() const;
  // The last text, else the track's JSON text; neither: ArgsException("未进行字幕数据请求").
  std::string str() const;

 private:
  const Json& cues() const;

  std::shared_ptr<const Json> tracks_;
  std::optional<std::string> lan_;
  std::shared_ptr<const Json> subtitle_;
  std::optional<std::string> last_text_;
};

// The tracks of a page. A credential with SESSDATA replaces the object's; without one the object's
// own must have it (CredentialNoSessdataException). An episode uses its own cid.
awaitable<AssSubtitleObject> request_subtitle_languages(video::Video& obj, std::optional<int> page_index = 0,
                                                        std::optional<std::int64_t> cid = std::nullopt,
                                                        std::optional<Credential> credential = std::nullopt);
// The tracks with one fetched: by `lan_code`, and on any failure once more by `lan_name`.
awaitable<AssSubtitleObject> request_subtitle(video::Video& obj, std::optional<int> page_index = 0,
                                              std::optional<std::int64_t> cid = std::nullopt,
                                              std::optional<std::string> lan_name = std::nullopt,
                                              std::optional<std::string> lan_code = std::nullopt,
                                              std::optional<Credential> credential = std::nullopt);

// One track converted and written to `out` (created or replaced), UTF-8.
struct SubtitleFileOptions {
  std::optional<int> page_index = 0;
  std::optional<std::int64_t> cid = std::nullopt;
  std::optional<std::string> lan_name = "中文（自动生成）";
  std::optional<std::string> lan_code = "ai-zh";
  std::optional<Credential> credential = std::nullopt;
};
awaitable<void> make_ass_file_subtitle(video::Video& obj, std::filesystem::path out = "test.ass",
                                       SubtitleFileOptions options = {});
awaitable<void> make_srt_file_subtitle(video::Video& obj, std::filesystem::path out = "test.srt",
                                       SubtitleFileOptions options = {});
awaitable<void> make_lrc_file_subtitle(video::Video& obj, std::filesystem::path out = "test.lrc",
                                       SubtitleFileOptions options = {});
awaitable<void> make_simple_json_file_subtitle(video::Video& obj, std::filesystem::path out = "test.json",
                                               SubtitleFileOptions options = {});

// A video (an episode is one) or a course lesson; a null pointer is refused with
// ArgsException("请传入 Video/Episode/CheeseVideo 类！").
using DanmakuSource = std::variant<video::Video*, cheese::CheeseVideo*>;

struct DanmakuAssOptions {
  std::optional<int> page = 0;  // a plain video's page, when no cid is given
  std::optional<std::int64_t> cid = std::nullopt;
  std::string font_name = "Simsun";
  double font_size = 25.0;
  double alpha = 1;        // text opacity, 0 to 1
  double fly_time = 7;     // seconds a scrolling comment stays
  double static_time = 5;  // seconds a fixed comment stays
};
// The bullet comments from their segments; `date` (history of that day) applies to plain videos.
awaitable<void> make_ass_file_danmakus_protobuf(DanmakuSource obj, std::filesystem::path out = "test.ass",
                                                DanmakuAssOptions options = {},
                                                std::optional<video::DmDate> date = std::nullopt);
// The bullet comments from the XML file.
awaitable<void> make_ass_file_danmakus_xml(DanmakuSource obj, std::filesystem::path out = "test.ass",
                                           DanmakuAssOptions options = {});

}  // namespace mirawen::vidkit::ass
