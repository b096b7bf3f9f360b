#pragma once
// Understanding one video of the site on its own: its information and subtitle track read with
// its own signed requests, a mode that decides whether to download it, the download (two streams
// merged, or one stream), frames or frame grids, and the model's summary or illustrated note.

#include "corvane_bot/grid_frames.hpp"
#include "corvane_bot/llm.hpp"
#include "corvane_bot/settings.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"
#include "vidkit/utils/site_get.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::corvane_bot {

struct VideoAsset {
  std::string bvid;
  std::int64_t aid = 0;
  std::int64_t cid = 0;  // the first part's media
  std::string title;
  std::string up_name;
  std::string description;
  int duration = 0;  // seconds
  std::string url;   // the video's page on the main web host
  std::string cover_url;
  std::string subtitles;  // the text, or a bracketed placeholder beginning with "["
  std::string comments;   // supplied by the caller
  std::vector<std::filesystem::path> frames;
};

struct UnderstandingResult {
  std::string mode_used;
  bool downloaded = false;
  std::string skipped_download_reason;  // empty when downloaded
  VideoAsset asset;
  std::string summary;
  std::shared_ptr<const Json> gate;  // the smart gate's map; null when no gate ran
};

// Site cookies by name; sent only to the site's own hosts.
using SiteCookies = vidkit::SiteCookies;

// Setting value -> the site's quality number `qn`.
inline constexpr std::array<std::pair<std::string_view, int>, 5> VIDEO_QUALITY_MAP = {
    {{"best", 127}, {"1080p", 80}, {"720p", 64}, {"480p", 32}, {"360p", 16}}};
inline constexpr std::array<std::string_view, 5> VIDEO_QUALITY_OPTIONS = {"best", "1080p", "720p", "480p", "360p"};
// The quality number of a setting value; any value outside the map gives 127.
int video_quality_qn(std::string_view quality);

// The first "BV" + 10 letters or digits in `text`, else the trimmed text.
std::string extract_bvid(std::string_view text);
// One of "subtitle", "smart", "frames", "hybrid" (Chinese aliases accepted; anything else "smart").
std::string normalize_mode(std::string_view mode);
// Whether a subtitle text plausibly belongs to a video of this title.
bool subtitles_match_title(std::string_view title, std::string_view subtitles);

// ---- the media download, shared by VideoUnderstanding and the agent ---------------------------

// Whether `bvid` is exactly "BV" + 10 letters or digits: only such an id names a folder.
bool is_plain_bvid(std::string_view bvid);

// What the play-address and media requests of one video carry. `sign` adds the WBI signature to a
// parameter map: each caller keeps its own keys and signing scheme.
struct MediaRequestContext {
  std::string bvid;
  std::int64_t cid = 0;
  SiteCookies cookies;
  std::function<awaitable<Json>(Json)> sign;
};

// The time limit of one ffmpeg merge run for a video of `duration` seconds (0: unknown): 600 s
// plus the duration, so a merge stuck on a damaged stream cannot hold its caller for ever.
std::chrono::seconds merge_time_limit(int duration);

// The first listed separate video and audio streams (play address with `qn`, fnval 4048) fetched
// beside `target` and merged into it by `ffmpeg`: the audio as AAC 192 kbit/s, or both streams
// copied when that run fails. Nullopt when the answer is not code 0 or lists no separate streams.
// Throws on a failed transfer or a failed copy merge. The stream files are removed in every case,
// and `target` too when the merge failed.
awaitable<std::optional<std::filesystem::path>> download_merged_streams(const MediaRequestContext& media, int qn,
                                                                        const std::filesystem::path& target,
                                                                        const std::filesystem::path& ffmpeg,
                                                                        std::chrono::seconds merge_limit);

// The first single stream (play address with `qn`, fnval 0) fetched into `target`. Failed when the
// answer lists none; throws on a failed transfer.
awaitable<utils::Outcome> download_single_stream(const MediaRequestContext& media, int qn,
                                                 const std::filesystem::path& target);

class VideoUnderstanding {
 public:
  // Creates the download folder.
  VideoUnderstanding(BotSettings settings, ModelClient llm);

  const std::filesystem::path& download_root() const { return download_root_; }

  // Everything below fails with std::runtime_error carrying the text shown to the user (model
  // failures as ModelError, transport failures as they come).
  awaitable<UnderstandingResult> understand(std::string bvid_or_text, std::string mode = "", SiteCookies cookies = {});

  awaitable<VideoAsset> fetch_metadata(std::string bvid, SiteCookies cookies = {});
  // Fills `asset.subtitles`; the asset must outlive the call.
  awaitable<void> fetch_subtitles(VideoAsset& asset, SiteCookies cookies = {});
  // The downloaded video file, below download_root()/<BV id>/.
  awaitable<std::filesystem::path> download_video(VideoAsset asset, SiteCookies cookies = {});

  // Child-process steps; they block, so coroutines run them on the blocking pool.
  std::vector<std::filesystem::path> extract_frames(const std::filesystem::path& video, int count) const;
  int probe_duration(const std::filesystem::path& video) const;

  awaitable<Json> smart_gate(VideoAsset asset);
  awaitable<std::string> summarize_text_only(VideoAsset asset, std::shared_ptr<const Json> gate = nullptr);
  awaitable<std::string> summarize_with_frames(VideoAsset asset, bool with_subtitles);
  // The illustrated note: the model's Markdown with its screenshot markers cut from `video`.
  awaitable<std::string> summarize_with_grid(VideoAsset asset, std::filesystem::path video, std::vector<GridImage> grids,
                                             bool with_subtitles, std::string custom_prompt);

  // Deletes the file when it exists, ignoring failures.
  static void delete_downloaded_video(const std::filesystem::path& video);

 private:
  BotSettings settings_;
  ModelClient llm_;
  std::filesystem::path download_root_;
};

namespace detail {
// Test seam: forgets the process-wide WBI keys, so that a test sees the navigation reply of its own
// fake site whatever earlier tests in the same process fetched.
void forget_wbi_keys_for_tests();
}  // namespace detail

}  // namespace mirawen::corvane_bot
