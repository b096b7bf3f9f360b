/*
 * Turns calls on comment sections into requests of the "common" entry table, all sent through
 * `call_entry`. Reads fill its query argument and leave the form null; writes do the reverse. A
 * `Comment` holds the section's id and type plus the comment's own id, and the like, dislike, pin
 * and delete calls share `act`. Posting first uploads its pictures through
 * `dynamic::upload_image`, then sends one form that refers to the results.
 */
#include "vidkit/comment.hpp"

#include "vidkit/dynamic.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::comment {
namespace {

// Pages count from 1, so 0 and negative numbers are refused before a request is built. There is no
// upper bound here.
void check_page_index(int page_index) {
  if (page_index <= 0) throw ArgsException("page_index 必须大于或等于 1");
}

// The site's cursor object: {"offset":"<cursor>"} without blanks, quotes in the cursor escaped.
std::string pagination_str(const std::string& offset) {
  std::string escaped;
  for (char c : offset) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  // An empty cursor still yields a complete object, {"offset":""}, which asks for the first batch.
  return "{\"offset\":\"" + escaped + "\"}";
}

}  // namespace

Comment::Comment(std::int64_t oid, CommentResourceType type, std::int64_t rpid, Credential credential_)
    : credential(std::move(credential_)), oid_(oid), type_(type), rpid_(rpid) {}

// Being a coroutine that reads members, it needs the `Comment` to stay alive until the awaited
// call ends. `status` true sends `action` 1 and false sends 0; nullopt, used by `delete_`, leaves
// the field out.
awaitable<Json> Comment::act(std::string entry, std::optional<bool> status) {
  Json data = {{"oid", oid_}, {"type", static_cast<int>(type_)}, {"rpid", rpid_}};
  if (status) data["action"] = *status ? 1 : 0;
  co_return co_await call_entry("common", entry, nullptr, std::move(data), credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> Comment::like(bool status) { co_return co_await act("comment.like", status); }
awaitable<Json> Comment::hate(bool status) { co_return co_await act("comment.hate", status); }
awaitable<Json> Comment::pin(bool status) { co_return co_await act("comment.pin", status); }
awaitable<Json> Comment::delete_() { co_return co_await act("comment.del", std::nullopt); }

// The handle's own `rpid_` goes out as `root`, so the page lists the thread under this comment.
// Only the page number is checked; `page_size` is sent as given.
awaitable<Json> Comment::get_sub_comments(int page_index, int page_size) {
  check_page_index(page_index);
  co_return co_await call_entry(
      "common", "comment.sub_reply",
      {{"pn", page_index}, {"ps", page_size}, {"type", static_cast<int>(type_)}, {"oid", oid_}, {"root", rpid_}},
      nullptr, credential);
}

awaitable<Json> Comment::report(ReportReason report_reason, std::optional<std::string> content) {
  credential.raise_for_no_sessdata();
  // Both checks test whether `content` is present, not whether it has text: OTHER with an empty
  // string passes, while SPAM_AD with an empty string throws.
  if (content && report_reason != ReportReason::OTHER) {
    throw ArgsException("content 只能在 report_reason=ReportReason.OTHER 时使用");
  }
  if (!content && report_reason == ReportReason::OTHER) {
    throw ArgsException("report_reason=ReportReason.OTHER 时 content 不能为空");
  }
  Json data = {{"oid", oid_}, {"type", static_cast<int>(type_)}, {"rpid", rpid_},
               {"reason", static_cast<int>(report_reason)}};
  if (content) data["content"] = *content;
  co_return co_await call_entry("common", "comment.report", nullptr, std::move(data), credential);
}

awaitable<Json> get_comments(std::int64_t oid, CommentResourceType type_, int page_index, OrderType order,
                             Credential credential) {
  check_page_index(page_index);
  co_return co_await call_entry(
      "common", "comment.get",
      {{"pn", page_index}, {"type", static_cast<int>(type_)}, {"oid", oid}, {"sort", static_cast<int>(order)}},
      nullptr, std::move(credential));
}

// The cursor list uses `mode` numbers of its own instead of the enum values that `get_comments`
// sends as `sort`: LIKE gives 3 here and 1 there, TIME gives 2 here and 0 there.
awaitable<Json> get_comments_lazy(std::int64_t oid, CommentResourceType type_, std::string offset, OrderType order,
                                  Credential credential) {
  co_return co_await call_entry("common", "comment.reply_by_session_id",
                                {{"oid", oid},
                                 {"type", static_cast<int>(type_)},
                                 {"mode", order == OrderType::LIKE ? 3 : 2},
                                 {"pagination_str", pagination_str(offset)},
                                 {"web_location", "1315875"}},
                                nullptr, std::move(credential));
}

awaitable<Json> send_comment(TextWriteKey, std::string text, std::int64_t oid, CommentResourceType type_,
                             std::optional<std::int64_t> root, std::optional<std::int64_t> parent,
                             Credential credential, std::vector<Picture> pic) {
  // Checked before any picture is uploaded, so a credential that fails leaves no uploads behind.
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  Json data = {{"oid", oid},
               {"type", static_cast<int>(type_)},
               {"message", text},
               {"plat", 1},
               {"statistics", to_json_ascii({{"appId", 100}, {"platform", 5}}, false)},
               {"gaia_source", "main_web"}};
  if (!pic.empty()) {
    Json pictures = Json::array();
    for (const Picture& picture : pic) {
      // Awaited one by one, which keeps the list in the order of `pic`. `credential` is passed as
      // a copy because later rounds and the final request need it too.
      const Json uploaded = co_await dynamic::upload_image(picture, credential);
      pictures.push_back({{"img_src", uploaded.at("image_url")},
                          {"img_width", uploaded.at("image_width")},
                          {"img_height", uploaded.at("image_height")},
                          {"img_size", uploaded.at("img_size")}});
    }
    data["pictures"] = to_json_ascii(pictures, false);
  }
  if (parent && !root) throw ArgsException("root=None 时，parent 不得设置");
  // A direct reply to the thread names its root twice: root 100 without a parent sends `root` 100
  // and `parent` 100. With parent 105 it sends 100 and 105.
  if (root) {
    data["root"] = *root;
    data["parent"] = parent.value_or(*root);
  }
  co_return co_await call_entry("common", "comment.send", nullptr, std::move(data), std::move(credential));
}

}  // namespace mirawen::vidkit::comment
