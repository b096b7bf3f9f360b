// The private-message routes of the fake site (see FakeMessageSite).

#include "support/fake_site_messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace mirawen::test {

FakeMessageSite::FakeMessageSite(FakeSite& site) {
  site.route("GET", kSessionsPath, [this](const httplib::Request& req, httplib::Response& res) {
    if (FakeSite::request_cookie(req, "SESSDATA").empty()) {
      return res.set_content(FakeSite::envelope(-101, "账号未登录", nullptr), "application/json");
    }
    Json list = Json::array();
    {
      std::lock_guard lock(mutex_);
      ++reads_;
      for (auto talker : order_) {
        Json conversation = conversations_.at(talker);
        if (auto it = answered_.find(talker); it != answered_.end()) conversation["last_msg"] = it->second;
        list.push_back(std::move(conversation));
      }
    }
    res.set_content(FakeSite::envelope(0, "0", {{"session_list", list}, {"has_more", 0}}), "application/json");
  });
  site.route("GET", kMessagesPath, [this](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t talker = req.has_param("talker_id") ? std::stoll(req.get_param_value("talker_id")) : 0;
    Json messages = Json::array();
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = sent_.size(); i-- > 0;) {
        if (sent_[i].receiver == talker) messages.push_back(own_message(i));
      }
      if (auto it = conversations_.find(talker); it != conversations_.end()) messages.push_back(it->second["last_msg"]);
    }
    res.set_content(FakeSite::envelope(0, "0", {{"messages", messages}, {"has_more", 0}}), "application/json");
  });
  site.route("POST", kSendPath, [this](const httplib::Request& req, httplib::Response& res) {
    const std::string self = std::to_string(kSelf);
    const bool ok = !req.get_param_value("csrf").empty() &&
                    req.get_param_value("csrf") == FakeSite::request_cookie(req, "bili_jct") &&
                    req.get_param_value("msg[sender_uid]") == self && req.get_param_value("msg[msg_type]") == "1";
    if (!ok) return res.set_content(FakeSite::envelope(-400, "请求错误", nullptr), "application/json");
    const Json content = Json::parse(req.get_param_value("msg[content]"), nullptr, false);
    const std::string text = content.is_object() ? content.value("content", "") : std::string();
    {
      std::lock_guard lock(mutex_);
      if (!refused_word_.empty() && text.find(refused_word_) != std::string::npos) {
        return res.set_content(FakeSite::envelope(refused_code_, refused_message_, nullptr), "application/json");
      }
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
      const std::int64_t receiver = std::stoll(req.get_param_value("msg[receiver_id]"));
      sent_.push_back({receiver, text, at});
      answered_[receiver] = own_message(sent_.size() - 1);
      if (cut_after_accepting_ > 0) {
        --cut_after_accepting_;
        return cut_connection(res);
      }
    }
    res.set_content(FakeSite::envelope(0, "0", {{"msg_key", 1000 + sent().size()}, {"msg_content", content.dump()}}),
                    "application/json");
  });
}

Json FakeMessageSite::text_message(std::int64_t seqno, std::int64_t sender, const std::string& text,
                                   std::int64_t timestamp) {
  return Json{{"sender_uid", sender},
              {"receiver_type", 1},
              {"receiver_id", kSelf},
              {"msg_type", 1},
              {"content", Json{{"content", text}}.dump()},
              {"msg_seqno", seqno},
              {"timestamp", timestamp},
              {"msg_key", 9000000 + seqno}};
}

void FakeMessageSite::set_conversation(std::int64_t talker_id, const std::string& name, Json last_msg) {
  std::lock_guard lock(mutex_);
  if (std::find(order_.begin(), order_.end(), talker_id) == order_.end()) order_.push_back(talker_id);
  answered_.erase(talker_id);
  conversations_[talker_id] = Json{{"talker_id", talker_id},
                                   {"session_type", 1},
                                   {"talker_uname", name},
                                   {"session_ts", last_msg.value("timestamp", std::int64_t{0}) * 1000000},
                                   {"last_msg", std::move(last_msg)}};
}

Json FakeMessageSite::own_message(std::size_t index) const {
  const Sent& sent = sent_[index];
  return Json{{"sender_uid", kSelf},
              {"receiver_type", 1},
              {"receiver_id", sent.receiver},
              {"msg_type", 1},
              {"content", Json{{"content", sent.text}}.dump()},
              {"timestamp", sent.at},
              {"msg_key", 1001 + index}};
}

void FakeMessageSite::cut_after_accepting(int times) {
  std::lock_guard lock(mutex_);
  cut_after_accepting_ = times;
}

std::vector<FakeMessageSite::Sent> FakeMessageSite::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FakeMessageSite::refuse_texts_with(const std::string& word, int code, const std::string& message) {
  std::lock_guard lock(mutex_);
  refused_word_ = word;
  refused_code_ = code;
  refused_message_ = message;
}

int FakeMessageSite::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace mirawen::test
