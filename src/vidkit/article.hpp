#pragma once
// Column articles: a handle on one article (its information, page state, likes, favourites and
// coins, and its turns into a dynamic, an opus post or a note), article lists and the ranking, and
// the conversion of an article's HTML body into a tree of nodes rendered as Markdown or JSON.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit {
namespace dynamic {
class Dynamic;
}
namespace opus {
class Opus;
}
namespace note {
class Note;
}
}  // namespace mirawen::vidkit

namespace mirawen::vidkit::article {

enum class ArticleRankingType { MONTH = 1, WEEK = 2, YESTERDAY = 3, DAY_BEFORE_YESTERDAY = 4 };

// The article ranking of one period.
awaitable<Json> get_article_rank(ArticleRankingType rank_type = ArticleRankingType::YESTERDAY);

// An article list, named by its id.
class ArticleList {
 public:
  explicit ArticleList(std::int64_t rlid, Credential credential = {}) : rlid_(rlid), credential_(std::move(credential)) {}
  std::int64_t get_rlid() const { return rlid_; }
  awaitable<Json> get_content();

 private:
  std::int64_t rlid_;
  Credential credential_;
};

// ---- the body tree ----------------------------------------------------------------------------

// One node of a parsed body; the kinds (paragraphs, text, images, cards, ...) derive from it.
class Node {
 public:
  virtual ~Node() = default;
  // Throws where the node cannot be written (an image without a source).
  virtual std::string markdown() const = 0;
  // {"type": the kind's name, then its members}.
  virtual Json json() const = 0;
};
using NodeList = std::vector<std::unique_ptr<Node>>;

// What link parsing tells an article about an empty anchor's address: its kind and the number its
// card shows (a video's aid, a song's id, a live room's display id, an article's cvid).
enum class LinkKind { VIDEO, AUDIO, LIVE, ARTICLE, OTHER };
struct ResolvedLink {
  LinkKind kind = LinkKind::OTHER;
  std::int64_t id = 0;
};
using LinkResolver = std::function<awaitable<ResolvedLink>(std::string url)>;
// Installs the resolver of empty anchors for the process and returns the one it replaces. Without
// one every empty anchor resolves to OTHER (no card).
LinkResolver set_link_resolver(LinkResolver resolver);

// Hard limits of one conversion. A larger body or a deeper one fails with ResponseException
// ("专栏内容过大", "专栏内容嵌套过深"); empty anchors past the limit give no card and cost no request.
inline constexpr std::size_t kMaxContentBytes = 8u << 20;
inline constexpr int kMaxElementDepth = 128;
inline constexpr int kMaxResolvedAnchors = 32;

// The body HTML of an article parsed into nodes (the HTML is wrapped in a div first).
awaitable<NodeList> parse_content(std::string_view html);
// "---", the front matter of `meta`, "---", then each node's Markdown (a node that cannot be
// written is left out).
std::string render_markdown(const Json& meta, const NodeList& nodes);

// ---- one article ------------------------------------------------------------------------------

class Article {
 public:
  explicit Article(std::int64_t cvid, Credential credential = {});

  std::int64_t get_cvid() const { return cvid_; }
  const Credential& credential() const { return credential_; }

  awaitable<Json> get_info();
  awaitable<Json> get_detail();
  // The article page's state, fetched once per handle; records the article's dynamic id and whether
  // it is a note in the cache pool.
  awaitable<Json> get_all();
  // Parses the body of the page state; may run again and replaces the earlier result.
  awaitable<void> fetch_content();
  // Both fail with ApiException "请先调用 fetch_content()" before fetch_content. `json` fails as a
  // whole where a node cannot be written.
  std::string markdown() const;
  Json json() const;

  // Need SESSDATA. An article takes exactly one coin.
  awaitable<Json> set_like(bool status = true);
  awaitable<Json> set_favorite(bool status = true);
  awaitable<Json> add_coins();

  awaitable<dynamic::Dynamic> turn_to_dynamic();
  awaitable<opus::Opus> turn_to_opus();
  awaitable<bool> is_note();
  // A public note of this cvid, made without any check.
  note::Note turn_to_note() const;

 private:
  struct Parsed;
  awaitable<std::int64_t> dynamic_id();
  const Parsed& parsed() const;

  std::int64_t cvid_;
  Credential credential_;
  std::shared_ptr<const Json> page_;
  std::shared_ptr<const Parsed> parsed_;
};

}  // namespace mirawen::vidkit::article
