#pragma once
// The agent's concern of video understanding: a video becomes text for the decision model, from
// its subtitles when the model finds them sufficient, else from speech recognition and frame
// vision on a downloaded copy that is deleted afterwards. Failures come back as bracketed texts;
// "[视频理解不足:" marks a video that could not be understood at all.

#include "api/subtitles.hpp"
#include "brain/agent_record.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::brain {

// Which sources a mode uses; `judge` is the subtitle sufficiency judgement.
struct UnderstandModes {
  bool subtitle = true;
  bool asr = true;
  bool vision = true;
  bool judge = true;
};
// The flags of a lower-case mode name; an unknown name or "" is the default flow.
UnderstandModes understand_modes(std::string_view mode);

struct FrameCountDecision {
  bool extract = true;
  int count = 0;
  std::string reason;
};

// The frame-count names, read once when the program starts.
struct FrameCountSettings {
  bool smart = false;  // SMART_FRAME_ENABLED
  int fixed = 8;       // VISION_FRAME_COUNT
  int min = 10;        // SMART_FRAME_MIN
  int max = 60;        // SMART_FRAME_MAX
  static FrameCountSettings frozen();
};

// The positions of the frames sent to the vision model out of `n` extracted ones in name order:
// at most min(`count`, 60), evenly spread (position floor(i * n / k)).
std::vector<std::size_t> frame_sample_positions(std::size_t n, int count);

// Deletes a downloaded video together with the folder of its own download.
void remove_downloaded_video(const std::filesystem::path& video);

class BrainVideoMixin : public virtual AgentRecord {
 public:
  // (success, text): the material for the decision model, or a bracketed reason.
  awaitable<std::pair<bool, std::string>> understand_video_for_decision(std::string bvid, std::string title = "",
                                                                        std::string mode = "");
  awaitable<std::pair<bool, std::string>> _understand_super_smart(std::string bvid, std::string title = "",
                                                                  std::string mode = "");
  // Whether a subtitle is almost only music marks (lengths in code points).
  static bool _is_music_only_subtitle(std::string_view text);
  // (sufficient, reason).
  awaitable<std::pair<bool, std::string>> _ai_judge_subtitle_sufficiency(
      std::string title, std::string subtitle, std::vector<std::string> tags, std::string category, double duration,
      std::string cover_desc, std::string video_desc);
  awaitable<api::SubtitleVerdict> _ai_verify_subtitle_content(std::string title, std::string text,
                                                              std::string video_desc);

  // ---- frame vision and the download it shares with speech recognition
  awaitable<FrameCountDecision> _ai_decide_frame_count(std::string title, double duration,
                                                       std::vector<std::string> tags, std::string category,
                                                       std::string subtitle);
  // The same under the given settings.
  awaitable<FrameCountDecision> _ai_decide_frame_count(FrameCountSettings settings, std::string title,
                                                       double duration, std::vector<std::string> tags,
                                                       std::string category, std::string subtitle);
  // A study note from timeline grids of the file, or nullopt.
  awaitable<std::optional<std::string>> _analyze_timeline_grids(std::filesystem::path video, std::string title,
                                                                std::string subtitle);
  awaitable<std::optional<std::string>> _extract_and_analyze_frames(std::filesystem::path video, std::string bvid,
                                                                    std::string title, std::string subtitle,
                                                                    std::optional<int> count);
  awaitable<std::optional<std::string>> _understand_with_vision_frames(std::string bvid, std::string title,
                                                                       std::string subtitle);
  // The first page of the video as one MP4 file in a folder of its own below the system's temporary
  // folder ("bilibili_asr"), or nullopt; never throws. The caller deletes it with
  // remove_downloaded_video.
  awaitable<std::optional<std::filesystem::path>> _download_video_for_asr(std::string bvid,
                                                                          std::string label = "ASR下载");
};

}  // namespace mirawen::brain
