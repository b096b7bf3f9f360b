// Articles: the handle's site calls and the conversion of the body HTML into nodes.

#include "vidkit/article.hpp"

#include "utils/text.hpp"
#include "vidkit/audio.hpp"
#include "vidkit/dynamic.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/live.hpp"
#include "vidkit/note.hpp"
#include "vidkit/opus.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/markup.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/parse_link.hpp"
#include "vidkit/utils/utils.hpp"
#include "vidkit/video.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

namespace mirawen::vidkit::article {
namespace {

// Colour class names of the article editor and their colours.
const std::map<std::string_view, std::string_view> ARTICLE_COLOR_MAP = {
    {"default", "222222"},  {"blue-01", "56c1fe"},   {"lblue-01", "73fdea"},  {"green-01", "89fa4e"},
    {"yellow-01", "fff359"}, {"pink-01", "ff968d"},   {"purple-01", "ff8cc6"}, {"blue-02", "02a2ff"},
    {"lblue-02", "18e7cf"},  {"green-02", "60d837"},  {"yellow-02", "fbe231"}, {"pink-02", "ff654e"},
    {"purple-02", "ef5fa8"}, {"blue-03", "0176ba"},   {"lblue-03", "068f86"},  {"green-03", "1db100"},
    {"yellow-03", "f8ba00"}, {"pink-03", "ee230d"},   {"purple-03", "cb297a"}, {"blue-04", "004e80"},
    {"lblue-04", "017c76"},  {"green-04", "017001"},  {"yellow-04", "ff9201"}, {"pink-04", "b41700"},
    {"purple-04", "99195e"}, {"gray-01", "d6d5d5"},   {"gray-02", "929292"},   {"gray-03", "5f5f5f"},
};

// ---- node kinds ----------------------------------------------------------------------------------

std::string inner(const NodeList& children) {
  // Asks the children for their Markdown in order. A child that throws stops the whole
  // concatenation, so the exception climbs through the enclosing containers up to render_markdown.
  // Null entries would crash here, which is why parse_content erases the unresolved anchor slots
  // before it returns.
  std::string text;
  for (const auto& child : children) text += child->markdown();
  return text;
}

// Starting from Json::array() makes an empty list come out as [] and not as null.
Json children_json(const NodeList& children) {
  Json list = Json::array();
  for (const auto& child : children) list.push_back(child->json());
  return list;
}

// "https:" before an address without a scheme ("//host/x.png").
std::string with_scheme(const std::string& url) {
  std::size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                            url[i] == '.')) {
    ++i;
  }
  const bool has_scheme = i > 0 && i < url.size() && url[i] == ':' && std::isalpha(static_cast<unsigned char>(url[0]));
  return has_scheme ? url : "https:" + url;
}

std::string escape_brackets(std::string_view text) { return utils::replace_all(text, "[", "\\["); }

// `type_` is a borrowed pointer, so pass a string literal or something that outlives the node; it
// becomes the "type" member of the JSON. `children` is public because Parser builds the node empty
// and fills it afterwards.
class ContainerNode : public Node {
 public:
  explicit ContainerNode(const char* type) : type_(type) {}
  Json json() const override { return {{"type", type_}, {"children", children_json(children)}}; }
  NodeList children;

 protected:
  const char* type_;
};

// A container whose Markdown is its inner text between `before` and `after`, or nothing when the
// inner text is empty.
class WrapNode : public ContainerNode {
 public:
  WrapNode(const char* type, const char* before, const char* after, bool strip = false)
      : ContainerNode(type), before_(before), after_(after), strip_(strip) {}
  std::string markdown() const override {
    // Rendered once and kept, since both the emptiness test and the output need it. With `strip`,
    // the bold node turns " a " into " **a** ": Markdown does not accept emphasis marks that have
    // blanks on their inner side.
    const std::string text = inner(children);
    if (text.empty()) return "";
    return before_ + std::string(strip_ ? utils::strip(text) : std::string_view(text)) + after_;
  }

 private:
  std::string before_, after_;
  bool strip_;
};

class ParagraphNode : public ContainerNode {
 public:
  ParagraphNode() : ContainerNode("ParagraphNode") {}
  std::string markdown() const override { return inner(children) + "\n\n"; }
};

class BlockquoteNode : public ContainerNode {
 public:
  BlockquoteNode() : ContainerNode("BlockquoteNode") {}
  // Prefixes the rendered text line by line, so the line breaks of nested nodes stay inside the
  // quote: "a\nb" becomes "> a\n> b" and then a blank line that ends the quote.
  std::string markdown() const override {
    std::string out;
    bool first = true;
    for (const auto& line : utils::split(inner(children), "\n")) {
      if (!first) out += '\n';
      out += "> " + line;
      first = false;
    }
    return out + "\n\n";
  }
};

class ListNode : public ContainerNode {
 public:
  explicit ListNode(bool ordered) : ContainerNode(ordered ? "OlNode" : "UlNode"), ordered_(ordered) {}
  // Numbers come from the position among the children and start at 1, so an ordered list holding
  // "a" and "b" gives "1. a\n2. b". The line break is written before an item, from the second one
  // on.
  std::string markdown() const override {
    std::string out;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i > 0) out += '\n';
      out += (ordered_ ? std::to_string(i + 1) + ". " : std::string("- ")) + children[i]->markdown();
    }
    return out;
  }

 private:
  bool ordered_;
};

// LiNode, and the colour and size spans, which show their text only.
class PlainContainer : public ContainerNode {
 public:
  explicit PlainContainer(const char* type) : ContainerNode(type) {}
  std::string markdown() const override { return inner(children); }
};

// The colour is six hex digits without '#', as in ARTICLE_COLOR_MAP. It shows up in the JSON
// alone; the Markdown is the inherited inner text.
class ColorNode : public PlainContainer {
 public:
  explicit ColorNode(std::string color = "000000") : PlainContainer("ColorNode"), color_(std::move(color)) {}
  Json json() const override { return {{"type", type_}, {"color", color_}, {"children", children_json(children)}}; }

 private:
  std::string color_;
};

class FontSizeNode : public PlainContainer {
 public:
  explicit FontSizeNode(int size = 16) : PlainContainer("FontSizeNode"), size_(size) {}
  Json json() const override { return {{"type", type_}, {"size", size_}, {"children", children_json(children)}}; }

 private:
  int size_;
};

// Holds the text unescaped. Escaping happens when Markdown is written, so the JSON carries the
// characters as the article has them.
class TextNode : public Node {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string markdown() const override { return escape_markdown(text_); }
  Json json() const override { return {{"type", "TextNode"}, {"text", text_}}; }

 private:
  std::string text_;
};

class ImageNode : public Node {
 public:
  // A missing address is accepted here and reported by url() when the node is written. Parsing an
  // article therefore survives an image without a source, while writing that image throws.
  ImageNode(std::optional<std::string> url, std::string alt) : url_(std::move(url)), alt_(std::move(alt)) {}
  std::string markdown() const override { return "![" + escape_brackets(alt_) + "](" + url() + ")\n\n"; }
  Json json() const override { return {{"type", "ImageNode"}, {"url", url()}, {"alt", alt_}}; }

 private:
  std::string url() const {
    if (!url_) throw ResponseException("图片没有地址");
    return with_scheme(*url_);
  }
  std::optional<std::string> url_;
  std::string alt_;
};

class LatexNode : public Node {
 public:
  explicit LatexNode(std::string code) : code_(std::move(code)) {}
  std::string markdown() const override {
    // A line break in the formula selects the block form: "x^2" gives "$x^2$", and "a\nb" gives
    // "$$\na\nb\n$$".
    return code_.find('\n') != std::string::npos ? "$$\n" + code_ + "\n$$" : "$" + code_ + "$";
  }
  Json json() const override { return {{"type", "LatexNode"}, {"code", code_}}; }

 private:
  std::string code_;
};

// `code_` is stored with its HTML entities still in place, and both writers unescape it, so "a
// &lt; b" is shown as "a < b". Unescaping it before construction as well would decode it twice and
// change code that contains literal entities.
class CodeNode : public Node {
 public:
  CodeNode(std::string code, std::string lang) : code_(std::move(code)), lang_(std::move(lang)) {}
  std::string markdown() const override { return "```" + lang_ + "\n" + html_unescape(code_) + "\n```\n\n"; }
  Json json() const override { return {{"type", "CodeNode"}, {"code", html_unescape(code_)}, {"lang", lang_}}; }

 private:
  std::string code_, lang_;
};

// A card of another site object: "[label id](link)".
class CardNode : public Node {
 public:
  // The id is appended directly to both the label and the link, so each of them must end with
  // whatever stands before the number. With aid 123 the video card writes "[视频 av123]" and a link
  // ending in "/av123", and its JSON is {"type": "VideoCardNode", "aid": 123}.
  CardNode(const char* type, const char* key, std::string label, std::string link, std::int64_t id)
      : type_(type), key_(key), label_(std::move(label)), link_(std::move(link)), id_(id) {}
  std::string markdown() const override {
    const std::string id = std::to_string(id_);
    return "[" + label_ + id + "](" + link_ + id + ")\n\n";
  }
  Json json() const override { return {{"type", type_}, {key_, id_}}; }

 private:
  const char* type_;
  const char* key_;
  std::string label_, link_;
  std::int64_t id_;
};

// The card makers take the bare number; prefixes such as "av" or "ep" belong to the label and link
// given here. They share one signature, which lets Parser::cards pass them around as functions.
std::unique_ptr<Node> video_card(std::int64_t aid) {
  return std::make_unique<CardNode>("VideoCardNode", "aid", "视频 av", std::string(MAIN_HOST) + "/av", aid);
}
std::unique_ptr<Node> article_card(std::int64_t cvid) {
  return std::make_unique<CardNode>("ArticleCardNode", "cvid", "文章 cv", std::string(MAIN_HOST) + "/read/cv", cvid);
}
std::unique_ptr<Node> bangumi_card(std::int64_t epid) {
  return std::make_unique<CardNode>("BangumiCardNode", "epid", "番剧 ep", std::string(MAIN_HOST) + "/bangumi/play/ep",
                                    epid);
}
std::unique_ptr<Node> music_card(std::int64_t auid) {
  return std::make_unique<CardNode>("MusicCardNode", "auid", "音乐 au", std::string(MAIN_HOST) + "/audio/au", auid);
}
std::unique_ptr<Node> shop_card(std::int64_t pwid) {
  return std::make_unique<CardNode>("ShopCardNode", "pwid", "会员购 ",
                                    std::string(MALL_HOST) + "/platform/detail.html?id=", pwid);
}
std::unique_ptr<Node> comic_card(std::int64_t mcid) {
  return std::make_unique<CardNode>("ComicCardNode", "mcid", "漫画 mc", std::string(MANGA_HOST) + "/m/detail/mc", mcid);
}
std::unique_ptr<Node> live_card(std::int64_t room_id) {
  return std::make_unique<CardNode>("LiveCardNode", "room_id", "直播 ", std::string(LIVE_HOST) + "/", room_id);
}

class AnchorNode : public Node {
 public:
  AnchorNode(std::string url, std::string text) : url_(std::move(url)), text_(std::move(text)) {}
  std::string markdown() const override { return "[" + escape_brackets(text_) + "](" + url_ + ")"; }
  Json json() const override { return {{"type", "AnchorNode"}, {"url", url_}, {"text", text_}}; }

 private:
  std::string url_, text_;
};

class SeparatorNode : public Node {
 public:
  std::string markdown() const override { return "\n------\n"; }
  Json json() const override { return {{"type", "SeparatorNode"}}; }
};

// ---- reading the HTML ------------------------------------------------------------------------------

std::string_view name_of(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// An absent attribute gives nullopt and an empty one gives "". Callers depend on the difference:
// figure() treats an img without a class attribute differently from one whose class is empty.
std::optional<std::string> attribute(const xmlNode* element, const char* name) {
  const xmlAttr* attr = xmlHasProp(element, reinterpret_cast<const xmlChar*>(name));
  if (attr == nullptr) return std::nullopt;
  // libxml2 returns a newly allocated string with entities replaced, or null for an empty value.
  // It is copied and then released with xmlFree, which accepts null.
  xmlChar* value = xmlNodeListGetString(element->doc, attr->children, 1);
  std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// An attribute a rule cannot do without.
std::string required(const xmlNode* element, const char* name) {
  // Presence is what counts: an attribute that is there but empty passes as an empty string.
  auto value = attribute(element, name);
  if (!value) throw ResponseException("专栏内容缺少属性 " + std::string(name) + "（<" + std::string(name_of(element)) + ">）");
  return *value;
}

std::vector<std::string> classes(const xmlNode* element) {
  const auto value = attribute(element, "class");
  return value ? utils::split_ws(*value) : std::vector<std::string>{};
}

// Compares whole class names, so "img-box" does not match "img-box-large".
bool has_class(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The next node after `node` in document order, staying inside `root`'s subtree.
const xmlNode* next_in(const xmlNode* node, const xmlNode* root) {
  // Goes down first, then to the next sibling, then climbs until an ancestor has one. The climb
  // ends on reaching `root`, before root's own siblings are looked at, so `node` must be root or
  // lie below it. For <div><p>a</p><b></b></div> the order from div is p, the text, b, then null.
  if (node->children != nullptr) return node->children;
  while (node != root) {
    if (node->next != nullptr) return node->next;
    node = node->parent;
  }
  return nullptr;
}

// Searches at any depth in document order and leaves `root` itself out, so figure() finds an img
// or pre even when other elements wrap it.
const xmlNode* first_descendant(const xmlNode* root, std::string_view name) {
  for (const xmlNode* n = root->children != nullptr ? root->children : nullptr; n != nullptr; n = next_in(n, root)) {
    if (n->type == XML_ELEMENT_NODE && name_of(n) == name) return n;
  }
  return nullptr;
}

// Blank characters count as text here; a subtree of empty elements does not.
bool has_text(const xmlNode* root) {
  for (const xmlNode* n = root->children; n != nullptr; n = next_in(n, root)) {
    if (n->type == XML_TEXT_NODE && n->content != nullptr && n->content[0] != 0) return true;
  }
  return false;
}

std::string text_content(const xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// Accepts one whole decimal number with blanks around it: " +12 " gives 12. The plus sign is
// skipped by hand because std::from_chars does not accept it.
std::int64_t to_int(std::string_view text) {
  const std::string_view s = utils::strip(text);
  std::int64_t value = 0;
  const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  const auto [end, error] = std::from_chars(begin, s.data() + s.size(), value);
  // The three tests cover empty text, a value that is no number or does not fit 64 bits, and
  // trailing characters: for "12a" the conversion succeeds but `end` stops at 'a'.
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) {
    throw ResponseException("专栏内容中的编号无效: " + std::string(text));
  }
  return value;
}

// Names a slot by list and index because a pointer to the element would dangle when the vector
// grows. `owner` stays valid: it is either parse_content's own list or the children of a heap
// node, and moving the unique_ptr does not move that node. The index holds as long as nothing is
// removed from the list.
struct PendingAnchor {
  NodeList* owner;
  std::size_t index;
  std::string url;
};

class Parser {
 public:
  // The parse of `element`'s children, appended to `out`.
  void parse(const xmlNode* element, NodeList& out, int depth) {
    // The root is parsed at depth 0 and each element below adds one, so depth 128 still passes and
    // 129 throws. The limit bounds the recursion here and also that of rendering and destroying
    // the resulting tree, which nest the same way.
    if (depth > kMaxElementDepth) throw ResponseException("专栏内容嵌套过深");
    // Node kinds other than text and elements, such as comments, match neither branch and leave
    // nothing.
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
      if (child->type == XML_TEXT_NODE) {
        out.push_back(std::make_unique<TextNode>(child->content != nullptr ? reinterpret_cast<const char*>(child->content)
                                                                           : ""));
      } else if (child->type == XML_ELEMENT_NODE) {
        element_rule(child, out, depth + 1);
      }
    }
  }

  // Filled by anchor() during the walk and read by parse_content afterwards. Keeping the lookups
  // out of the walk lets the recursive parse stay an ordinary function while the resolver is
  // awaited in one place.
  std::vector<PendingAnchor> pending;

 private:
  template <typename T>
  void with_children(std::unique_ptr<T> node, const xmlNode* element, NodeList& out, int depth) {
    // The children are parsed into the node before it joins `out`. An exception on the way
    // therefore destroys the half-built node and leaves no partial entry behind.
    parse(element, node->children, depth);
    out.push_back(std::move(node));
  }

  // Chooses the node by tag name; comparing lower case is enough because libxml2's HTML parser
  // lowers tag names. A tag without a rule is dropped together with its content, while a div adds
  // no node and puts its children straight into `out`.
  void element_rule(const xmlNode* el, NodeList& out, int depth) {
    const std::string_view name = name_of(el);
    if (name == "p") return with_children(std::make_unique<ParagraphNode>(), el, out, depth);
    if (name == "h1") {
      return with_children(std::make_unique<WrapNode>("HeadingNode", "## ", "\n\n"), el, out, depth);
    }
    if (name == "strong") return with_children(std::make_unique<WrapNode>("BoldNode", " **", "** ", true), el, out, depth);
    if (name == "span") return span(el, out, depth);
    if (name == "blockquote") return with_children(std::make_unique<BlockquoteNode>(), el, out, depth);
    if (name == "figure") return figure(el, out);
    if (name == "ol" || name == "ul") return with_children(std::make_unique<ListNode>(name == "ol"), el, out, depth);
    if (name == "li") return with_children(std::make_unique<PlainContainer>("LiNode"), el, out, depth);
    if (name == "a") return anchor(el, out);
    if (name == "img") return image(el, out);
    if (name == "div") return parse(el, out, depth);
  }

  void span(const xmlNode* el, NodeList& out, int depth) {
    // A style attribute decides alone: when it is present the class is not looked at. Any style
    // other than line-through adds no node of its own, and the children go directly into `out`.
    if (const auto style = attribute(el, "style")) {
      if (style->find("text-decoration: line-through") != std::string::npos) {
        return with_children(std::make_unique<WrapNode>("DelNode", " ~~", "~~ "), el, out, depth);
      }
      if (has_text(el)) parse(el, out, depth);
      return;
    }
    if (!attribute(el, "class")) return;
    const auto list = classes(el);
    const std::string first = list.empty() ? std::string() : list.front();
    if (first.find("font-size") != std::string::npos) {
      const auto at = first.find("font-size-");
      // "font-size-" has 10 characters, and two digits must follow. "font-size-23" has length 12
      // and passes with 23; "font-size-8" has length 11 and is rejected. The digit tests also make
      // sure that std::stoi below gets a number.
      if (at == std::string::npos || at + 12 > first.size() || !std::isdigit(static_cast<unsigned char>(first[at + 10])) ||
          !std::isdigit(static_cast<unsigned char>(first[at + 11]))) {
        throw ResponseException("专栏内容的字号无效: " + first);
      }
      return with_children(std::make_unique<FontSizeNode>(std::stoi(first.substr(at + 10, 2))), el, out, depth);
    }
    if (first.find("color") != std::string::npos) {
      const auto at = first.find("color-");
      // "color-" has 6 characters, so "color-blue-01" looks up "blue-01" and yields "56c1fe". A
      // class without "color-" and a name absent from the map both end as end() and throw, which
      // fails the whole conversion.
      const auto it = at == std::string::npos ? ARTICLE_COLOR_MAP.end() : ARTICLE_COLOR_MAP.find(first.substr(at + 6));
      if (it == ARTICLE_COLOR_MAP.end()) throw ResponseException("专栏内容的颜色无效: " + first);
      return with_children(std::make_unique<ColorNode>(std::string(it->second)), el, out, depth);
    }
    if (has_text(el)) parse(el, out, depth);
  }

  static std::string caption(const xmlNode* figure) {
    const xmlNode* figcaption = first_descendant(figure, "figcaption");
    if (figcaption == nullptr || figcaption->children == nullptr) return "";
    return text_content(figcaption->children);
  }

  // The figure's class picks the rule, and a figure with neither class leaves nothing. No depth is
  // passed on because the contents are searched for one element and not parsed recursively.
  void figure(const xmlNode* el, NodeList& out) {
    const auto list = classes(el);
    if (has_class(list, "img-box")) {
      const xmlNode* img = first_descendant(el, "img");
      if (img == nullptr) return;
      // Without a class attribute the img is an ordinary picture. With one, the three tests below
      // are independent, so a single img can yield a separator, cards and an image, in that order.
      if (!attribute(img, "class")) {
        out.push_back(std::make_unique<ImageNode>(required(img, "data-src"), caption(el)));
        return;
      }
      const auto img_classes = classes(img);
      if (has_class(img_classes, "cut-off")) out.push_back(std::make_unique<SeparatorNode>());
      if (const auto aid = attribute(img, "aid")) cards(img_classes, *aid, out);
      if (has_class(img_classes, "seamless")) {
        out.push_back(std::make_unique<ImageNode>(required(img, "data-src"), caption(el)));
      }
      return;
    }
    if (has_class(list, "code-box")) {
      const xmlNode* pre = first_descendant(el, "pre");
      if (pre == nullptr) throw ResponseException("专栏内容的代码块没有 pre");
      std::string lang = required(pre, "data-lang");
      // Keeps what stands before '@': "Python@text/x-python" becomes "python". Without an '@',
      // find returns npos and substr keeps the whole value.
      lang = utils::to_lower(lang.substr(0, lang.find('@')));
      out.push_back(std::make_unique<CodeNode>(percent_decode(required(pre, "codecontent")), std::move(lang)));
    }
  }

  // The first matching class wins. Video and comic cards may list several ids, so "12,34" gives
  // two cards; the others take one. The lambdas run after a class has matched, so an `aid` under
  // an unknown class is not converted and cannot throw.
  static void cards(const std::vector<std::string>& list, const std::string& aid, NodeList& out) {
    const auto each = [&](auto make) {
      for (const auto& item : utils::split(aid, ",")) out.push_back(make(to_int(item)));
    };
    // Some ids carry a two-letter prefix that has to go before the conversion: "ep123" gives 123.
    const auto after_prefix = [&] { return to_int(utils::cp_substr(aid, 2)); };
    if (has_class(list, "video-card")) return each(video_card);
    if (has_class(list, "article-card")) return out.push_back(article_card(to_int(aid)));
    if (has_class(list, "fanju-card")) return out.push_back(bangumi_card(after_prefix()));
    if (has_class(list, "music-card")) return out.push_back(music_card(after_prefix()));
    if (has_class(list, "shop-card")) return out.push_back(shop_card(after_prefix()));
    if (has_class(list, "caricature-card")) return each(comic_card);
    if (has_class(list, "live-card")) return out.push_back(live_card(to_int(aid)));
  }

  void anchor(const xmlNode* el, NodeList& out) {
    std::string href = required(el, "href");
    // An anchor without content has no text to show, so it may become a card of the object it
    // links to. The null entry reserves its place among the siblings until parse_content replaces
    // or erases it.
    if (el->children == nullptr) {
      // Resolved after the walk; the slot keeps the document order.
      pending.push_back({&out, out.size(), std::move(href)});
      out.push_back(nullptr);
      return;
    }
    out.push_back(std::make_unique<AnchorNode>(std::move(href), text_content(el->children)));
  }

  static void image(const xmlNode* el, NodeList& out) {
    // A formula is an img whose percent-encoded source sits in "alt"; without that attribute the
    // conversion fails. For other images "data-src" is optional at this point, and its absence
    // shows when the node is written.
    if (has_class(classes(el), "latex")) {
      out.push_back(std::make_unique<LatexNode>(percent_decode(required(el, "alt"))));
      return;
    }
    out.push_back(std::make_unique<ImageNode>(attribute(el, "data-src"), ""));
  }
};

// OTHER gives null, which leaves the anchor's slot empty, and parse_content then removes it.
std::unique_ptr<Node> card_of(const ResolvedLink& link) {
  switch (link.kind) {
    case LinkKind::VIDEO: return video_card(link.id);
    case LinkKind::AUDIO: return music_card(link.id);
    case LinkKind::LIVE: return live_card(link.id);
    case LinkKind::ARTICLE: return article_card(link.id);
    case LinkKind::OTHER: break;
  }
  return nullptr;
}

// The default resolver: link parsing, reduced to what a card shows.
awaitable<ResolvedLink> resolve_by_parsing(std::string url) {
  const ParsedLink parsed = co_await parse_link(std::move(url));
  // The tag must agree with the alternative held in `handle`, or std::get throws. Of the four
  // kinds the video alone needs a further co_await for its number; the others read it from the
  // handle. Other types return the default, OTHER with id 0.
  switch (parsed.type) {
    case ResourceType::VIDEO:
      co_return ResolvedLink{LinkKind::VIDEO, co_await std::get<std::shared_ptr<video::Video>>(parsed.handle)->get_aid()};
    case ResourceType::AUDIO:
      co_return ResolvedLink{LinkKind::AUDIO, std::get<std::shared_ptr<audio::Audio>>(parsed.handle)->get_auid()};
    case ResourceType::LIVE:
      co_return ResolvedLink{LinkKind::LIVE, std::get<std::shared_ptr<live::LiveRoom>>(parsed.handle)->room_display_id};
    case ResourceType::ARTICLE:
      co_return ResolvedLink{LinkKind::ARTICLE, std::get<std::shared_ptr<Article>>(parsed.handle)->get_cvid()};
    default: co_return ResolvedLink{};
  }
}

// Guards installed_resolver, which conversions on different threads may read while
// set_link_resolver replaces it.
std::mutex resolver_mutex;
LinkResolver installed_resolver = resolve_by_parsing;

// Returns a copy so that the lock is released before the resolver is called and awaited. A
// conversion under way keeps its copy even if another resolver is installed meanwhile.
LinkResolver current_resolver() {
  std::lock_guard lock(resolver_mutex);
  return installed_resolver;
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Ids arrive as a string or as a number. An empty string makes std::stoll throw, so get_all rules
// it out before calling.
std::int64_t id_value(const Json& value) {
  return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
}

}  // namespace

LinkResolver set_link_resolver(LinkResolver resolver) {
  std::lock_guard lock(resolver_mutex);
  // After the swap the parameter holds the previous resolver, which goes back to the caller, for
  // example to be restored later. An empty function may be installed; parse_content tests for it.
  std::swap(installed_resolver, resolver);
  return resolver;
}

// `html` is a view, so its buffer must stay alive until the coroutine has made its own copy below.
// fetch_content meets this by keeping the page state in its frame while it awaits.
awaitable<NodeList> parse_content(std::string_view html) {
  // Tested before anything is copied. 8 << 20 is 8,388,608 bytes, which also keeps the length far
  // inside the range of the int that htmlReadMemory takes.
  if (html.size() > kMaxContentBytes) throw ResponseException("专栏内容过大");
  // libxml2 passes some broken sequences through; the nodes must hold valid text.
  const std::string text = "<div>" + (utils::is_valid_utf8(html) ? std::string(html) : utils::fix_utf8(html)) + "</div>";
  // The document owns the nodes that the walk reads, and it is freed when the coroutine ends or
  // throws. HTML_PARSE_NONET forbids network access, and the other two flags keep libxml2 from
  // reporting errors on malformed markup.
  const std::unique_ptr<xmlDoc, DocFree> doc(
      htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                     HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
  NodeList nodes;
  Parser parser;
  const xmlNode* top = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  const xmlNode* root = nullptr;
  // libxml2 puts html and body elements around a fragment, so the top is usually "html" and the
  // first div below it is the wrapper added above. With no document or no div the result is an
  // empty list.
  if (top != nullptr) root = name_of(top) == "div" ? top : first_descendant(top, "div");
  if (root == nullptr) co_return nodes;
  parser.parse(root, nodes, 0);

  if (!parser.pending.empty()) {
    const LinkResolver resolve = current_resolver();
    int resolved = 0;
    // Anchors are resolved one after another in document order. With more than 32 of them, those
    // from the 33rd on keep their null slot, as they do when the resolver is empty. An exception
    // from the resolver fails the conversion.
    for (auto& anchor : parser.pending) {
      if (!resolve || resolved >= kMaxResolvedAnchors) break;
      ++resolved;
      (*anchor.owner)[anchor.index] = card_of(co_await resolve(anchor.url));
    }
    // Erasing has to wait until the slots are filled: with pending indexes 2 and 5 in one list,
    // removing entry 2 early would move entry 5 to 4. Several anchors may share an owner; a
    // repeated erase finds nothing more to remove.
    for (auto& anchor : parser.pending) std::erase(*anchor.owner, nullptr);
  }
  co_return nodes;
}

std::string render_markdown(const Json& meta, const NodeList& nodes) {
  std::string body;
  for (const auto& node : nodes) {
    // Works per top-level node: an image without a source inside a paragraph takes the whole
    // paragraph with it. `body` grows after markdown() has returned, so a failing node leaves no
    // partial text.
    try {
      body += node->markdown();
    } catch (const ApiException&) {
      // A node that cannot be written is left out; the others stay.
    }
  }
  return markdown_with_front_matter(meta, body);
}

// ---- article lists and the ranking -----------------------------------------------------------------

awaitable<Json> get_article_rank(ArticleRankingType rank_type) {
  // The enumerator's number goes out as "cid", WEEK as 2 for instance, so the values in the enum
  // must not be renumbered. Reading calls pass their fields as the third argument; the writing
  // calls below use the fourth and leave the third null.
  co_return co_await call_entry("article", "info.rank", {{"cid", static_cast<int>(rank_type)}}, nullptr);
}

awaitable<Json> ArticleList::get_content() {
  co_return co_await call_entry("article", "info.list", {{"id", rlid_}}, nullptr, credential_);
}

// ---- one article ---------------------------------------------------------------------------------------

struct Article::Parsed {
  // The page's "readInfo" without its "content"; it becomes the front matter in Markdown and
  // "meta" in JSON.
  Json meta;
  NodeList nodes;
};

Article::Article(std::int64_t cvid, Credential credential) : cvid_(cvid), credential_(std::move(credential)) {}

awaitable<Json> Article::get_info() {
  co_return co_await call_entry("article", "info.view", {{"id", cvid_}}, nullptr, credential_);
}

awaitable<Json> Article::get_detail() {
  co_return co_await call_entry("article", "info.detail", {{"id", cvid_}}, nullptr, credential_);
}

awaitable<Json> Article::get_all() {
  // Later calls get a copy of the stored page without another fetch and without writing to the
  // cache pool again.
  if (page_) co_return *page_;
  const std::string url = std::string(MAIN_HOST) + "/read/cv" + std::to_string(cvid_) + "/?jump_opus=1";
  const auto state = co_await get_initial_state(url, Credential{});
  // A copy of its own, because it is changed into page_ by a move further down. `info` refers into
  // it and must not be used after that move.
  Json data = state->first;
  const Json& info = data.at("readInfo");
  // A missing key, an empty string and a value of another type all lead to "no dynamic id"; a
  // string such as "123" and the number 123 both give 123.
  const Json dyn = info.value("dyn_id_str", Json());
  const std::optional<std::int64_t> dynamic_id =
      (dyn.is_string() && !dyn.get<std::string>().empty()) || dyn.is_number() ? std::optional(id_value(dyn)) : std::nullopt;
  const Json category_id = info.value("category", Json::object()).value("id", Json());
  const bool note = category_id.is_number() && (category_id == 41 || category_id == 42);
  // Stores both directions of the article and dynamic mapping together, so a lookup from either
  // side agrees. The note flag is written even when false, which lets is_note() answer later
  // without a fetch.
  with_cache_pool([&](CachePool& pool) {
    if (dynamic_id) {
      pool.article2dynamic[cvid_] = *dynamic_id;
      pool.dynamic2article[*dynamic_id] = cvid_;
      pool.dynamic_is_article[*dynamic_id] = true;
      pool.dynamic_is_opus[*dynamic_id] = true;
    }
    pool.article_is_note[cvid_] = note;
  });
  // Set last: if the fetch or the reading above throws, page_ stays empty and the next call tries
  // again.
  page_ = std::make_shared<const Json>(std::move(data));
  co_return *page_;
}

awaitable<void> Article::fetch_content() {
  // The copy lives in this coroutine's frame, so the content string that parse_content views stays
  // valid while anchors are being resolved.
  const Json data = co_await get_all();
  const Json& info = data.at("readInfo");
  auto parsed = std::make_shared<Parsed>();
  parsed->meta = info;
  // Without this the front matter and the JSON "meta" would carry the whole body HTML in addition
  // to the parsed nodes.
  parsed->meta.erase("content");
  parsed->nodes = co_await parse_content(info.at("content").get_ref<const std::string&>());
  // Replaced as the final step, so a failed run keeps the earlier result, and a reader sees
  // metadata and nodes from the same parse.
  parsed_ = std::move(parsed);
}

const Article::Parsed& Article::parsed() const {
  if (!parsed_) throw ApiException("请先调用 fetch_content()");
  return *parsed_;
}

std::string Article::markdown() const { return render_markdown(parsed().meta, parsed().nodes); }

Json Article::json() const {
  const Parsed& p = parsed();
  return {{"type", "Article"}, {"meta", p.meta}, {"children", children_json(p.nodes)}};
}

awaitable<Json> Article::set_like(bool status) {
  // Liking and taking the like back share one call and differ in "type": 1 for true, 2 for false.
  // Favourites use two separate entries instead.
  co_return co_await call_entry("article", "operate.like", nullptr, {{"id", cvid_}, {"type", status ? 1 : 2}},
                                credential_, CredentialCheck::sessdata);
}

awaitable<Json> Article::set_favorite(bool status) {
  co_return co_await call_entry("article", status ? "operate.add_favorite" : "operate.del_favorite", nullptr,
                                {{"id", cvid_}}, credential_, CredentialCheck::sessdata);
}

awaitable<Json> Article::add_coins() {
  // Checked up front so that a handle without SESSDATA fails before get_info sends a request. That
  // request is needed because the coin call wants the "mid" from the article's information as
  // "upid".
  check_credential(credential_, CredentialCheck::sessdata);
  const Json info = co_await get_info();
  co_return co_await call_entry("article", "operate.coin", nullptr,
                                {{"aid", cvid_}, {"multiply", 1}, {"upid", info.at("mid")}, {"avtype", 2}}, credential_,
                                CredentialCheck::sessdata);
}

awaitable<std::int64_t> Article::dynamic_id() {
  // The pool is keyed by cvid and shared, so a page fetched through another handle can answer too.
  // The value is copied out inside the callback, and no reference into the pool is kept across the
  // co_await.
  const auto cached = [&] {
    std::optional<std::int64_t> id;
    with_cache_pool([&](CachePool& pool) {
      if (auto it = pool.article2dynamic.find(cvid_); it != pool.article2dynamic.end()) id = it->second;
    });
    return id;
  };
  std::optional<std::int64_t> id = cached();
  // On a miss get_all() fills the pool as a side effect and the lookup runs again. If the page
  // names no dynamic, the second lookup is empty as well and the call throws.
  if (!id) {
    co_await get_all();
    id = cached();
  }
  if (!id) throw ResponseException("专栏没有对应的动态");
  co_return *id;
}

awaitable<dynamic::Dynamic> Article::turn_to_dynamic() { co_return dynamic::Dynamic(co_await dynamic_id(), credential_); }

awaitable<opus::Opus> Article::turn_to_opus() { co_return opus::Opus(co_await dynamic_id(), credential_); }

awaitable<bool> Article::is_note() {
  const auto cached = [&] {
    std::optional<bool> note;
    with_cache_pool([&](CachePool& pool) {
      if (auto it = pool.article_is_note.find(cvid_); it != pool.article_is_note.end()) note = it->second;
    });
    return note;
  };
  std::optional<bool> note = cached();
  if (!note) {
    co_await get_all();
    note = cached();
  }
  // After get_all() has fetched the page the flag is there, true or false; false stands in if the
  // pool still has no entry.
  co_return note.value_or(false);
}

note::Note Article::turn_to_note() const {
  return note::Note(cvid_, std::nullopt, std::nullopt, note::NoteType::PUBLIC, credential_);
}

}  // namespace mirawen::vidkit::article

namespace mirawen::vidkit::note {

// Defined beside its counterpart so the note module does not depend back on the article module.
article::Article Note::turn_to_article() const {
  // The counterpart of Article::turn_to_note, which makes PUBLIC notes from a cvid. The type is
  // checked before cvid_ is used.
  require(NoteType::PUBLIC);
  return article::Article(cvid_, credential_);
}

}  // namespace mirawen::vidkit::note
