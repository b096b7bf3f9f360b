#include "vidkit/comment.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::comment {
namespace {

Api entry(const char* name, Credential credential) {
  return Api(get_api("common", {"comment", name}), std::move(credential));
}

void need_sessdata_and_bili_jct(const Credential& credential) {
  credential.raise_for_no_sessdata();
  credential.raise_for_no_bili_jct();
}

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
  return "{\"offset\":\"" + escaped + "\"}";
}

}  // namespace

Comment::Comment(std::int64_t oid, CommentResourceType type, std::int64_t rpid, Credential credential_)
    : credential(std::move(credential_)), oid_(oid), type_(type), rpid_(rpid) {}

awaitable<Json> Comment::act(const char* name, std::optional<bool> status) {
  need_sessdata_and_bili_jct(credential);
  Json data = {{"oid", oid_}, {"type", static_cast<int>(type_)}, {"rpid", rpid_}};
  if (status) data["action"] = *status ? 1 : 0;
  Api api = entry(name, credential);
  api.update_data(std::move(data));
  co_return co_await api.result();
}

awaitable<Json> Comment::like(bool status) { co_return co_await act("like", status); }
awaitable<Json> Comment::hate(bool status) { co_return co_await act("hate", status); }
awaitable<Json> Comment::pin(bool status) { co_return co_await act("pin", status); }
awaitable<Json> Comment::delete_() { co_return co_await act("del", std::nullopt); }

awaitable<Json> Comment::get_sub_comments(int page_index, int page_size) {
  check_page_index(page_index);
  Api api = entry("sub_reply", credential);
  api.update_params(
      {{"pn", page_index}, {"ps", page_size}, {"type", static_cast<int>(type_)}, {"oid", oid_}, {"root", rpid_}});
  co_return co_await api.result();
}

awaitable<Json> Comment::report(ReportReason report_reason, std::optional<std::string> content) {
  credential.raise_for_no_sessdata();
  if (content && report_reason != ReportReason::OTHER) {
    throw ArgsException("content 只能在 report_reason=ReportReason.OTHER 时使用");
  }
  if (!content && report_reason == ReportReason::OTHER) {
    throw ArgsException("report_reason=ReportReason.OTHER 时 content 不能为空");
  }
  Json data = {{"oid", oid_}, {"type", static_cast<int>(type_)}, {"rpid", rpid_},
               {"reason", static_cast<int>(report_reason)}};
  if (content) data["content"] = *content;
  Api api = entry("report", credential);
  api.update_data(std::move(data));
  co_return co_await api.result();
}

awaitable<Json> get_comments(std::int64_t oid, CommentResourceType type_, int page_index, OrderType order,
                             Credential credential) {
  check_page_index(page_index);
  Api api = entry("get", std::move(credential));
  api.update_params(
      {{"pn", page_index}, {"type", static_cast<int>(type_)}, {"oid", oid}, {"sort", static_cast<int>(order)}});
  co_return co_await api.result();
}

awaitable<Json> get_comments_lazy(std::int64_t oid, CommentResourceType type_, std::string offset, OrderType order,
                                  Credential credential) {
  Api api = entry("reply_by_session_id", std::move(credential));
  api.update_params({{"oid", oid},
                     {"type", static_cast<int>(type_)},
                     {"mode", order == OrderType::LIKE ? 3 : 2},
                     {"pagination_str", pagination_str(offset)},
                     {"web_location", "1315875"}});
  co_return co_await api.result();
}

awaitable<Json> send_comment(std::string text, std::int64_t oid, CommentResourceType type_,
                             std::optional<std::int64_t> root, std::optional<std::int64_t> parent,
                             Credential credential, std::vector<Picture> pic) {
  need_sessdata_and_bili_jct(credential);
  Json data = {{"oid", oid},
               {"type", static_cast<int>(type_)},
               {"message", text},
               {"plat", 1},
               {"statistics", to_json_ascii({{"appId", 100}, {"platform", 5}}, false)},
               {"gaia_source", "main_web"}};
  if (!pic.empty()) {
    Json pictures = Json::array();
    for (Picture& picture : pic) {
      const Json uploaded = co_await dynamic::upload_image(std::move(picture), credential, nullptr);
      pictures.push_back({{"img_src", uploaded.at("image_url")},
                          {"img_width", uploaded.at("image_width")},
                          {"img_height", uploaded.at("image_height")},
                          {"img_size", uploaded.at("img_size")}});
    }
    data["pictures"] = to_json_ascii(pictures, false);
  }
  if (parent && !root) throw ArgsException("root=None 时，parent 不得设置");
  if (root) {
    data["root"] = *root;
    data["parent"] = parent.value_or(*root);
  }
  Api api = entry("send", std::move(credential));
  api.update_data(std::move(data));
  co_return co_await api.result();
}

}  // namespace mirawen::vidkit::comment
