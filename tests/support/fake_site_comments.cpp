// The account's comment side on the fake site (see FakeAccountComments).

#include "support/fake_site_comments.hpp"

#include <algorithm>

namespace mirawen::test {
namespace {

using nlohmann::ordered_json;

void answer(httplib::Response& res, int code, const std::string& message, const ordered_json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

std::int64_t number(const httplib::Request& req, const std::string& name) {
  return req.has_param(name) ? std::stoll(req.get_param_value(name)) : 0;
}

}  // namespace

FakeAccountComments::FakeAccountComments(FakeSite& site) {
  site.route("GET", "/x/space/myinfo", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    answer(res, 0, "0", {{"mid", self_mid_}, {"name", "本账号"}});
  });
  site.route("GET", "/x/space/wbi/arc/search", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    answer(res, 0, "0", {{"list", {{"vlist", videos_}}}, {"page", {{"count", videos_.size()}}}});
  });
  site.route("GET", R"(/\d+/dynamic)", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.set_content(space_page_, "text/html");
  });
  site.route("GET", "/x/msgfeed/reply", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    answer(res, 0, "0", {{"cursor", {{"is_end", true}}}, {"items", reply_items_}});
  });
  site.route("GET", "/x/v2/reply", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string sort = req.get_param_value("sort");
    if (sort != "0" && sort != "1" && sort != "2") return answer(res, -400, "请求错误", nullptr);
    const std::int64_t aid = number(req, "oid");
    listed_.push_back(aid);
    if (auto& queue = failures_[aid]; !queue.empty()) {
      const ScriptedAnswer scripted = queue.front();
      queue.pop_front();
      res.status = scripted.status;
      return res.set_content(scripted.body, scripted.content_type);
    }
    const auto it = comments_.find(aid);
    answer(res, 0, "0", {{"page", {{"num", 1}}}, {"replies", it == comments_.end() ? ordered_json() : it->second}});
  });
  site.route("POST", "/x/v2/reply/add", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ordered_json post = {{"oid", number(req, "oid")},
                         {"root", number(req, "root")},
                         {"parent", number(req, "parent")},
                         {"message", req.get_param_value("message")}};
    posts_.push_back(post);
    if (cut_after_accepting_ > 0) {
      --cut_after_accepting_;
      return cut_connection(res);
    }
    answer(res, 0, "0", {{"rpid", 900000 + static_cast<std::int64_t>(posts_.size())}});
  });
  site.route("GET", "/x/v2/reply/reply", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::int64_t oid = number(req, "oid");
    const std::int64_t root = number(req, "root");
    const std::int64_t size = std::max<std::int64_t>(1, number(req, "ps"));
    const std::int64_t page = std::max<std::int64_t>(1, number(req, "pn"));
    ordered_json thread = ordered_json::array();
    for (std::size_t i = 0; i < posts_.size(); ++i) {
      const ordered_json& post = posts_[i];
      if (post["oid"] != oid || post["root"] != root) continue;
      const std::int64_t parent = post["parent"].get<std::int64_t>();
      thread.push_back({{"rpid", 900001 + static_cast<std::int64_t>(i)},
                        {"oid", oid},
                        {"root", root},
                        {"parent", parent != 0 ? parent : root},
                        {"mid", self_mid_},
                        {"member", {{"mid", self_mid_}, {"uname", "本账号"}}},
                        {"content", {{"message", post["message"]}}}});
    }
    ordered_json listed = ordered_json::array();
    for (std::int64_t i = (page - 1) * size; i < page * size && i < static_cast<std::int64_t>(thread.size()); ++i) {
      listed.push_back(thread[static_cast<std::size_t>(i)]);
    }
    answer(res, 0, "0", {{"page", {{"num", page}, {"size", size}, {"count", thread.size()}}}, {"replies", listed}});
  });
  site.route("POST", "/x/v2/reply/action", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    likes_.push_back({{"oid", number(req, "oid")}, {"rpid", number(req, "rpid")}, {"action", number(req, "action")}});
    answer(res, 0, "0", nullptr);
  });
}

void FakeAccountComments::set_self_mid(std::int64_t mid) {
  std::lock_guard lock(mutex_);
  self_mid_ = mid;
}

void FakeAccountComments::set_videos(ordered_json vlist) {
  std::lock_guard lock(mutex_);
  videos_ = std::move(vlist);
}

void FakeAccountComments::set_reply_items(ordered_json items) {
  std::lock_guard lock(mutex_);
  reply_items_ = std::move(items);
}

void FakeAccountComments::set_comments(std::int64_t aid, ordered_json replies) {
  std::lock_guard lock(mutex_);
  comments_[aid] = std::move(replies);
}

void FakeAccountComments::fail_comments(std::int64_t aid, ScriptedAnswer scripted, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) failures_[aid].push_back(scripted);
}

void FakeAccountComments::cut_after_accepting(int times) {
  std::lock_guard lock(mutex_);
  cut_after_accepting_ = times;
}

std::vector<ordered_json> FakeAccountComments::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<ordered_json> FakeAccountComments::likes() const {
  std::lock_guard lock(mutex_);
  return likes_;
}

std::vector<std::int64_t> FakeAccountComments::listed() const {
  std::lock_guard lock(mutex_);
  return listed_;
}

void FakeAccountComments::set_space_page(std::string html) {
  std::lock_guard lock(mutex_);
  space_page_ = std::move(html);
}

}  // namespace mirawen::test
