// Frame vision and the download it shares with speech recognition. Only the parts that need no
// image input are in place: with image input off (the default) nothing is analysed.

#include "brain/agent_brain.hpp"
#include "core/globals.hpp"
#include "utils/display.hpp"

namespace mirawen::brain {

awaitable<FrameCountDecision> BrainVideoMixin::_ai_decide_frame_count(std::string, double, std::vector<std::string>,
                                                                      std::string, std::string) {
  const auto count = core::frozen_settings().get_int(core::Setting::VISION_FRAME_COUNT);
  co_return FrameCountDecision{true, static_cast<int>(count), "固定帧数"};
}

awaitable<std::optional<std::string>> BrainVideoMixin::_extract_and_analyze_frames(std::filesystem::path, std::string,
                                                                                   std::string, std::string,
                                                                                   std::optional<int>) {
  if (!agent()._is_vision_globally_disabled()) utils::log("[EYE] 画面分析暂不可用，跳过抽帧", "WARN");
  co_return std::nullopt;
}

awaitable<std::optional<std::string>> BrainVideoMixin::_understand_with_vision_frames(std::string, std::string,
                                                                                     std::string) {
  if (!agent()._is_vision_globally_disabled()) utils::log("[EYE] 画面分析暂不可用，跳过抽帧", "WARN");
  co_return std::nullopt;
}

awaitable<std::optional<std::filesystem::path>> BrainVideoMixin::_download_video_for_asr(std::string bvid,
                                                                                       std::string label) {
  utils::log("[" + label + "] 视频下载暂不可用: " + bvid, "WARN");
  co_return std::nullopt;
}

}  // namespace mirawen::brain
