/*
 * Checks two pieces of link handling: which proxy address is chosen, and how a pasted text becomes
 * a platform, a video id and a normalised URL. The proxy tests build a small settings document,
 * pin HTTPS_PROXY and HTTP_PROXY with scoped guards, and compare what the helpers return. The
 * platform tests are mostly tables, where one input runs through detect_platform and
 * normalize_video_input and both must agree. Short links are tested against a local server, so
 * redirects are followed without reaching the real site.
 */
#include "services/platform_adapter.hpp"
#include "services/proxy_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <optional>

namespace mirawen::services {
namespace {

// Builds the two settings sections that hold a proxy. The adapter proxy defaults to an empty
// string, so tests of the network section can leave it out.
Json proxy_doc(bool enabled, const std::string& url, const std::string& adapter_proxy = "") {
  return Json{{"network", {{"proxy", {{"enabled", enabled}, {"url", url}}}}},
              {"platform_adapter", {{"proxy", adapter_proxy}}}};
}

// The order under test is an enabled, non-blank configured URL, then HTTPS_PROXY, then HTTP_PROXY,
// then an empty string. Surrounding spaces are trimmed, so a URL of two spaces counts as unset.
TEST(ProxyConfig, PrecedenceOfConfiguredProxyAndEnvironment) {
  struct Row {
    const char* name;
    Json doc;
    std::optional<std::string> https_env, http_env;
    std::string expected;
  };
  const Row rows[] = {
      {"enabled and set wins over env", proxy_doc(true, "  http://cfg:1  "), "http://env-s:2", "http://env:3", "http://cfg:1"},
      {"disabled url ignored", proxy_doc(false, "http://cfg:1"), "http://env-s:2", std::nullopt, "http://env-s:2"},
      {"enabled but empty url", proxy_doc(true, "  "), "http://env-s:2", "http://env:3", "http://env-s:2"},
      {"HTTP_PROXY when HTTPS_PROXY unset", proxy_doc(false, ""), std::nullopt, " http://env:3 ", "http://env:3"},
      {"nothing anywhere", proxy_doc(false, ""), std::nullopt, std::nullopt, ""},
      {"section not an object", Json{{"network", "oops"}}, std::nullopt, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    // Both variables are pinned for each row, with nullopt meaning unset. Otherwise a proxy set on
    // the developer's machine would decide the rows that expect an empty result.
    test::ScopedEnv https("HTTPS_PROXY", row.https_env);
    test::ScopedEnv http("HTTP_PROXY", row.http_env);
    EXPECT_EQ(get_proxy_url(&row.doc), row.expected) << row.name;
    EXPECT_EQ(downloader_proxy(&row.doc), row.expected) << row.name;
  }
}

TEST(ProxyConfig, OtherFormsAndChildEnvironment) {
  test::ScopedEnv https("HTTPS_PROXY", std::nullopt);
  test::ScopedEnv http("HTTP_PROXY", "http://already:1");
  Json off = proxy_doc(false, "");
  Json on = proxy_doc(true, "http://cfg:8080");
  {
    test::ScopedEnv no_http("HTTP_PROXY", std::nullopt);
    EXPECT_EQ(client_proxy_options(&off), Json::object());
    EXPECT_EQ(proxy_scheme_map(&off), Json::object());
  }
  EXPECT_EQ(client_proxy_options(&on), (Json{{"proxy", "http://cfg:8080"}}));
  EXPECT_EQ(proxy_scheme_map(&on), (Json{{"http", "http://cfg:8080"}, {"https", "http://cfg:8080"}}));

  // The child gets HTTPS_PROXY; HTTP_PROXY is already set in this process and stays as it is.
  EnvList env;
  // The return value is the chosen proxy, while env collects just the variables the child still
  // lacks. That is why one entry is expected although the scheme map above has two.
  EXPECT_EQ(apply_proxy_env(env, &on), "http://cfg:8080");
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].first, "HTTPS_PROXY");
  EXPECT_EQ(env[0].second, "http://cfg:8080");
  EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr);  // this process's environment is untouched
  EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://already:1");
}

TEST(ProxyConfig, AdapterProxyIgnoresNetworkProxy) {
  test::ScopedEnv https("HTTPS_PROXY", std::nullopt);
  test::ScopedEnv http("HTTP_PROXY", std::nullopt);
  // With the adapter's own field empty, an enabled network proxy must not leak into get_proxy. The
  // environment still serves as its fallback, as the last check shows.
  Json net_only = proxy_doc(true, "http://net:1");
  EXPECT_EQ(get_proxy(&net_only), "");
  Json own = proxy_doc(true, "http://net:1", "socks5://adapter:2");
  EXPECT_EQ(get_proxy(&own), "socks5://adapter:2");
  // This guard is stacked on the one that unset the same variable. Locals are destroyed in reverse
  // order, so the older value is restored last.
  test::ScopedEnv env("HTTP_PROXY", "http://env:3");
  EXPECT_EQ(get_proxy(&net_only), "http://env:3");
}

TEST(PlatformAdapter, RecognitionTable) {
  test::TempDir dir;
  // The local row needs a file that really exists. none.mp4 is deliberately not created, so the
  // same folder also gives the unknown case.
  test::write_file(dir / "clip.mp4", "x");
  struct Row {
    const char* name;
    std::string input;
    std::string platform;
    std::string video_id;
    std::string url;  // normalised url
  };
  // Bilibili URLs with an id are rebuilt from the id and part: ?spm=1&p=3 becomes ?p=3, /p2/
  // becomes ?p=2, and p=0 disappears. Other URLs come back as typed, so the YouTube link keeps
  // &t=1. Host names must match as whole names: books.com ends in the letters ks.com yet is a
  // plain web page. A platform may be known while the id stays empty, as for av170001.
  const Row rows[] = {
      {"bare BV id", "  BV1xx411c7mD ", "bilibili", "BV1xx411c7mD", "https://www.bilibili.com/video/BV1xx411c7mD"},
      {"site link with part 3", "https://www.bilibili.com/video/BV1xx411c7mD?spm=1&p=3", "bilibili", "BV1xx411c7mD",
       "https://www.bilibili.com/video/BV1xx411c7mD?p=3"},
      {"part 0 is dropped", "https://www.bilibili.com/video/BV1xx411c7mD?p=0", "bilibili", "BV1xx411c7mD",
       "https://www.bilibili.com/video/BV1xx411c7mD"},
      {"part in the path", "https://www.bilibili.com/video/BV1xx411c7mD/p2/", "bilibili", "BV1xx411c7mD",
       "https://www.bilibili.com/video/BV1xx411c7mD?p=2"},
      {"mobile video page without id", "https://m.bilibili.com/video/av170001", "bilibili", "",
       "https://m.bilibili.com/video/av170001"},
      {"BV glued to Chinese text", "看看BV1xx411c7mD", "unknown", "", "看看BV1xx411c7mD"},
      {"site page that is no video", "https://space.bilibili.com/2", "unknown", "", "https://space.bilibili.com/2"},
      {"youtube watch", "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1", "youtube", "dQw4w9WgXcQ",
       "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1"},
      {"youtube shorts", "https://youtube.com/shorts/abcdefghijk", "youtube", "abcdefghijk",
       "https://youtube.com/shorts/abcdefghijk"},
      {"youtube short host", "https://youtu.be/A_b-C1d2E3f", "youtube", "A_b-C1d2E3f", "https://youtu.be/A_b-C1d2E3f"},
      {"youtube channel page is a web page", "https://www.youtube.com/@someone", "web", "",
       "https://www.youtube.com/@someone"},
      {"douyin video", "https://www.douyin.com/video/7301234567890123456", "douyin", "7301234567890123456",
       "https://www.douyin.com/video/7301234567890123456"},
      {"douyin sharing host", "https://www.iesdouyin.com/share/user/1", "douyin", "",
       "https://www.iesdouyin.com/share/user/1"},
      {"kuaishou video", "https://www.kuaishou.com/short-video/3x9abc_d-e", "kuaishou", "3x9abc_d-e",
       "https://www.kuaishou.com/short-video/3x9abc_d-e"},
      {"kuaishou short host", "https://ks.com/abc", "kuaishou", "", "https://ks.com/abc"},
      {"letters of a host inside another host", "https://books.com/read", "web", "", "https://books.com/read"},
      {"web page", "http://example.org/a", "web", "", "http://example.org/a"},
      {"local file", (dir / "clip.mp4").string(), "local", "", (dir / "clip.mp4").string()},
      {"missing local file", (dir / "none.mp4").string(), "unknown", "", (dir / "none.mp4").string()},
      {"plain words", "hello there", "unknown", "", "hello there"},
      {"empty", "   ", "unknown", "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(detect_platform(row.input), row.platform) << row.name;
    Json n = normalize_video_input(row.input);
    // Success means that the platform was recognised; an empty video_id alone does not make the
    // result a failure.
    EXPECT_EQ(n["ok"], row.platform != "unknown") << row.name;
    EXPECT_EQ(n["platform"], row.platform) << row.name;
    EXPECT_EQ(n["video_id"], row.video_id) << row.name;
    EXPECT_EQ(n["url"], row.url) << row.name;
  }
}

TEST(PlatformAdapter, PartNumbers) {
  EXPECT_EQ(extract_bilibili_p_number("https://www.bilibili.com/video/BV1xx411c7mD?p=12"), 12);
  EXPECT_EQ(extract_bilibili_p_number("https://www.bilibili.com/video/BV1xx411c7mD/p4?x=1"), 4);
  EXPECT_EQ(extract_bilibili_p_number("https://www.bilibili.com/video/BV1xx411c7mD?p=0"), std::nullopt);
  // The parameter name must be exactly p, so np=3 does not count. In the path, p4x is refused
  // because the digits must end the segment, and a number too large for a 32-bit int gives no part
  // instead of a wrapped one.
  EXPECT_EQ(extract_bilibili_p_number("https://www.bilibili.com/video/BV1xx411c7mD?np=3"), std::nullopt);
  EXPECT_EQ(extract_bilibili_p_number("https://www.bilibili.com/video/BV1xx411c7mD/p4x"), std::nullopt);
  EXPECT_EQ(extract_bilibili_p_number("https://www.bilibili.com/video/BV1xx411c7mD?p=99999999999999"), std::nullopt);
}

TEST(PlatformAdapter, Verdicts) {
  Json site = fetch_platform_metadata("BV1xx411c7mD");
  // The whole object is compared, so an added key such as supported_analysis would fail here. That
  // key marks a recognised platform without analysis and is absent from the unknown verdict too.
  EXPECT_EQ(site, (Json{{"ok", true},
                        {"message", "B站视频将使用现有 BiliClient / 字幕强链路"},
                        {"platform", "bilibili"},
                        {"video_id", "BV1xx411c7mD"},
                        {"url", "https://www.bilibili.com/video/BV1xx411c7mD"}}));
  Json yt = fetch_platform_metadata("https://youtu.be/A_b-C1d2E3f");
  EXPECT_EQ(yt["ok"], true);
  EXPECT_EQ(yt["message"], "YouTube 已识别，但当前阶段暂不支持分析（仅 B站可用）");
  EXPECT_EQ(yt["supported_analysis"], false);
  Json unknown = fetch_platform_metadata("no link here");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["message"], "暂不支持该链接格式（目前仅完整支持 B站）");
  EXPECT_FALSE(unknown.contains("supported_analysis"));

  // Failure is reported in the returned struct, with no audio path, zero duration and an error
  // text, so callers must look at those fields rather than wait for an exception.
  PlatformDownload d = download_platform_video("https://youtu.be/A_b-C1d2E3f");
  EXPECT_FALSE(d.audio_path);
  EXPECT_EQ(d.duration, 0.0);
  EXPECT_NE(d.error.find("未安装"), std::string::npos);
}

TEST(PlatformAdapter, ShortLinksAreFollowedOnlyWhenTheyAreShortLinks) {
  test::FakeServer site;
  // The text b23.tv in the path is enough for this local address to be treated as a short link.
  // The redirect points back to the same server, so the whole chain stays on the test machine.
  site.get("/b23.tv/abc", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(site.base_url() + "/video/BV1xx411c7mD?p=2", 302);
  });
  site.get("/video/BV1xx411c7mD", [](const httplib::Request&, httplib::Response& res) { res.set_content("page", "text/html"); });
  const std::string short_link = site.base_url() + "/b23.tv/abc";

  EXPECT_EQ(resolve_bilibili_short_url(short_link), site.base_url() + "/video/BV1xx411c7mD?p=2");
  auto first = site.requests().front();
  EXPECT_EQ(first.method, "HEAD");
  EXPECT_NE(first.header("User-Agent").find("Chrome/126"), std::string::npos);

  // The id and part helpers resolve the short link themselves, so callers may pass it unresolved.
  // Part 2 comes from the redirect target, not from the typed text.
  EXPECT_EQ(extract_video_id(short_link), "BV1xx411c7mD");
  EXPECT_EQ(extract_bilibili_p_number(short_link), 2);
  Json n = normalize_video_input(short_link);
  EXPECT_EQ(n["url"], "https://www.bilibili.com/video/BV1xx411c7mD?p=2");

  // Earlier requests are dropped so that the empty list below proves a full link causes no
  // traffic.
  site.clear_requests();
  EXPECT_EQ(resolve_bilibili_short_url(site.base_url() + "/video/BV1xx411c7mD"), site.base_url() + "/video/BV1xx411c7mD");
  EXPECT_TRUE(site.requests().empty());

  // Unreachable: HEAD and GET both fail, the text comes back and no id is found.
  std::string dead = test::FakeModel::closed_port_url() + "/b23.tv/zzz";
  EXPECT_EQ(resolve_bilibili_short_url(dead, 2.0), dead);
  EXPECT_EQ(extract_video_id(dead), "");
  // The platform is still recognised from the text when the link cannot be resolved; just the id
  // is lost.
  EXPECT_EQ(detect_platform(dead), "bilibili");
}

}  // namespace
}  // namespace mirawen::services
