// The message-host routes of the fake site (see FakeSessionSite).

#include "support/fake_site_session.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

std::int64_t seqno(const Json& message) { return message.at("msg_seqno").get<std::int64_t>(); }

}  // namespace

FakeSessionSite::FakeSessionSite(FakeSite& site) {
  site.route("GET", "/x/space/myinfo", [](const httplib::Request& req, httplib::Response& res) {
    if (FakeSite::request_cookie(req, "SESSDATA").empty()) return answer(res, -101, "账号未登录", nullptr);
    answer(res, 0, "0", {{"mid", kSelf}, {"name", "我"}});
  });
  site.route("GET", "/session_svr/v1/session_svr/get_sessions", [this](const httplib::Request&, httplib::Response& res) {
    answer(res, 0, "0", {{"session_list", session_list(true)}});
  });
  site.route("GET", "/session_svr/v1/session_svr/new_sessions", [this](const httplib::Request&, httplib::Response& res) {
    bool listed;
    {
      std::lock_guard lock(mutex_);
      listed = listed_;
    }
    answer(res, 0, "0", listed ? Json{{"session_list", session_list(false)}} : Json{{"has_more", 0}});
  });
  site.route("GET", "/svr_sync/v1/svr_sync/fetch_session_msgs", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::int64_t from = req.has_param("begin_seqno") ? std::stoll(req.get_param_value("begin_seqno")) : 0;
    Json messages = Json::array();
    const auto& all = talkers_[std::stoll(req.get_param_value("talker_id"))];
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (seqno(*it) > from) messages.push_back(*it);
    }
    answer(res, 0, "0", {{"messages", messages}});
  });
  for (const char* path : {"/x/msgfeed/reply", "/x/msgfeed/at"}) {
    site.route("GET", path, [](const httplib::Request&, httplib::Response& res) {
      answer(res, 0, "0", {{"items", Json::array({{{"id", 1}}})}});
    });
  }
  site.route("POST", "/x/dynamic/feed/draw/upload_bfs", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    uploaded_ = req.get_file_value("file_up").content;
    answer(res, 0, "0",
           {{"image_url", "https://i0.hdslb.com/bfs/new_dyn/sent.png"}, {"image_width", 2}, {"image_height", 1},
            {"img_size", 0.5}});
  });
  site.get("/bfs/new_dyn/sent.png", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.set_content(uploaded_, "image/png");
  });
  site.route("POST", kSendPath, [](const httplib::Request& req, httplib::Response& res) {
    if (FakeSite::request_cookie(req, "SESSDATA").empty()) return answer(res, -101, "账号未登录", nullptr);
    const std::string self = std::to_string(kSelf);
    const bool csrf_ok = !req.get_param_value("csrf").empty() && req.get_param_value("csrf") == FakeSite::request_cookie(req, "bili_jct");
    const bool form_ok = req.get_param_value("msg[sender_uid]") == self && req.get_param_value("w_sender_uid") == self &&
                         req.get_param_value("msg[receiver_id]") == req.get_param_value("w_receiver_id") &&
                         req.get_param_value("msg[receiver_type]") == "1" && req.has_param("msg[content]") &&
                         req.has_param("msg[msg_type]") && req.has_param("msg[dev_id]") &&
                         req.has_param("msg[timestamp]");
    if (!csrf_ok || !form_ok) return answer(res, -400, "请求错误", nullptr);
    answer(res, 0, "0", {{"msg_key", 99}, {"msg_content", req.get_param_value("msg[content]")}});
  });
}

void FakeSessionSite::add_session(std::int64_t talker_id, std::vector<Json> messages) {
  std::lock_guard lock(mutex_);
  talkers_[talker_id] = std::move(messages);
}

void FakeSessionSite::set_new_sessions(bool listed) {
  std::lock_guard lock(mutex_);
  listed_ = listed;
}

void FakeSessionSite::set_listed_seqno(std::int64_t talker_id, std::int64_t seqno) {
  std::lock_guard lock(mutex_);
  listed_seqnos_[talker_id] = seqno;
}

Json FakeSessionSite::session_list(bool listed_seqnos) const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [talker, messages] : talkers_) {
    list.push_back({{"talker_id", talker},
                    {"session_type", 1},
                    {"session_ts", 1700000000000000 + talker},
                    {"max_seqno", listed_seqnos ? (listed_seqnos_.contains(talker) ? listed_seqnos_.at(talker) : 0)
                                                : messages.empty() ? 0 : seqno(messages.back())}});
  }
  return list;
}

}  // namespace mirawen::test
