/*
 * Installs fixed activity pages for tests. Each page is built once at installation, by placing a
 * script inside a small HTML shell, and the finished text is handed to the site under its path.
 * The variants differ in that script: a numeric aid, a textual one, none at all, no state, or an
 * assignment that is not JSON.
 */
#include "support/fake_site_activity.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace mirawen::test {
namespace {

std::string page_with(const std::string& script) {
  return "<html><head><title>活动</title></head><body><div id=\"app\"></div><script>" + script +
         "</script></body></html>";
}

std::string state_page(const Json& state) {
  // The JSON runs straight into `;` and a function that removes the script element, so a reader of
  // the state has to stop where the object ends.
  return page_with("window.__INITIAL_STATE__=" + state.dump() +
                   ";(function(){var s;(s=document.currentScript||document.scripts[document.scripts.length-1])"
                   ".parentNode.removeChild(s);}());");
}

}  // namespace

void install_activity_routes(FakeSite& site) {
  using P = FakeActivityPaths;
  site.json_route("GET", P::kList, {{"list", Json::array()}, {"num", 1}});
  const auto html = [&site](const char* path, std::string page) {
    site.bytes_route(path, std::move(page), "text/html; charset=utf-8");
  };
  html(P::kCampaign, state_page({{"BaseInfo", {{"aid", P::kAid}, {"title", "拜年纪"}}}}));
  html(P::kCampaignTextAid, state_page({{"BaseInfo", {{"aid", std::to_string(P::kAid)}}}}));
  html(P::kCampaignNoAid, state_page({{"BaseInfo", {{"title", "无视频"}}}}));
  html(P::kNoBaseInfo, state_page({{"title", "无基本信息"}}));
  html(P::kPlain, page_with("console.log('no state');"));
  html(P::kBroken, page_with("window.__INITIAL_STATE__=undefined;"));
  // The joined path is a temporary that lives until this call returns.
  html((std::string("/festival/") + P::kFestivalId).c_str(),
       state_page({{"videoSections", Json::array()}, {"title", "拜年纪"}}));
}

}  // namespace mirawen::test
