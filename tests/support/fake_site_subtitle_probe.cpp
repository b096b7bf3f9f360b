// The player routes of the subtitle probe (see FakeSubtitleProbeSite).

#include "support/fake_site_subtitle_probe.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

// Success envelope with one Chinese track or an empty track array; both carry code 0, so only the
// array tells them apart.
void listing(httplib::Response& res, bool with_subtitles) {
  const Json tracks = with_subtitles ? Json::array({{{"lan", "zh-CN"}, {"subtitle_url", "/bfs/subtitle/zh.json"}}})
                                     : Json::array();
  res.set_content(FakeSite::envelope(0, "0", Json{{"subtitle", {{"subtitles", tracks}}}}), "application/json");
}

// Sends the scripted status and body as they are, without the JSON envelope, so the failure shows
// at the HTTP level.
void refuse(httplib::Response& res, const ScriptedAnswer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type);
}

}  // namespace

// Both handlers capture this object, so it must outlive the site's requests; each request looks
// its video up afresh, so set() also works after registration.
FakeSubtitleProbeSite::FakeSubtitleProbeSite(FakeSite& site) {
  site.route("GET", "/x/player/wbi/v2", [this](const httplib::Request& req, httplib::Response& res) {
    switch (answer_for(req.get_param_value("bvid"))) {
      case Answer::kSubtitles: return listing(res, true);
      case Answer::kNone: return listing(res, false);
      case Answer::kBlockedThenUnsigned: return refuse(res, FakeSite::http_412());
      case Answer::kServerError: return refuse(res, FakeSite::http_500());
    }
  });
  // Differs from the signed route in one case: kBlockedThenUnsigned gets 412 there and the track
  // list here.
  site.route("GET", "/x/player/v2", [this](const httplib::Request& req, httplib::Response& res) {
    switch (answer_for(req.get_param_value("bvid"))) {
      case Answer::kSubtitles:
      case Answer::kBlockedThenUnsigned: return listing(res, true);
      case Answer::kNone: return listing(res, false);
      case Answer::kServerError: return refuse(res, FakeSite::http_500());
    }
  });
}

void FakeSubtitleProbeSite::set(const std::string& bvid, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[bvid] = answer;
}

FakeSubtitleProbeSite::Answer FakeSubtitleProbeSite::answer_for(const std::string& bvid) const {
  // Requests may run on server threads while the test calls set().
  std::lock_guard lock(mutex_);
  const auto it = answers_.find(bvid);
  return it == answers_.end() ? Answer::kNone : it->second;
}

}  // namespace mirawen::test
