// The site, the model service and the web search faked on loopback ports for a panel under a
// browser test: one video with a subtitle track that takes bullet comments, a site search hit, an
// empty home feed, and the model answering every role of the agent. Prints
//   HOSTS <value for MIRAWEN_HOST_MAP>
//   MODEL <base URL of the model service>
// then answers each line "posts" on standard input with "POSTS <JSON list of the bullet comments
// the site received>"; "outage" makes the model service answer every chat with 503 and "recover"
// ends that, each answered "DONE <line>"; it ends when standard input closes. Beside the short
// video the site has one of 1,012 s (BV1Long000aa).
#include "support/brain_fixture.hpp"
#include "support/fake_model.hpp"
#include "support/fake_search.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_toolbox.hpp"
#include "support/fake_site_video_actions.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <iostream>
#include <string>

int main() {
  using namespace mirawen;
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);

  test::FakeSite site;
  site.set_direct_signature(true);
  test::FakeVideoActionSite actions(site);
  test::FakeToolboxSite toolbox(site);
  toolbox.set_search("video", Json::array({{{"title", "线性代数 第一讲"}, {"bvid", "BV1Le4y1N7aQ"}}}));
  toolbox.set_feed(Json::array());
  std::string text;
  while (text.size() < 900) text += "矩阵乘法是线性变换的复合，行列式衡量面积的缩放。";
  test::FakeSite::Video v;
  v.bvid = "BV1Le4y1N7aQ";
  v.aid = 4801;
  v.cid = 6801;
  v.title = "线性代数 矩阵乘法讲解";
  v.owner = "数学老师";
  v.desc = "矩阵乘法";
  v.duration = 300;
  v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
  v.subtitle_files = {{"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", text}}})}}.dump()}};
  site.add_video(v);
  // The same uploader's long lecture, without subtitles.
  v.bvid = "BV1Long000aa";
  v.aid = 4802;
  v.cid = 6802;
  v.title = "一堂很长的线性代数课";
  v.duration = 1012;
  v.tracks.clear();
  v.subtitle_files.clear();
  site.add_video(v);

  test::FakeModel model;
  for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  test::FakeSearch search;

  std::cout << "HOSTS " << site.host_map() << "," << search.host_map() << "\n"
            << "MODEL " << model.api_base() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "outage" || line == "recover") {
      if (line == "outage") {
        model.fail_model(test::FakeModel::kEveryModel, test::ModelFailure::kUnavailable503);
      } else {
        model.clear_model_failures();
      }
      std::cout << "DONE " << line << std::endl;
      continue;
    }
    if (line != "posts") continue;
    Json posts = Json::array();
    for (const auto& r : site.requests_to(test::FakeVideoActionSite::kPostPath)) posts.push_back(r.param("msg"));
    std::cout << "POSTS " << posts.dump() << std::endl;
  }
  return 0;
}
