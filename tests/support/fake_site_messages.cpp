// The private-message routes of the fake site (see FakeMessageSite).

#include "support/fake_site_messages.hpp"

#include <nlohmann/json.hpp>

#include "utils/store_kit.hpp"

#include <algorithm>
#include <utility>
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
      for (auto talker : order_) {
        Json conversation = conversations_.at(talker);
        if (!lagging_) conversation["last_msg"] = history_.at(talker).back();
        list.push_back(std::move(conversation));
      }
      for (auto& [talker, message] : after_list_read_) write_last(talker, std::move(message));
      after_list_read_.clear();
    }
    res.set_content(FakeSite::envelope(0, "0", {{"session_list", list}, {"has_more", 0}}), "application/json");
  });
  site.route("GET", kMessagesPath, [this](const httplib::Request& req, httplib::Response& res) {
    const auto number = [&](const char* name, std::int64_t fallback) {
      return req.has_param(name) ? std::stoll(req.get_param_value(name)) : fallback;
    };
    const std::int64_t talker = number("talker_id", 0);
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(1, number("size", 20)));
    Json messages = Json::array();
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      if (unreadable_reads_ > 0) {
        --unreadable_reads_;
        res.status = 500;
        return res.set_content("Internal Server Error", "text/plain");
      }
      const std::vector<Json>& all = history_[talker];
      std::size_t end = all.size();
      if (req.has_param("end_seqno")) {
        const Json seqno = number("end_seqno", 0);
        const auto at = std::find_if(all.begin(), all.end(),
                                     [&](const Json& m) { return m.value("msg_seqno", Json()) == seqno; });
        if (at == all.end()) return res.set_content(FakeSite::envelope(-400, "请求错误", nullptr), "application/json");
        end = static_cast<std::size_t>(at - all.begin());
      }
      for (std::size_t i = end; i-- > 0 && messages.size() < size;) messages.push_back(all[i]);
      more = end > messages.size();
    }
    res.set_content(FakeSite::envelope(0, "0", {{"messages", messages}, {"has_more", more ? 1 : 0}}),
                    "application/json");
  });
  site.route("POST", kSendPath, [this](const httplib::Request& req, httplib::Response& res) {
    const std::string self = std::to_string(kSelf);
    const bool ok = !req.get_param_value("csrf").empty() &&
                    req.get_param_value("csrf") == FakeSite::request_cookie(req, "bili_jct") &&
                    req.get_param_value("msg[sender_uid]") == self && req.get_param_value("msg[msg_type]") == "1";
    if (!ok) return res.set_content(FakeSite::envelope(-400, "请求错误", nullptr), "application/json");
    const Json content = Json::parse(req.get_param_value("msg[content]"), nullptr, false);
    const std::string text = content.is_object() ? content.value("content", "") : std::string();
    Json key;
    {
      std::lock_guard lock(mutex_);
      if (!refused_word_.empty() && text.find(refused_word_) != std::string::npos) {
        return res.set_content(FakeSite::envelope(refused_code_, refused_message_, nullptr), "application/json");
      }
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                          utils::now().time_since_epoch()).count();
      const std::int64_t receiver = std::stoll(req.get_param_value("msg[receiver_id]"));
      sent_.push_back({receiver, text, at});
      history_[receiver].push_back(numbered_message(kSelf, receiver, text));
      key = history_[receiver].back()["msg_key"];
      unreadable_reads_ += std::exchange(unreadable_after_accepting_, 0);
      if (cut_after_accepting_ > 0) {
        --cut_after_accepting_;
        return cut_connection(res);
      }
    }
    res.set_content(FakeSite::envelope(0, "0", {{"msg_key", key}, {"msg_content", content.dump()}}), "application/json");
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
  conversations_[talker_id] = Json{{"talker_id", talker_id}, {"session_type", 1}, {"talker_uname", name}};
  write_last(talker_id, std::move(last_msg));
}

void FakeMessageSite::write_after_next_list_read(std::int64_t talker_id, std::vector<Json> messages) {
  std::lock_guard lock(mutex_);
  for (Json& message : messages) after_list_read_.emplace_back(talker_id, std::move(message));
}

void FakeMessageSite::write_last(std::int64_t talker_id, Json last_msg) {
  std::vector<Json>& history = history_[talker_id];
  const Json seqno = last_msg.value("msg_seqno", Json());
  std::erase_if(history, [&](const Json& m) { return m.value("msg_seqno", Json()) == seqno; });
  Json& conversation = conversations_.at(talker_id);
  conversation["session_ts"] = last_msg.value("timestamp", std::int64_t{0}) * 1000000;
  conversation["last_msg"] = last_msg;
  history.push_back(std::move(last_msg));
}

void FakeMessageSite::lag_conversation_list(bool lagging) {
  std::lock_guard lock(mutex_);
  lagging_ = lagging;
}

void FakeMessageSite::add_messages(std::int64_t talker_id, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) {
    const bool own = i % 2 == 0;
    history_[talker_id].push_back(numbered_message(own ? kSelf : talker_id, own ? talker_id : kSelf,
                                                   "闲聊第 " + std::to_string(i + 1) + " 句"));
  }
}

Json FakeMessageSite::numbered_message(std::int64_t sender, std::int64_t receiver, const std::string& text) {
  const std::int64_t seqno = next_seqno_++;
  return Json{{"sender_uid", sender},
              {"receiver_type", 1},
              {"receiver_id", receiver},
              {"msg_type", 1},
              {"content", Json{{"content", text}}.dump()},
              {"msg_seqno", seqno},
              {"timestamp", std::chrono::duration_cast<std::chrono::seconds>(
                                utils::now().time_since_epoch()).count()},
              {"msg_key", seqno}};
}

void FakeMessageSite::unreadable_after_accepting(int times) {
  std::lock_guard lock(mutex_);
  unreadable_after_accepting_ = times;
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

}  // namespace mirawen::test
