/*
 * Plays an interactive video from a story that the test can change while requests are being
 * served. A client walks the routes in order: the view gives the aid and root clip, the player
 * reply gives the graph version, and the edge information needs both to return a node. A choice in
 * a node names the next node and its clip, whose play addresses lead back to this site for the
 * media bytes. The handlers share one State under a mutex, since requests and the test may run on
 * different threads.
 */
#include "support/fake_site_interactive_video.hpp"

#include "vidkit/utils/aid_bvid.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

}  // namespace

Json FakeStory::node(std::int64_t id, const std::string& title, const Json& choices, int type) {
  Json edges = {{"skin", {{"choice_image", "https://i0.hdslb.com/skin.png"}}}};
  // Null choices leave out `questions` altogether, which is how a node without a way onward looks;
  // an empty array would still produce a question.
  if (!choices.is_null()) edges["questions"] = Json::array({{{"type", type}, {"choices", choices}}});
  return {{"edge_id", id}, {"title", title}, {"edges", edges}};
}

Json FakeStory::choice(std::int64_t id, std::int64_t cid, const std::string& option, const std::string& condition,
                       const std::string& action) {
  // The position follows from the id, so buttons do not overlap: id 3 sits at x 30, y 20.
  return {{"id", id},       {"cid", cid}, {"option", option}, {"x", 10 * id}, {"y", 20},
          {"condition", condition}, {"native_action", action}};
}

// Repeats a marker naming the kind and clip until the body has at least 40000 bytes. For "video"
// and 5000 the marker has 11 characters, so 3637 copies give 40007 bytes. The result depends on
// the arguments alone, so a test can call this again to check a download.
std::string FakeStory::media_body(std::int64_t cid, const std::string& kind) {
  std::string body;
  while (body.size() < 40000) body += kind + "-" + std::to_string(cid) + ";";
  return body;
}

FakeInteractiveSite::FakeInteractiveSite(FakeSite& site, FakeStory story)
    : site_(site), state_(std::make_shared<State>()) {
  // The aid is derived here and not again in update(), so a change that sets another BV id must
  // set a matching aid too.
  if (story.aid == 0) story.aid = vidkit::bvid2aid(story.bvid);
  state_->story = std::move(story);
  auto state = state_;

  site.route("GET", "/x/web-interface/view", [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    const auto& s = state->story;
    if (req.get_param_value("bvid") != s.bvid) return answer(res, -404, "啥都木有", nullptr);
    answer(res, 0, "0",
           {{"bvid", s.bvid},
            {"aid", s.aid},
            {"title", s.title},
            {"cid", s.root_cid},
            {"rights", {{"is_stein_gate", 1}}},
            {"pages", Json::array({{{"cid", s.root_cid}, {"page", 1}}})}});
  });

  site.route("GET", FakeStory::kPlayer, [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    const auto& s = state->story;
    if (req.get_param_value("bvid") != s.bvid || req.get_param_value("cid") != std::to_string(s.root_cid)) {
      return answer(res, -400, "请求错误", nullptr);
    }
    answer(res, 0, "0", {{"interaction", {{"graph_version", s.graph_version}}}});
  });

  site.route("GET", FakeStory::kEdgeInfo, [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    auto& s = state->story;
    // Both values must match the current story, so a client still using an old graph version after
    // an update gets -404.
    if (req.get_param_value("aid") != std::to_string(s.aid) ||
        req.get_param_value("graph_version") != std::to_string(s.graph_version)) {
      return answer(res, -404, "啥都木有", nullptr);
    }
    std::int64_t id = s.root_id;
    if (req.has_param("edge_id") && req.get_param_value("edge_id") != "0") id = std::stoll(req.get_param_value("edge_id"));
    // Looked up by the resolved id, so requests for the root with no edge id, with 0 or with its
    // own id use up the same count. With a count of 2, two requests fail and the third gets the
    // node. This comes before the node lookup, so an id without a node can fail this way too.
    if (auto f = s.failures.find(id); f != s.failures.end() && f->second > 0) {
      --f->second;
      return answer(res, -500, "服务器错误", nullptr);
    }
    const auto it = s.nodes.find(id);
    if (it == s.nodes.end()) return answer(res, -404, "啥都木有", nullptr);
    answer(res, 0, "0", it->second);
  });

  // Unlike the other handlers, this one captures `this` to reach site_ and media_path(), so the
  // object has to outlive the last request.
  site.route("GET", FakeStory::kPlayUrl, [this, state](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t cid = std::stoll(req.get_param_value("cid"));
    auto stream = [&](int id, const std::string& kind) {
      return Json{{"id", id}, {"base_url", site_.base_url() + media_path(cid, kind)}, {"codecs", "avc1.640032"}};
    };
    answer(res, 0, "0",
           {{"quality", 80},
            {"dash", {{"video", Json::array({stream(80, "video")})}, {"audio", Json::array({stream(30280, "audio")})}}}});
  });

  // The pattern must match what media_path() builds: for clip 5000, "/ivmedia/5000/video" gives
  // the cid as group 1 and the kind as group 2.
  site.route("GET", R"(/ivmedia/(\d+)/(video|audio))", [state](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t cid = std::stoll(req.matches[1]);
    {
      // The lock covers just the lookup, so building a body does not hold up other requests. An
      // empty clip is empty for both video and audio.
      std::lock_guard lock(state->mutex);
      if (state->story.empty_media.contains(cid)) return res.set_content("", "video/mp4");
    }
    res.set_content(FakeStory::media_body(cid, req.matches[2]), "video/mp4");
  });
}

// `change` runs with the lock held, so handlers see the story either before or after it as a
// whole. It must not call update() again, because the mutex is not recursive.
void FakeInteractiveSite::update(const std::function<void(FakeStory&)>& change) {
  std::lock_guard lock(state_->mutex);
  change(state_->story);
}

std::string FakeInteractiveSite::media_path(std::int64_t cid, const std::string& kind) const {
  return "/ivmedia/" + std::to_string(cid) + "/" + kind;
}

}  // namespace mirawen::test
