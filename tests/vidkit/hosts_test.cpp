/*
 * Checks the rewriting of URLs through the MIRAWEN_HOST_MAP environment variable, and the test
 * that tells the site's own hosts from others. The map tests set or clear the variable first and
 * then call apply_host_map, so a value remembered from an earlier call would fail one of them. The
 * site tests need no setup.
 */
#include "vidkit/utils/hosts.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mirawen::vidkit {
namespace {

TEST(Hosts, HostMapRewritesSchemeAndAddressOfMappedHostsOnly) {
  // The list has blanks around entries and a last entry without an equals sign; neither may stop
  // the other entries from working.
  test::ScopedEnv map("MIRAWEN_HOST_MAP",
                      " api.bilibili.com=http://127.0.0.1:4100 , broadcastlv.chat.bilibili.com=http://127.0.0.1:4200,"
                      "secure.bilibili.com=https://127.0.0.1:4300,broken");
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https to mapped http", "https://api.bilibili.com/x/web-interface/nav?a=1&b=%E4%B8%AD",
       "http://127.0.0.1:4100/x/web-interface/nav?a=1&b=%E4%B8%AD"},
      {"host case ignored", "https://API.Bilibili.com/x", "http://127.0.0.1:4100/x"},
      {"port of the original dropped", "https://api.bilibili.com:443/x", "http://127.0.0.1:4100/x"},
      {"wss to ws", "wss://broadcastlv.chat.bilibili.com:443/sub", "ws://127.0.0.1:4200/sub"},
      {"wss to wss for https", "wss://secure.bilibili.com/sub", "wss://127.0.0.1:4300/sub"},
      {"unmapped host unchanged", "https://www.bilibili.com/video/BV1xx411c7mD", "https://www.bilibili.com/video/BV1xx411c7mD"},
      {"not a URL unchanged", "not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_host_map(c.in), c.out) << c.name;
}

TEST(Hosts, HostMapUnsetChangesNothing) {
  test::ScopedEnv map("MIRAWEN_HOST_MAP", std::nullopt);
  EXPECT_EQ(apply_host_map("https://api.bilibili.com/x"), "https://api.bilibili.com/x");
}

TEST(Hosts, SiteHostsAreTheSiteDomainsAndTheirSubdomains) {
  struct Case {
    const char* host;
    bool site;
  };
  // A domain matches whole or after a dot, ignoring case: evilbilibili.com ends in the right
  // letters but has no dot before them, and bilibili.com.evil.net has the domain at the wrong end.
  const Case cases[] = {
      {"api.bilibili.com", true},   {"bilibili.com", true},        {"b23.tv", true},
      {"i0.hdslb.com", true},       {"upos-sz-mirrorali.bilivideo.com", true}, {"WWW.BILIBILI.COM", true},
      {"evilbilibili.com", false},  {"bilibili.com.evil.net", false}, {"127.0.0.1", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_site_host(c.host), c.site) << c.host;
  EXPECT_TRUE(is_site_url("https://api.bilibili.com/x?y=1"));
  EXPECT_FALSE(is_site_url("https://api.bilibili.com.evil.net/x"));
  EXPECT_FALSE(is_site_url("::"));
}

}  // namespace
}  // namespace mirawen::vidkit
