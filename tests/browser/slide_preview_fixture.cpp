// Makes a slide deck from a video through the real deck service against the loopback fakes of
// the site and the model, shows it on the real preview server and serves until standard input
// closes. The first line starting with "PREVIEW " carries the address:
//   slide_preview_fixture <port>
#include "services/video_to_ppt.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <iostream>
#include <string>

namespace {

using namespace mirawen;

// Five particle slides with the navigation the particle prompt asks for.
std::string fragment() {
  std::string f = "下面是幻灯片：\n<div class=\"ppt-container\">\n";
  for (int i = 0; i < 5; ++i) {
    f += "<div class=\"slide" + std::string(i == 0 ? " slide-cover active" : "") + "\" data-index=\"" +
         std::to_string(i) + "\"><div class=\"slide-content\"><h2 class=\"section-title animate-item\">第" +
         std::to_string(i + 1) + "页</h2><div class=\"content-card animate-item\"><p class=\"card-text\">索引要点" +
         std::to_string(i + 1) + "</p></div></div></div>\n";
  }
  f += "</div>\n"
       "<div class=\"nav-dots\" id=\"navDots\"></div>\n"
       "<div class=\"page-num\"><span>1</span> / 5</div>\n"
       "<div class=\"nav-arrows\"><div class=\"nav-arrow\" onclick=\"go(cur-1)\">&#9664;</div>"
       "<div class=\"nav-arrow\" onclick=\"go(cur+1)\">&#9654;</div></div>\n";
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);
  const int port = argc > 1 ? std::stoi(argv[1]) : 0;

  test::FakeSite site;
  site.set_direct_signature(true);
  auto hosts = site.map_hosts();
  test::FakeSite::Video v;
  v.bvid = "BV1Ab4y1C7dE";
  v.aid = 1501;
  v.cid = 501;
  v.title = "向量数据库 入门";
  v.owner = "讲师甲";
  v.duration = 300;
  v.tracks = R"([{"lan": "zh-Hans", "subtitle_url": "/bfs/subtitle/zh.json"}])";
  v.subtitle_files = {{"zh.json", R"({"body": [{"from": 0, "to": 2, "content": "向量数据库 入门 讲索引"}]})"}};
  site.add_video(v);
  test::FakeModel model;
  model.reply_text(fragment());

  services::SlideDeckOptions o;
  o.bvid = v.bvid;
  o.api_key = "sk-preview";
  o.base_url = model.api_base();
  o.model = "deck-model";
  o.slide_count = 5;
  o.open_browser = false;
  o.auto_save = false;
  const Json deck = test::run_coroutine(services::generate_ppt_from_bvid(o));
  if (deck["success"] != true) {
    std::cerr << deck.dump() << std::endl;
    return 1;
  }
  std::cout << "PREVIEW " << services::start_preview_server(deck["html_content"].get<std::string>(), port) << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
