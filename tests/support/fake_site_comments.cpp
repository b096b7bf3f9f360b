// The account's comment side on the fake site (see FakeAccountComments).

#include "support/fake_site_comments.hpp"

#include "utils/store_kit.hpp"

#include <algorithm>
#include <chrono>

namespace mirawen::test {
namespace {

using nlohmann::ordered_json;

void answer(httplib::Response& res, int code, const std::string& message, const ordered_json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

// An absent parameter reads as 0, which the handlers take as "not given": root 0 is a top-level
// comment, pn 0 becomes page 1. A parameter that is present but empty or not numeric makes
// std::stoll throw.
std::int64_t number(const httplib::Request& req, const std::string& name) {
  return req.has_param(name) ? std::stoll(req.get_param_value(name)) : 0;
}

// The site's clock: the record's, which a test may move on.
std::int64_t unix_seconds() {
  // Cut to whole seconds, so posts made within the same second carry the same ctime.
  return std::chrono::duration_cast<std::chrono::seconds>(utils::now().time_since_epoch()).count();
}

ordered_json thread_reply(std::int64_t rpid, std::int64_t oid, std::int64_t root, std::int64_t parent, std::int64_t mid,
                          const std::string& uname, const std::string& message, std::int64_t ctime) {
  return {{"rpid", rpid},
          {"oid", oid},
          {"root", root},
          {"parent", parent},
          {"mid", mid},
          {"ctime", ctime},
          {"member", {{"mid", mid}, {"uname", uname}}},
          {"content", {{"message", message}}}};
}

}  // namespace

// The handlers capture `this`, so this object must stay alive as long as the site serves requests.
// Each one holds mutex_ for its whole run, because the server's threads share the members with the
// test that sets and reads them.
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
    // Compared as text, so a request without `sort` is refused too. A refused request is not added
    // to listed_ and uses up no scripted failure.
    if (sort != "0" && sort != "1" && sort != "2") return answer(res, -400, "请求错误", nullptr);
    const std::int64_t aid = number(req, "oid");
    // Recorded before the scripted failures are looked at, so failed attempts count: after
    // fail_comments(5, a, 2), three requests for video 5 leave 5, 5, 5 in listed_.
    listed_.push_back(aid);
    if (auto& queue = failures_[aid]; !queue.empty()) {
      // Copied before pop_front, which destroys the queued element; a reference to it would
      // dangle.
      const ScriptedAnswer scripted = queue.front();
      queue.pop_front();
      res.status = scripted.status;
      return res.set_content(scripted.body, scripted.content_type);
    }
    const auto it = comments_.find(aid);
    // A video without an entry gets `replies` null, not an empty array; the client has to cope
    // with both.
    answer(res, 0, "0", {{"page", {{"num", 1}}}, {"replies", it == comments_.end() ? ordered_json() : it->second}});
  });
  site.route("POST", "/x/v2/reply/add", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ordered_json post = {{"oid", number(req, "oid")},
                         {"root", number(req, "root")},
                         {"parent", number(req, "parent")},
                         {"message", req.get_param_value("message")}};
    // The form is recorded as sent, before any cut. A reply with root 500 and no parent stays
    // parent 0 here, while the thread entry below gets parent 500.
    posts_.push_back(post);
    const std::int64_t oid = post["oid"].get<std::int64_t>();
    const std::int64_t root = post["root"].get<std::int64_t>();
    const std::int64_t parent = post["parent"].get<std::int64_t>();
    // The counter is shared with add_others_replies, so an rpid is unique across all threads; the
    // first one handed out is 900001.
    const std::int64_t rpid = next_rpid_++;
    // A new thread starts as null JSON, which push_back turns into an array. Top-level posts have
    // root 0 and so gather under the key (oid, 0).
    threads_[{oid, root}].push_back(thread_reply(rpid, oid, root, parent != 0 ? parent : root, self_mid_, "本账号",
                                                 post["message"].get<std::string>(), unix_seconds()));
    // The post is already stored at this point, so a client that sends it again after the cut
    // creates a second entry with another rpid.
    if (cut_after_accepting_ > 0) {
      --cut_after_accepting_;
      return cut_connection(res);
    }
    answer(res, 0, "0", {{"rpid", rpid}});
  });
  site.route("GET", "/x/v2/reply/reply", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Asking for an unknown thread creates a null entry; its size is 0, so the answer is an empty
    // list with count 0.
    const ordered_json& thread = threads_[{number(req, "oid"), number(req, "root")}];
    const std::int64_t size = std::max<std::int64_t>(1, number(req, "ps"));
    const std::int64_t page = std::max<std::int64_t>(1, number(req, "pn"));
    ordered_json listed = ordered_json::array();
    // With pn 2, ps 3 and five replies, i runs over 3 and 4, the short last page. A page past the
    // end stays empty, and `count` still gives the whole thread.
    for (std::int64_t i = (page - 1) * size; i < page * size && i < static_cast<std::int64_t>(thread.size()); ++i) {
      listed.push_back(thread[static_cast<std::size_t>(i)]);
    }
    answer(res, 0, "0", {{"page", {{"num", page}, {"size", size}, {"count", thread.size()}}}, {"replies", listed}});
  });
  site.route("POST", "/x/v2/reply/action", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Every call is appended, with no check that the rpid exists, so liking twice or taking a like
    // back shows as separate entries.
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
  // Appended behind answers still waiting, so repeated calls add up and are served in the order
  // they were queued.
  for (int i = 0; i < times; ++i) failures_[aid].push_back(scripted);
}

void FakeAccountComments::cut_after_accepting(int times) {
  std::lock_guard lock(mutex_);
  // Replaces the remaining count instead of adding to it, so 0 switches the cutting off.
  cut_after_accepting_ = times;
}

void FakeAccountComments::add_others_replies(std::int64_t oid, std::int64_t root, int count, std::int64_t age) {
  std::lock_guard lock(mutex_);
  ordered_json& thread = threads_[{oid, root}];
  if (thread.is_null()) thread = ordered_json::array();
  for (int i = 0; i < count; ++i) {
    // The mid follows from the thread's length, the account's own posts included: an empty thread
    // starts at 3000, one with two entries at 3002.
    const std::int64_t mid = 3000 + static_cast<std::int64_t>(thread.size());
    // Appended at the end whatever the age, and listing never sorts. Add older replies first to
    // keep the thread oldest first.
    thread.push_back(
        thread_reply(next_rpid_++, oid, root, root, mid, "路人" + std::to_string(mid), "同问", unix_seconds() - age));
  }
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
