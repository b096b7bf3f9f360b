#pragma once
// The site's hosts, in one table, and the one place where an outgoing address may be rewritten.
// MIRAWEN_HOST_MAP ("host=http://127.0.0.1:PORT,other.host=...") is a test seam: a request or
// WebSocket to a mapped host goes to the mapped scheme and address instead, path and query kept.

#include <string>
#include <string_view>

namespace mirawen::vidkit {

// Scheme and host of each role, without a trailing slash.
inline constexpr std::string_view API_HOST = "https://api.bilibili.com";
inline constexpr std::string_view MAIN_HOST = "https://www.bilibili.com";
inline constexpr std::string_view PASSPORT_HOST = "https://passport.bilibili.com";
inline constexpr std::string_view SHORT_LINK_HOST = "https://b23.tv";
inline constexpr std::string_view SPACE_HOST = "https://space.bilibili.com";
inline constexpr std::string_view COMMENT_HOST = "https://comment.bilibili.com";
inline constexpr std::string_view LIVE_HOST = "https://live.bilibili.com";
inline constexpr std::string_view LIVE_API_HOST = "https://api.live.bilibili.com";
inline constexpr std::string_view LIVE_TRACE_HOST = "https://live-trace.bilibili.com";
inline constexpr std::string_view VC_API_HOST = "https://api.vc.bilibili.com";
inline constexpr std::string_view DYNAMIC_HOST = "https://t.bilibili.com";
inline constexpr std::string_view MANGA_HOST = "https://manga.bilibili.com";
inline constexpr std::string_view MALL_HOST = "https://mall.bilibili.com";
inline constexpr std::string_view GAME_HOST = "https://www.biligame.com";
inline constexpr std::string_view GAME_WIKI_HOST = "https://wiki.biligame.com";
inline constexpr std::string_view MEMBER_HOST = "https://member.bilibili.com";
inline constexpr std::string_view IMAGE_HOST = "https://i0.hdslb.com";
inline constexpr std::string_view SEARCH_HOST = "https://s.search.bilibili.com";
inline constexpr std::string_view APP_HOST = "https://app.bilibili.com";
inline constexpr std::string_view ACCOUNT_HOST = "https://account.bilibili.com";
inline constexpr std::string_view PBP_HOST = "https://bvc.bilivideo.com";
inline constexpr std::string_view SHOW_HOST = "https://show.bilibili.com";

// True for a host of the site's own domains (bilibili.com, b23.tv, hdslb.com, bilivideo.com,
// biligame.com and their subdomains); the site's cookies go to these hosts only.
bool is_site_host(std::string_view host);
// The same test for the host of a URL; false when it does not parse.
bool is_site_url(std::string_view url);

// `url` with scheme and authority replaced when MIRAWEN_HOST_MAP maps its host; a ws/wss URL
// takes ws for a mapped http address and wss for https. Unchanged otherwise.
std::string apply_host_map(std::string_view url);

}  // namespace mirawen::vidkit
