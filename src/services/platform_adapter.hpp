#pragma once
// Recognition of what a user pasted as a video reference: a video of the site, a link of another
// video platform, a web page or a local file. Only the site's own videos are analysed; the other
// platforms are recognised and declined. Also follows the site's short links.

#include "utils/json.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::services {

inline constexpr std::array<std::string_view, 6> SUPPORTED_PLATFORMS = {"bilibili", "youtube", "douyin",
                                                                       "kuaishou", "web",     "local"};
// Display name of a platform (an unlabelled one shows its own name).
std::string platform_label(std::string_view platform);

// Short-link requests identify as a desktop browser.
inline constexpr std::string_view SHORT_LINK_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126 Safari/537.36";

// The final address of a site short link (HEAD, else GET, redirects followed), else `text`
// unchanged. Texts without the short-link host are returned at once. Blocking.
std::string resolve_bilibili_short_url(const std::string& text, double timeout = 10.0);

// "bilibili", "youtube", "douyin", "kuaishou", "web", "local" or "unknown".
std::string detect_platform(std::string_view text);
bool is_supported_video_input(std::string_view text);

// The platform's video id (empty when none). A site short link is resolved first.
std::string extract_video_id(const std::string& text, std::optional<std::string> platform = std::nullopt);
// The part number (at least 1) of a site video link, else nullopt. A short link is resolved first.
std::optional<int> extract_bilibili_p_number(const std::string& text);

// {"ok": platform supported, "platform", "video_id", "url"}; a site video's url becomes its page.
Json normalize_video_input(const std::string& text);

// The download proxy of other platforms: `platform_adapter.proxy`, else HTTPS_PROXY, else
// HTTP_PROXY (the network proxy is not consulted). Without `cfg` the in-memory document is read.
std::string get_proxy(const Json* cfg = nullptr);

// Whether the input can be analysed: {"ok", "message", "platform", "video_id", "url", ...}.
Json fetch_platform_metadata(const std::string& text);

struct PlatformDownload {
  std::optional<std::filesystem::path> audio_path;
  double duration = 0.0;  // seconds
  std::string video_id;
  std::string title;
  std::string error;      // non-empty on failure
};

// Downloads another platform's audio. No downloader for other platforms ships with this program,
// so the answer is always the "not installed" error.
PlatformDownload download_platform_video(const std::string& text);

}  // namespace mirawen::services
