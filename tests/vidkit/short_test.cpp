// Following short links on the fake site: hops one at a time, site hosts only, a bounded chain.

#include "vidkit/utils/short.hpp"

#include "area_fixture.hpp"
#include "vidkit/exceptions.hpp"

namespace mirawen::vidkit {
namespace {

class ShortLinkTest : public AreaTest {};

TEST_F(ShortLinkTest, FollowsSiteRedirectsOneHopAtATime) {
  server.redirect("/abc", "https://b23.tv/def", 302);
  server.redirect("/def", "/video/BV1xx411c7mD?p=2", 301);  // relative to the short-link host
  server.get("/video/BV1xx411c7mD", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  EXPECT_EQ(run(get_real_url("https://b23.tv/abc")), "https://b23.tv/video/BV1xx411c7mD?p=2");
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_TRUE(r.cookies.empty());
  }
  EXPECT_EQ(all[2].param("p"), "2");

  // A final page that answers without a redirect ends the chain where it is.
  server.clear_requests();
  EXPECT_EQ(run(get_real_url("https://www.bilibili.com/video/BV1xx411c7mD")),
            "https://www.bilibili.com/video/BV1xx411c7mD");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ShortLinkTest, OtherHostsAreNeverRequested) {
  server.redirect("/out", server.base_url() + "/internal", 302);
  server.redirect("/meta", "http://169.254.169.254/latest/meta-data", 302);
  server.get("/internal", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });

  EXPECT_EQ(run(get_real_url("https://b23.tv/out")), server.base_url() + "/internal");
  EXPECT_EQ(run(get_real_url("https://b23.tv/meta")), "http://169.254.169.254/latest/meta-data");
  EXPECT_EQ(server.count("/internal"), 0u);
  EXPECT_EQ(server.requests().size(), 2u);

  server.clear_requests();
  for (const std::string& link : {server.base_url() + "/internal", std::string("http://10.0.0.1/admin"),
                                 std::string("https://bilibili.com.evil.example/x"), std::string("not a url")}) {
    EXPECT_EQ(run(get_real_url(link)), link);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ShortLinkTest, AChainLongerThanTenHopsFails) {
  for (int i = 0; i <= 10; ++i) server.redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1), 302);
  server.get("/hop11", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  EXPECT_EQ(run(get_real_url("https://b23.tv/hop1")), "https://b23.tv/hop11");  // ten redirects

  server.clear_requests();
  EXPECT_THROW(run(get_real_url("https://b23.tv/hop0")), ApiException);  // eleven
  EXPECT_EQ(server.requests().size(), 11u);
}

}  // namespace
}  // namespace mirawen::vidkit
