/*
 * Reads a picture post and renders or acts on it. get_info requests the detail once into detail_,
 * then notes in the cache pool whether the post is an article's and, if so, links the two ids in
 * both directions. is_article and turn_to_article ask that pool first and call get_info only when
 * it has no answer. The Markdown and picture methods walk the modules of the detail. Likes,
 * favourites and reactions go through a Dynamic with the same id, coins through the article.
 */
#include "vidkit/opus.hpp"

#include "vidkit/dynamic.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/markup.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace mirawen::vidkit::opus {
namespace {

// The id arrives as text, and std::stoll throws when it does not start with a number.
std::int64_t rid_of(const Json& detail) {
  return std::stoll(detail.at("item").at("basic").at("rid_str").get<std::string>());
}

// A missing key, null, {} and [] count as empty. A string never does, not even "", because
// Json::empty() only looks into arrays and objects.
bool non_empty(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && !it->is_null() && !it->empty();
}

// A missing key or null gives "", while a value of another type, such as a number, throws.
std::string text_field(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? std::string() : it->get<std::string>();
}

// An emoji becomes an <img> tag, other rich nodes a link, and words plain or bold text. A space
// follows each node, so a bold "hi" gives "**hi** ", and a node of no known kind leaves just the
// space.
std::string text_paragraph(const Json& paragraph) {
  std::string text;
  for (const auto& node : paragraph.at("text").at("nodes")) {
    if (non_empty(node, "rich")) {
      const Json& rich = node.at("rich");
      std::string target = non_empty(rich, "emoji") ? text_field(rich.at("emoji"), "icon_url") : text_field(rich, "jump_url");
      if (target.starts_with("//")) target = "https:" + target;
      text += non_empty(rich, "emoji") ? "<img width=50px height=50px src=" + target + "> "
                                       : "[" + text_field(rich, "text") + "](" + target + ")";
    } else if (non_empty(node, "word")) {
      const Json& word = node.at("word");
      // value() throws on anything but an object, hence the is_object test before it.
      const bool bold = word.contains("style") && word.at("style").is_object() && word.at("style").value("bold", false);
      const std::string words = text_field(word, "words");
      text += bold ? "**" + words + "**" : words;
    }
    text += ' ';
  }
  return text;
}

std::string paragraph_text(const Json& paragraph) {
  // Paragraphs are rendered by type: 1 is text, 2 pictures, 7 a code block. Other types give an
  // empty text and do not fail.
  switch (paragraph.at("para_type").get<int>()) {
    case 1: return text_paragraph(paragraph);
    case 2: {
      std::string text;
      for (const auto& pic : paragraph.at("pic").at("pics")) text += "![](" + text_field(pic, "url") + ") \n";
      return text;
    }
    case 7: {
      const Json& code = paragraph.at("code");
      std::string lang = text_field(code, "lang");
      // 9 is the length of "language-", so "language-cpp" becomes "cpp".
      if (lang.starts_with("language-")) lang.erase(0, 9);
      // Markdown shows character references inside a code block literally, so they are decoded
      // first.
      return "``` " + lang + "\n" + html_unescape(text_field(code, "content")) + "\n```\n\n";
    }
    default: return "";
  }
}

}  // namespace

awaitable<Json> Opus::get_info() {
  if (!detail_) {
    Json data = co_await call_entry("opus", "info.detail",
                                    {{"timezone_offset", -480},
                                     {"id", opus_id_},
                                     {"features",
                                      "onlyfansVote,onlyfansAssetsV2,decorationCard,htmlNewStyle,ugcDelete,editable,"
                                      "opusPrivateVisible"}},
                                    nullptr, credential_);
    // Stored before the fallback check below: a wrong id is requested once, and later calls on
    // this handle throw from the kept detail.
    detail_ = std::make_shared<const Json>(std::move(data));
  }
  const Json& detail = *detail_;
  if (detail.is_object() && detail.value("fallback", Json()) == true) throw ArgsException("传入的 opus_id 不正确");
  const bool article = detail.at("item").at("basic").at("comment_type") == 12;
  // `rid_str` is read only for an article, so another post's value cannot make the parsing throw
  // here.
  const std::optional<std::int64_t> cvid = article ? std::optional(rid_of(detail)) : std::nullopt;
  // This runs on each successful call, also when the detail was already kept, so the pool's
  // entries are written again.
  with_cache_pool([&](CachePool& pool) {
    pool.dynamic_is_article[opus_id_] = article;
    if (cvid) {
      pool.dynamic2article[opus_id_] = *cvid;
      pool.article2dynamic[*cvid] = opus_id_;
    }
    pool.dynamic_is_opus[opus_id_] = true;
  });
  co_return detail;
}

// The lookup returns an optional to tell "not known" from a known false. The value is copied out
// inside the callback, so no iterator into the pool is used after it. If the entry is still
// missing after get_info, the answer is false.
awaitable<bool> Opus::is_article() {
  const auto cached = [&] {
    std::optional<bool> article;
    with_cache_pool([&](CachePool& pool) {
      if (auto it = pool.dynamic_is_article.find(opus_id_); it != pool.dynamic_is_article.end()) article = it->second;
    });
    return article;
  };
  std::optional<bool> article = cached();
  if (!article) {
    co_await get_info();
    article = cached();
  }
  co_return article.value_or(false);
}

awaitable<article::Article> Opus::turn_to_article() {
  const auto cached = [&] {
    std::optional<std::int64_t> cvid;
    with_cache_pool([&](CachePool& pool) {
      if (auto it = pool.dynamic2article.find(opus_id_); it != pool.dynamic2article.end()) cvid = it->second;
    });
    return cvid;
  };
  std::optional<std::int64_t> cvid = cached();
  if (!cvid) {
    co_await get_info();
    // get_info has just filled the pool, so this normally answers without another request.
    if (!co_await is_article()) throw ArgsException("提供的动态无对应专栏");
    cvid = cached();
  }
  // Covers a post marked as an article for which the pool still gives no cvid.
  if (!cvid) throw ArgsException("提供的动态无对应专栏");
  co_return article::Article(*cvid, credential_);
}

dynamic::Dynamic Opus::turn_to_dynamic() const { return dynamic::Dynamic(opus_id_, credential_); }

// title and content point into the local detail, which lives until the coroutine ends. If several
// modules qualify, the last one wins. A post without a title still gets a "# " line.
awaitable<std::string> Opus::markdown() {
  const Json detail = co_await get_info();
  const Json* title = nullptr;
  const Json* content = nullptr;
  for (const auto& module : detail.at("item").at("modules")) {
    if (non_empty(module, "module_title")) title = &module.at("module_title");
    if (non_empty(module, "module_content")) content = &module.at("module_content");
  }
  std::string body = "# " + (title != nullptr ? text_field(*title, "text") : std::string()) + "\n\n";
  if (content != nullptr) {
    for (const auto& paragraph : content->at("paragraphs")) {
      std::string text = paragraph_text(paragraph);
      // The blank lines inside <center> end the HTML block, so the text between the tags is still
      // read as Markdown.
      if (paragraph.at("align") == 1) text = "<center>\n\n" + text + "\n\n</center>";
      body += text + "\n\n";
    }
  }
  co_return markdown_with_front_matter(detail, body);
}

awaitable<Json> Opus::get_images_raw_info() {
  const Json detail = co_await get_info();
  const Json* content = nullptr;
  for (const auto& module : detail.at("item").at("modules")) {
    if (module.contains("module_content")) content = &module.at("module_content");
  }
  Json pictures = Json::array();
  // A post without a content module gives an empty list, not an error.
  if (content == nullptr) co_return pictures;
  for (const auto& paragraph : content->at("paragraphs")) {
    if (paragraph.at("para_type") != 2) continue;
    for (const auto& pic : paragraph.at("pic").at("pics")) pictures.push_back(pic);
  }
  co_return pictures;
}

awaitable<std::vector<Picture>> Opus::get_images() {
  const Json raw = co_await get_images_raw_info();
  std::vector<Picture> pictures;
  for (const auto& pic : raw) pictures.push_back(co_await Picture::load_url(img_auto_scheme(pic.at("url").get<std::string>())));
  co_return pictures;
}

// co_await keeps post alive in this coroutine's frame until the request it started is done.
awaitable<Json> Opus::set_like(bool status) {
  dynamic::Dynamic post = turn_to_dynamic();
  co_return co_await post.set_like(status);
}

awaitable<Json> Opus::set_favorite(bool status) {
  dynamic::Dynamic post = turn_to_dynamic();
  co_return co_await post.set_favorite(status);
}

// For a post that is no article's, turn_to_article throws before any coin request is made.
awaitable<Json> Opus::add_coins() {
  article::Article article = co_await turn_to_article();
  co_return co_await article.add_coins();
}

awaitable<Json> Opus::get_reaction(std::string offset) {
  dynamic::Dynamic post = turn_to_dynamic();
  co_return co_await post.get_reaction(std::move(offset));
}

// There is no check for an article here: for another kind of post the result is whatever number
// its `rid_str` holds, not a cvid.
awaitable<std::int64_t> Opus::get_rid() { co_return rid_of(co_await get_info()); }

}  // namespace mirawen::vidkit::opus
