/*
 * Sorts a pasted text into a platform name, then derives the video id, part number and page
 * address from it. normalize_video_input is the centre: it asks detect_platform first and hands
 * the answer to extract_video_id, and fetch_platform_metadata adds a message for the user on top.
 * Short links are resolved by a blocking request wherever an id or part number is read, so those
 * calls can wait on the network while detect_platform never does. No answer is cached between
 * calls.
 */
#include "services/platform_adapter.hpp"

#include "services/proxy_config.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/hosts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <system_error>

namespace mirawen::services {
namespace {

constexpr std::string_view kSiteDomain = "bilibili.com";
constexpr std::string_view kSiteVideoPage = "https://www.bilibili.com/video/";
constexpr std::string_view kSiteShortHost = "b23.tv";

// Hosts recognised as another platform only when they stand at a host boundary, so that an address
// that merely contains their letters (for example "books.com") is not taken for that platform.
const utils::Regex& kuaishou_host() {
  // After the name only an end, slash, colon, query or fragment is accepted, so "v.kuaishou.com/x"
  // matches while "ks.com.example" does not.
  static const utils::Regex re(R"((?:^|[/.@])(?:kuaishou\.com|ks\.com)(?:[/:?#]|$))", utils::Regex::kIgnoreCase);
  return re;
}

const utils::Regex& bv_id() {
  static const utils::Regex re(R"(\bBV[0-9A-Za-z]{10}\b)");
  return re;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_short_host(std::string_view text) { return contains(utils::ascii_lower(text), kSiteShortHost); }

std::string first_group(const utils::Regex& re, std::string_view text, std::size_t group = 1) {
  auto m = re.search(text);
  return m ? std::string(m->str(group)) : std::string();
}

std::string resolve_if_short(const std::string& text) {
  return has_short_host(text) ? resolve_bilibili_short_url(text) : text;
}

// The address a request ends at after redirects, or nullopt when it fails below HTTP.
std::optional<std::string> final_address(const char* method, const std::string& url, double timeout) {
  vidkit::HttpRequest req;
  req.method = method;
  // The site's hosts are mapped like every other site request's.
  req.url = vidkit::apply_host_map(url);
  req.timeout = timeout;
  req.headers = {{"User-Agent", std::string(SHORT_LINK_USER_AGENT)}};
  // The coroutine runs on a private context in the calling thread: run() returns once the request
  // is finished, so get() below finds the future ready and rethrows what the request threw.
  // Calling get() before run() would wait forever.
  boost::asio::io_context ctx;
  auto result = boost::asio::co_spawn(ctx, vidkit::http_request(std::move(req)), boost::asio::use_future);
  ctx.run();
  try {
    // The status is not looked at, so an HTTP error page still yields its address and no GET
    // follows the HEAD.
    return result.get().url;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string resolve_bilibili_short_url(const std::string& text, double timeout) {
  if (!has_short_host(text)) return text;
  std::string url(utils::strip(text));
  std::optional<std::string> final = final_address("HEAD", url, timeout);
  if (!final) final = final_address("GET", url, timeout);
  return final && !final->empty() ? *final : text;
}

std::string platform_label(std::string_view platform) {
  if (platform == "bilibili") return "B站";
  if (platform == "youtube") return "YouTube";
  if (platform == "douyin") return "抖音";
  if (platform == "kuaishou") return "快手";
  if (platform == "web") return "网页";
  if (platform == "local") return "本地文件";
  return std::string(platform);
}

std::string detect_platform(std::string_view text) {
  std::string t(utils::strip(text));
  if (t.empty()) return "unknown";
  std::string lower = utils::ascii_lower(t);
  // A BV id anywhere wins over every later test, so a local file named with one counts as the
  // site's video, and so does another platform's link that carries one.
  if (bv_id().contains(t) || contains(lower, std::string(kSiteDomain) + "/video/") ||
      contains(lower, kSiteShortHost))
    return "bilibili";
  if (contains(lower, "youtube.com/watch") || contains(lower, "youtube.com/shorts/") || contains(lower, "youtu.be/"))
    return "youtube";
  if (contains(lower, "douyin.com") || contains(lower, "iesdouyin.com")) return "douyin";
  if (kuaishou_host().contains(lower)) return "kuaishou";
  // A site address that is neither a video page nor carries a BV id is kept out of "web" and ends
  // as "unknown".
  if ((lower.starts_with("http://") || lower.starts_with("https://")) && !contains(lower, "bilibili")) return "web";
  std::error_code ec;
  std::filesystem::path p(t);
  // Relative paths are refused before the disk is asked. The error_code form of exists() does not
  // throw on a path it cannot examine; that path counts as absent.
  if (p.is_absolute() && std::filesystem::exists(p, ec)) return "local";
  return "unknown";
}

bool is_supported_video_input(std::string_view text) {
  std::string platform = detect_platform(text);
  for (auto p : SUPPORTED_PLATFORMS) {
    if (p == platform) return true;
  }
  return false;
}

std::string extract_video_id(const std::string& text, std::optional<std::string> platform) {
  std::string t = resolve_if_short(std::string(utils::strip(text)));
  std::string p = platform ? *platform : detect_platform(t);
  if (p == "bilibili") {
    auto m = bv_id().search(t);
    return m ? std::string(m->str()) : std::string();
  }
  if (p == "youtube") {
    static const utils::Regex re(R"((?:v=|shorts/|youtu\.be/)([A-Za-z0-9_-]{11}))");
    return first_group(re, t);
  }
  if (p == "douyin") {
    static const utils::Regex re(R"(/video/(\d+))");
    return first_group(re, t);
  }
  if (p == "kuaishou") {
    static const utils::Regex re(R"(/short-video/([A-Za-z0-9_-]+))");
    return first_group(re, t);
  }
  return {};
}

std::optional<int> extract_bilibili_p_number(const std::string& text) {
  std::string t = resolve_if_short(text);
  static const utils::Regex query(R"([?&]p=(\d+))");
  static const utils::Regex path(R"(/p(\d+)(?:/?$|[?&]))");
  std::string digits = first_group(query, t);
  if (digits.empty()) digits = first_group(path, t);
  if (digits.empty()) return std::nullopt;
  // A number too long for an int is no part number anyone has.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  // Leading zeros are gone by now: "007" has become "7", and "000" is empty and so no part. Nine
  // digits reach at most 999999999, which keeps stoi within a 32-bit int.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  return std::stoi(digits);
}

Json normalize_video_input(const std::string& text) {
  std::string trimmed(utils::strip(text));
  std::string platform = detect_platform(trimmed);
  // The platform comes from the typed text, so a short link counts as the site's wherever it
  // leads. When no BV id turns up behind it, the url stays as typed.
  std::string video_id = extract_video_id(trimmed, platform);
  std::string url = trimmed;
  if (platform == "bilibili" && !video_id.empty()) {
    url = std::string(kSiteVideoPage) + video_id;
    // Read from the typed text because the rebuilt url no longer holds the part; for a short link
    // this resolves it a second time.
    if (auto part = extract_bilibili_p_number(trimmed)) url += "?p=" + std::to_string(*part);
  }
  return Json{{"ok", is_supported_video_input(trimmed)}, {"platform", platform}, {"video_id", video_id}, {"url", url}};
}

namespace {
std::string adapter_proxy(const Json& doc) {
  if (!doc.is_object() || !doc.contains("platform_adapter") || !doc["platform_adapter"].is_object()) return {};
  const Json& section = doc["platform_adapter"];
  return section.contains("proxy") && section["proxy"].is_string() ? section["proxy"].get<std::string>() : std::string();
}
}  // namespace

std::string get_proxy(const Json* cfg) { return proxy_or_environment(cfg, adapter_proxy); }

Json fetch_platform_metadata(const std::string& text) {
  Json normalized = normalize_video_input(text);
  std::string platform = normalized["platform"].get<std::string>();
  Json out;
  if (!normalized["ok"].get<bool>()) {
    out = {{"ok", false}, {"message", "暂不支持该链接格式（目前仅完整支持 B站）"}};
  } else if (platform == "bilibili") {
    out = {{"ok", true}, {"message", "B站视频将使用现有 BiliClient / 字幕强链路"}};
  } else {
    out = {{"ok", true}};
  }
  out["platform"] = platform;
  out["video_id"] = normalized["video_id"];
  out["url"] = normalized["url"];
  // Here "ok" stays true and means only that the platform was recognised; a caller has to read
  // "supported_analysis" to learn that the video will not be analysed. The site's own videos carry
  // no such key.
  if (normalized["ok"].get<bool>() && platform != "bilibili") {
    out["message"] = platform_label(platform) + " 已识别，但当前阶段暂不支持分析（仅 B站可用）";
    out["supported_analysis"] = false;
  }
  return out;
}

PlatformDownload download_platform_video(const std::string&) {
  PlatformDownload out;
  out.error = "未安装其他视频平台的下载器，无法下载该平台的视频";
  return out;
}

}  // namespace mirawen::services
