// The comment routes of the fake site (see FakeCommentSite).

#include "support/fake_site_comment.hpp"

#include "support/site_request_routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirawen::test {
namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

// A form field, url-encoded or multipart.
std::string field(const httplib::Request& req, const std::string& name) {
  // The url-encoded value wins; the multipart part is consulted only if there is none, and a field
  // absent from both reads as empty text.
  if (req.has_param(name)) return req.get_param_value(name);
  return req.has_file(name) ? req.get_file_value(name).content : std::string();
}

// A write must come from a logged-in account with its csrf; false after answering the refusal.
bool account_write(const httplib::Request& req, httplib::Response& res) {
  // Login is checked before the csrf, so a request lacking both gets -101, not -111.
  if (FakeSite::request_cookie(req, "SESSDATA").empty()) {
    answer(res, -101, "账号未登录", nullptr);
    return false;
  }
  // The test for an empty field matters: without it, a request with neither field nor cookie would
  // compare two empty texts and pass.
  if (field(req, "csrf").empty() || field(req, "csrf") != FakeSite::request_cookie(req, "bili_jct")) {
    answer(res, -111, "csrf 校验失败", nullptr);
    return false;
  }
  return true;
}

// Smaller than the three initial comments, so reading them all through the cursor route takes two
// batches.
constexpr std::size_t kBatch = 2;

}  // namespace

FakeCommentSite::FakeCommentSite(FakeSite& site) {
  const char* texts[] = {"第一", "讲得真好", "打卡"};
  const int likes[] = {3, 40, 0};
  const int reply_counts[] = {5, 0, 9};
  // The numbers make the orders differ: by time the rpids run 3, 2, 1, by likes 2, 1, 3 and by
  // replies 3, 1, 2. Each rpid is its index plus one, and the like route relies on that to find a
  // comment.
  for (int i = 0; i < 3; ++i) {
    comments_.push_back({{"rpid", i + 1},
                         {"ctime", 1700000000 + i},
                         {"like", likes[i]},
                         {"rcount", reply_counts[i]},
                         {"root", 0},
                         {"parent", 0},
                         {"member", {{"mid", 500 + i}, {"uname", "观众" + std::to_string(i)}}},
                         {"content", {{"message", texts[i]}}},
                         {"replies", nullptr}});
  }

  site.route("GET", "/x/v2/reply", [this](const httplib::Request& req, httplib::Response& res) {
    if (closed) return answer(res, 12002, "评论区已关闭", nullptr);
    // Both values are compared as text with the one known comment area; anything else is not
    // found.
    if (req.get_param_value("oid") != std::to_string(kOid) || req.get_param_value("type") != "1") {
      return answer(res, -404, "啥都木有", nullptr);
    }
    const std::string sort = req.get_param_value("sort");
    if (sort != "0" && sort != "1" && sort != "2") return answer(res, -400, "请求错误", nullptr);
    const Order order = sort == "1" ? Order::likes : sort == "2" ? Order::replies : Order::time;
    // Page 1 holds the entire list, whatever its length, and any other page has null `replies`,
    // which is the end a paging client must recognise.
    const Json replies = req.get_param_value("pn") == "1" ? listed(order) : Json();
    answer(res, 0, "0", {{"page", {{"num", std::stoi(req.get_param_value("pn"))}}}, {"replies", replies}});
  });

  site.route("GET", "/x/v2/reply/wbi/main", [this](const httplib::Request& req, httplib::Response& res) {
    // The signature check takes a RecordedRequest, so the received parameters are copied into one
    // first. It runs before the closed check: an unsigned request gets -403 even in a closed area.
    RecordedRequest recorded;
    for (const auto& [k, v] : req.params) recorded.query.emplace(k, v);
    if (!wbi_signature_valid(recorded, SiteRequestRoutes::kMixinKey)) return answer(res, -403, "访问权限不足", nullptr);
    if (closed) return answer(res, 12002, "评论区已关闭", nullptr);
    // The cursor is itself JSON text; the site hands it out and reads it back inside pagination_str.
    const Json pagination = Json::parse(req.get_param_value("pagination_str"), nullptr, false);
    // Parsing is done without exceptions, so broken text yields a discarded value that fails
    // is_object() and ends in -400.
    if (!pagination.is_object() || !pagination.contains("offset") || !pagination["offset"].is_string()) {
      return answer(res, -400, "请求错误", nullptr);
    }
    // An empty offset asks for the first batch, so `start` stays 0; otherwise `next` in the cursor
    // is the index to go on from.
    std::size_t start = 0;
    if (const std::string offset = pagination["offset"]; !offset.empty()) {
      const Json cursor = Json::parse(offset, nullptr, false);
      if (cursor.is_discarded() || !cursor.contains("data")) return answer(res, -400, "请求错误", nullptr);
      start = cursor["data"].value("next", std::size_t{0});
    }
    const Json all = listed(req.get_param_value("mode") == "3" ? Order::likes : Order::time);
    Json batch = Json::array();
    for (std::size_t i = start; i < all.size() && i < start + kBatch; ++i) batch.push_back(all[i]);
    // With the three initial comments, start 0 sends two and a cursor whose `next` is 2; start 2
    // sends the last one, sets is_end and leaves next_offset empty.
    const bool end = start + kBatch >= all.size();
    const std::string next = end ? "" : Json{{"type", 1}, {"data", {{"next", start + kBatch}}}}.dump();
    answer(res, 0, "0",
           {{"cursor", {{"is_end", end}, {"pagination_reply", {{"next_offset", next}}}}}, {"replies", batch}});
  });

  site.route("POST", kUploadPath, [this](const httplib::Request& req, httplib::Response& res) {
    if (!account_write(req, res)) return;
    // The picture must be a file part, but `biz` may arrive in either form encoding.
    if (!req.has_file("file_up") || field(req, "biz") != "new_dyn") return answer(res, -400, "请求错误", nullptr);
    const auto file = req.get_file_value("file_up");
    std::lock_guard lock(mutex_);
    const std::string url = "https://i0.hdslb.com/bfs/new_dyn/up" + std::to_string(uploads_.size() + 1) + ".png";
    // Remembered because the add route accepts only pictures whose address is in this list. The
    // list only grows, so the number in the address is not reused.
    uploads_.push_back(url);
    answer(res, 0, "0",
           {{"image_url", url},
            {"image_width", 100 + static_cast<int>(uploads_.size())},
            {"image_height", 50},
            {"img_size", static_cast<double>(file.content.size()) / 1024.0}});
  });

  site.route("POST", "/x/v2/reply/add", [this](const httplib::Request& req, httplib::Response& res) {
    if (!account_write(req, res)) return;
    if (closed) return answer(res, 12002, "评论区已关闭", nullptr);
    std::lock_guard lock(mutex_);
    Json pictures = Json::array();
    // Pictures are optional; when given, the field is JSON text holding an array.
    if (req.has_param("pictures")) {
      pictures = Json::parse(req.get_param_value("pictures"), nullptr, false);
      if (!pictures.is_array()) return answer(res, -400, "请求错误", nullptr);
      for (const Json& picture : pictures) {
        // A picture without `img_src` reads as empty text, matches no upload and is refused like
        // an unknown address. Nothing has been stored at this point, so one bad picture rejects
        // the whole comment.
        if (std::find(uploads_.begin(), uploads_.end(), picture.value("img_src", "")) == uploads_.end()) {
          return answer(res, 12051, "图片未上传", nullptr);
        }
      }
    }
    // An absent `root` or `parent` becomes 0, the mark of a top-level comment.
    const auto number = [&](const char* name) {
      return req.has_param(name) ? std::stoll(req.get_param_value(name)) : 0;
    };
    // The fixed ctime lies after those of the initial comments, so a posted comment comes first in
    // time order; among posted ones the higher rpid leads.
    Json comment = {{"rpid", static_cast<std::int64_t>(comments_.size()) + 1},
                    {"ctime", 1800000000},
                    {"like", 0},
                    {"rcount", 0},
                    {"root", number("root")},
                    {"parent", number("parent")},
                    {"member", {{"mid", std::stoll(FakeSite::request_cookie(req, "DedeUserID").empty() ? "0" : FakeSite::request_cookie(req, "DedeUserID"))},
                                {"uname", "本账号"}}},
                    {"content", {{"message", req.get_param_value("message")}, {"pictures", pictures}}},
                    {"replies", nullptr}};
    comments_.push_back(comment);
    answer(res, 0, "0", {{"rpid", comment["rpid"]}, {"reply", comment}});
  });

  site.route("GET", "/x/v2/reply/reply", [this](const httplib::Request& req, httplib::Response& res) {
    // Every video's threads: the account posts under comments of videos other than this one too.
    const std::int64_t root = std::stoll(req.get_param_value("root"));
    // Both values are raised to at least 1. A page of 0 would otherwise make the unsigned `page -
    // 1` below wrap around.
    const std::size_t size = std::max(1, std::stoi(req.get_param_value("ps")));
    const std::size_t page = std::max(1, std::stoi(req.get_param_value("pn")));
    std::lock_guard lock(mutex_);
    Json thread = Json::array();
    for (const Json& comment : comments_) {
      if (comment["root"] == root) thread.push_back(comment);
    }
    Json listed = Json::array();
    // With three replies and size 2, page 2 holds just the third; a page past the end is an empty
    // array, not null.
    for (std::size_t i = (page - 1) * size; i < page * size && i < thread.size(); ++i) listed.push_back(thread[i]);
    answer(res, 0, "0", {{"page", {{"num", page}, {"size", size}, {"count", thread.size()}}}, {"replies", listed}});
  });

  site.route("POST", "/x/v2/reply/action", [this](const httplib::Request& req, httplib::Response& res) {
    if (!account_write(req, res)) return;
    std::lock_guard lock(mutex_);
    const auto rpid = std::stoll(req.get_param_value("rpid"));
    // Must come before the indexing below, where rpid - 1 is the position in comments_.
    if (rpid < 1 || rpid > static_cast<std::int64_t>(comments_.size())) return answer(res, 12022, "已经被删除了", nullptr);
    // "1" adds a like and any other action takes one away, with no memory of who liked: liking
    // rpid 2 twice moves it from 40 to 42.
    comments_[rpid - 1]["like"] = comments_[rpid - 1]["like"].get<int>() + (req.get_param_value("action") == "1" ? 1 : -1);
    answer(res, 0, "0", nullptr);
  });
}

// Takes the mutex itself, so a handler must not call it while holding the lock; std::mutex cannot
// be locked twice by one thread.
Json FakeCommentSite::listed(Order order) const {
  std::lock_guard lock(mutex_);
  // Sorts a copy, because comments_ has to stay in rpid order for the like route.
  std::vector<Json> sorted = comments_;
  const char* member = order == Order::likes ? "like" : order == Order::replies ? "rcount" : "ctime";
  const auto key = [member](const Json& c) {
    // The rpid breaks ties, so comments with equal counts come in a fixed order, newest first.
    return std::pair{c[member].get<std::int64_t>(), c["rpid"].get<std::int64_t>()};
  };
  std::sort(sorted.begin(), sorted.end(), [&](const Json& a, const Json& b) { return key(a) > key(b); });
  return Json(sorted);
}

Json FakeCommentSite::comments() const {
  // The result is a copy made under the lock, so a test can inspect it while requests go on; later
  // comments do not appear in it.
  std::lock_guard lock(mutex_);
  return Json(comments_);
}

std::vector<std::string> FakeCommentSite::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

}  // namespace mirawen::test
