// One posted dynamic (detail, Markdown, reactions and actions) and the dynamics page.

#include "vidkit/dynamic.hpp"

#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/markup.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>


namespace mirawen::vidkit::dynamic {
namespace {

// Ids reach this client as JSON text or as numbers: "123" and 123 both give 123. Text that does
// not start with a number, or a number past 64 bits, makes std::stoll throw, and a null throws a
// JSON type error.
std::int64_t int_value(const Json& value) {
  return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
}

// ---- Markdown -----------------------------------------------------------------------------------

std::string member_value_text(const Json& node, const char* key) {
  // A missing key and an explicit null both end as the empty string. The conditional yields a
  // temporary copy, whose life the reference extends to the end of the function.
  const Json& value = node.contains(key) ? node.at(key) : Json();
  return value.is_null() ? std::string() : json_value_text(value);
}

// First picks the text nodes, pictures and title from whichever shape the module has, then renders
// them in one loop. A card leaves early, so neither the nodes nor the pictures are written for it.
std::string render_module_dynamic(const Json& module) {
  const Json major = module.value("major", Json());
  Json nodes = Json::array();
  Json pics = Json::array();
  std::string title;
  // With no major part the text sits in `desc`. If that is null too, the node list stays empty and
  // the result is just the two closing line breaks.
  if (major.is_null()) {
    const Json desc = module.value("desc", Json());
    if (!desc.is_null()) nodes = desc.at("rich_text_nodes");
  } else if (major.value("type", std::string()) == "MAJOR_TYPE_OPUS") {
    const Json& opus = major.at("opus");
    nodes = opus.at("summary").at("rich_text_nodes");
    pics = opus.value("pics", Json::array());
    title = member_value_text(opus, "title");
  } else {
    // The key that holds the card depends on the kind of the major part, so members are recognised
    // by their fields rather than by name. The is_object test also skips plain members such as the
    // text `type`; the first member with all three fields wins.
    for (const auto& [key, card] : major.items()) {
      if (card.is_object() && card.contains("cover") && card.contains("jump_url") && card.contains("title")) {
        return "# " + member_value_text(card, "title") + "\n\n![](" + member_value_text(card, "cover") + ")\n\n<" +
               img_auto_scheme(member_value_text(card, "jump_url")) + ">\n";
      }
    }
    // No card: the post's own text.
    const Json desc = module.value("desc", Json());
    if (!desc.is_null()) nodes = desc.at("rich_text_nodes");
  }

  std::string out;
  if (!title.empty()) out += "# " + title + "\n\n";
  for (const Json& node : nodes) {
    const std::string text = escape_markdown(member_value_text(node, "text"));
    const std::string link = img_auto_scheme(member_value_text(node, "jump_url"));
    const std::string type = member_value_text(node, "type");
    // The node type is tested before the link, so a mention leads to the account page of its `rid`
    // even when the node also has a `jump_url`. Text "@abc" with rid 7 becomes "[@abc](", the
    // space host, "/7) ".
    if (type == "RICH_TEXT_NODE_TYPE_AT") {
      out += "[" + text + "](" + std::string(SPACE_HOST) + "/" + member_value_text(node, "rid") + ") ";
    } else if (type == "RICH_TEXT_NODE_TYPE_EMOJI") {
      // Written as an HTML tag because plain Markdown images carry no size. An emoji node without
      // its `emoji` object throws here.
      out += "<img width=50px height=50px src=" + img_auto_scheme(member_value_text(node.at("emoji"), "icon_url")) + "> ";
    } else if (!link.empty()) {
      out += "[" + text + "](" + link + ")";
    } else {
      out += text + " ";
    }
  }
  // The blank line closes the text, so the pictures start a paragraph of their own, one to a line.
  out += "\n\n";
  for (const Json& pic : pics) out += "![](" + img_auto_scheme(member_value_text(pic, "url")) + ") \n";
  return out;
}

// Builds the query of one feed page. `type` is tested first, so when both filters are given
// `host_mid` is silently left out.
Json page_params(const DynamicPageQuery& query) {
  Json params = {{"timezone_offset", -480}, {"features", query.features}, {"page", query.pn}};
  if (query.offset && !query.offset->empty() && *query.offset != "0") params["offset"] = *query.offset;
  if (query.type) {
    params["type"] = value(*query.type);
  } else if (query.host_mid) {
    params["host_mid"] = *query.host_mid;
  }
  return params;
}

}  // namespace

std::string_view value(DynamicType v) {
  switch (v) {
    case DynamicType::ALL: return "all";
    case DynamicType::ANIME: return "pgc";
    case DynamicType::ARTICLE: return "article";
    case DynamicType::VIDEO: return "video";
  }
  // Reached only with a number cast to the enum that matches no enumerator. Without a default
  // case, compilers can warn when a new enumerator is not handled above.
  return {};
}

// ---- the handle ---------------------------------------------------------------------------------

Dynamic::Dynamic(std::int64_t dynamic_id, Credential credential)
    : dynamic_id_(dynamic_id), credential_(std::move(credential)) {}

// `detail_` is set last, after every field has been read and the cache pool filled. A failed
// request or a reply without an expected field therefore leaves it empty, and the next call asks
// again. Copies of a handle made after the fetch share the same detail through the pointer.
awaitable<Json> Dynamic::get_info() {
  if (!detail_) {
    Json detail = co_await call_entry(
        "dynamic", "info.detail",
        {{"id", dynamic_id_},
         {"timezone_offset", -480},
         {"platform", "web"},
         {"gaia_source", "main_web"},
         {"features",
          "itemOpusStyle,opusBigCover,onlyfansVote,endFooterHidden,decorationCard,onlyfansAssetsV2,ugcDelete"},
         {"web_location", "333.1368"},
         {"x-bili-device-req-json", R"({"platform":"web","device":"pc"})"},
         {"x-bili-web-req-json", R"({"spm_id":"333.1368"})"}},
        nullptr, credential_);
    const Json& item = detail.at("item");
    const Json& basic = item.at("basic");
    // Comment type 12 marks an article's post, and only then is `rid_str` the article's id. For
    // other posts the 0 is a filler that never reaches the pool.
    const bool article = basic.at("comment_type") == 12;
    const std::int64_t article_id = article ? int_value(basic.at("rid_str")) : 0;
    const Json major = item.at("modules").at("module_dynamic").value("major", Json());
    const bool opus = major.is_object() && major.value("type", std::string()) == "MAJOR_TYPE_OPUS";
    // Both flags are stored even when false, because is_article and is_opus read them with at()
    // after calling here. The two article maps get an entry only for an article, so a missing
    // entry is what turn_to_article takes as "none".
    with_cache_pool([&](CachePool& pool) {
      pool.dynamic_is_article[dynamic_id_] = article;
      if (article) {
        pool.dynamic2article[dynamic_id_] = article_id;
        pool.article2dynamic[article_id] = dynamic_id_;
      }
      pool.dynamic_is_opus[dynamic_id_] = opus;
    });
    // `item` and `basic` refer into `detail`, so the move has to come after their last use.
    detail_ = std::make_shared<const Json>(std::move(detail));
  }
  co_return *detail_;
}

// The optional separates "not known yet" from a stored "no", so a post known not to be an article
// is answered without a request.
awaitable<bool> Dynamic::is_article() {
  std::optional<bool> known;
  with_cache_pool([&](CachePool& pool) {
    if (auto it = pool.dynamic_is_article.find(dynamic_id_); it != pool.dynamic_is_article.end()) known = it->second;
  });
  if (!known) {
    co_await get_info();
    // When the detail was already held, get_info returns without touching the pool again, so at()
    // counts on the entry written by the first fetch still being there.
    with_cache_pool([&](CachePool& pool) { known = pool.dynamic_is_article.at(dynamic_id_); });
  }
  co_return *known;
}

// Works like is_article, on a flag taken from the type of the major part. The two flags are set
// independently, so one says nothing about the other.
awaitable<bool> Dynamic::is_opus() {
  std::optional<bool> known;
  with_cache_pool([&](CachePool& pool) {
    if (auto it = pool.dynamic_is_opus.find(dynamic_id_); it != pool.dynamic_is_opus.end()) known = it->second;
  });
  if (!known) {
    co_await get_info();
    with_cache_pool([&](CachePool& pool) { known = pool.dynamic_is_opus.at(dynamic_id_); });
  }
  co_return *known;
}

awaitable<article::Article> Dynamic::turn_to_article() {
  // A lambda because the same look-up runs twice, before and after the detail is fetched. It
  // copies the id out, so nothing refers into the pool once the call is over.
  auto cached = [this] {
    std::optional<std::int64_t> cvid;
    with_cache_pool([&](CachePool& pool) {
      if (auto it = pool.dynamic2article.find(dynamic_id_); it != pool.dynamic2article.end()) cvid = it->second;
    });
    return cvid;
  };
  std::optional<std::int64_t> cvid = cached();
  if (!cvid) {
    co_await get_info();
    cvid = cached();
  }
  // After get_info a missing entry is final: the post is not an article's.
  if (!cvid) throw ArgsException("提供的动态无对应专栏");
  co_return article::Article(*cvid, credential_);
}

opus::Opus Dynamic::turn_to_opus() const { return opus::Opus(dynamic_id_, credential_); }

awaitable<std::string> Dynamic::markdown() {
  // A local copy of the detail, which keeps `item` valid until the text is complete.
  const Json detail = co_await get_info();
  const Json& item = detail.at("item");
  std::string body = render_module_dynamic(item.at("modules").at("module_dynamic")) + "\n\n";
  // The source goes through the same renderer but only one level deep: an `orig` inside the source
  // is not followed.
  const Json orig = item.value("orig", Json());
  if (!orig.is_null() && !orig.empty()) {
    // Every line gets the mark, blank ones included; a bare blank line would end the quote and
    // split the source into several blocks.
    for (const auto& line : utils::split(render_module_dynamic(orig.at("modules").at("module_dynamic")), "\n")) {
      body += "> " + line + "\n";
    }
  }
  co_return "---\n" + yaml_front_matter(item) + "\n---\n\n" + body;
}

awaitable<std::int64_t> Dynamic::get_rid() {
  const Json detail = co_await get_info();
  // The same field get_info reads as the article id, so for an article's post the two numbers are
  // equal.
  co_return int_value(detail.at("item").at("basic").at("rid_str"));
}

awaitable<Json> Dynamic::get_reaction(std::string offset) {
  co_return co_await call_entry("dynamic", "info.reaction",
                                {{"web_location", "333.1369"}, {"offset", offset}, {"id", dynamic_id_}}, nullptr,
                                credential_);
}

awaitable<Json> Dynamic::get_reposts(std::string offset) {
  Json params = {{"dynamic_id", dynamic_id_}};
  // Only "0" is left out; an empty offset is sent as it stands.
  if (offset != "0") params["offset"] = offset;
  co_return co_await call_entry("dynamic", "info.repost", std::move(params), nullptr, credential_);
}

awaitable<Json> Dynamic::get_likes(int pn, int ps) {
  co_return co_await call_entry("dynamic", "info.likes", {{"dynamic_id", dynamic_id_}, {"pn", pn}, {"ps", ps}},
                                nullptr, credential_);
}

awaitable<Json> Dynamic::get_lottery_info() {
  // Runs before the parameters are built, since value_or below would otherwise turn a missing
  // bili_jct into an empty `csrf`.
  check_credential(credential_, CredentialCheck::sessdata_then_bili_jct);
  co_return co_await call_entry("dynamic", "info.lottery",
                                {{"business_id", dynamic_id_},
                                 // Spelled as the site's documentation spells it.
                                 {"bussiness_type", 1},
                                 {"csrf", credential_.bili_jct.value_or("")},
                                 {"web_location", "333.1330"}},
                                nullptr, credential_);
}

awaitable<Json> Dynamic::set_like(bool status) {
  // Checked first, so an incomplete credential fails before the extra request for the own account.
  check_credential(credential_, CredentialCheck::sessdata_then_bili_jct);
  const Json self = co_await user::get_self_info(credential_);
  // `up` is 1 to like and 2 to take the like back; false does not mean 0 here.
  co_return co_await call_entry("dynamic", "operate.like", nullptr,
                                {{"dynamic_id", dynamic_id_}, {"up", status ? 1 : 2}, {"uid", self.at("mid")}},
                                credential_);
}

awaitable<Json> Dynamic::delete_() {
  co_return co_await call_entry("dynamic", "operate.delete", nullptr, {{"dynamic_id", dynamic_id_}}, credential_,
                                CredentialCheck::sessdata);
}

awaitable<Json> Dynamic::repost(std::string text) {
  // Stands ahead of _get_text_data, which may look up the mentioned names, so a missing SESSDATA
  // stops the repost before that work.
  check_credential(credential_, CredentialCheck::sessdata);
  Json body = co_await _get_text_data(std::move(text), credential_);
  body["dynamic_id"] = dynamic_id_;
  co_return co_await call_entry("dynamic", "operate.repost", nullptr, std::move(body), credential_);
}

awaitable<Json> Dynamic::set_favorite(bool status) {
  check_credential(credential_, CredentialCheck::sessdata_then_bili_jct);
  // Uses an entry of the `opus` group and builds the Api by hand, because the body must go out as
  // JSON. The id is sent as text, which keeps all its digits where a JSON reader stores numbers as
  // doubles. Action 3 adds the favorite and 4 removes it.
  Api api = entry_api("opus", "operate.simple_action", credential_);
  api.json_body = true;  // the body nests maps
  api.update_params({{"csrf", credential_.bili_jct.value_or("")}});
  api.update_data({{"meta", {{"spmid", "444.42.0.0"}, {"from_spmid", "333.1365.0.0"}, {"from", "unknown"}}},
                   {"entity", {{"object_id_str", std::to_string(dynamic_id_)}, {"type", {{"biz", 2}}}}},
                   {"action", status ? 3 : 4}});
  co_return co_await api.result();
}

awaitable<Json> Dynamic::set_top() {
  // The arguments are built before call_entry can run its check, so value_or is needed to let a
  // credential without bili_jct get as far as that check.
  co_return co_await call_entry("dynamic", "operate.set_top", {{"csrf", credential_.bili_jct.value_or("")}},
                                {{"dyn_str", std::to_string(dynamic_id_)}}, credential_,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> Dynamic::remove_top() {
  co_return co_await call_entry("dynamic", "operate.rm_top", {{"csrf", credential_.bili_jct.value_or("")}},
                                {{"dyn_str", std::to_string(dynamic_id_)}}, credential_,
                                CredentialCheck::sessdata_then_bili_jct);
}

// ---- the dynamics page --------------------------------------------------------------------------

awaitable<Json> get_new_dynamic_users(Credential credential) {
  co_return co_await call_entry("dynamic", "info.attention_new_dynamic", nullptr, nullptr, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> get_live_users(int size, Credential credential) {
  co_return co_await call_entry("dynamic", "info.attention_live", {{"size", size}}, nullptr, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> get_dynamic_page_UPs_info(Credential credential) {
  co_return co_await call_entry("dynamic", "info.dynamic_page_UPs_info", nullptr, nullptr, credential);
}

awaitable<Json> get_dynamic_page_info(Credential credential, DynamicPageQuery query) {
  co_return co_await call_entry("dynamic", "info.dynamic_page_info", page_params(query), nullptr, credential);
}

// Costs one request for the whole page: a handle holds just the id and a copy of the credential,
// and fetches its own detail when first asked. A reply without `items` throws instead of giving an
// empty list.
awaitable<std::vector<Dynamic>> get_dynamic_page_list(Credential credential, DynamicPageQuery query) {
  const Json page = co_await get_dynamic_page_info(credential, std::move(query));
  std::vector<Dynamic> dynamics;
  for (const Json& item : page.at("items")) dynamics.emplace_back(int_value(item.at("id_str")), credential);
  co_return dynamics;
}

}  // namespace mirawen::vidkit::dynamic
