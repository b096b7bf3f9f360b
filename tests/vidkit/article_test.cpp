/*
 * Checks the article parser and the Article handle. Parser tests pass HTML through convert(),
 * which gives the Markdown body and the JSON of the top-level nodes, so one row covers both
 * renderings; a malformed body must end in ResponseException. Empty anchors depend on a
 * replaceable link resolver, which ResolverGuard swaps for one test. Handle tests use a fake
 * article site and check which calls need fetch_content() first, how many page requests are made
 * and which forms are sent.
 */
#include "vidkit/article.hpp"

#include "vidkit/dynamic.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/note.hpp"
#include "vidkit/opus.hpp"
#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "area_fixture.hpp"
#include "support/fake_site_article.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

namespace mirawen::vidkit {
namespace {

using article::Article;
using article::LinkKind;
using article::ResolvedLink;
using test::FakeArticlePaths;
using P = FakeArticlePaths;

// The body of a rendering (the front matter cut off) and the JSON of each top-level node.
struct Converted {
  std::string markdown;
  // Starts as an array because a default Json is null, which would not equal the empty array
  // expected for a body without nodes.
  Json json = Json::array();
};

Converted convert(std::string_view html) {
  // The view owns no text, so html has to stay alive until the parse is done; run_coroutine
  // returns only then.
  const article::NodeList nodes = test::run_coroutine(article::parse_content(html));
  Converted out;
  const std::string document = article::render_markdown(Json::object(), nodes);
  // The marker "\n---\n\n" is six characters long, so + 6 lands on the first character of the
  // body. Its leading newline keeps the opening fence at the very start of the document from
  // matching.
  out.markdown = document.substr(document.find("\n---\n\n") + 6);
  // json() can throw for a node that Markdown merely leaves out, so convert() may fail after the
  // rendering has succeeded.
  for (const auto& node : nodes) out.json.push_back(node->json());
  return out;
}

Json text(const std::string& t) { return {{"type", "TextNode"}, {"text", t}}; }
// Converting a vector gives an array for any number of children, [] for none, which a nested brace
// list would not guarantee.
Json container(const std::string& type, std::vector<Json> children) {
  return {{"type", type}, {"children", Json(std::move(children))}};
}
Json paragraph(std::vector<Json> children) { return container("ParagraphNode", std::move(children)); }
// The key names the id member: card("VideoCardNode", "aid", 1) gives {"type": "VideoCardNode",
// "aid": 1}.
Json card(const std::string& type, const std::string& key, std::int64_t id) { return {{"type", type}, {key, id}}; }
Json image(const std::string& url, const std::string& alt = "") {
  return {{"type", "ImageNode"}, {"url", url}, {"alt", alt}};
}

// Installs a resolver for one test and puts the earlier one back.
class ResolverGuard {
 public:
  // set_link_resolver hands back the resolver it replaces; the guard keeps it until the destructor
  // installs it again, also when a test ends early.
  explicit ResolverGuard(article::LinkResolver resolver) : previous_(article::set_link_resolver(std::move(resolver))) {}
  ~ResolverGuard() { article::set_link_resolver(std::move(previous_)); }

 private:
  article::LinkResolver previous_;
};

TEST(ArticleParse, EveryRuleRendersInBothForms) {
  struct Row {
    const char* html;
    // Compared to the last byte, so closing newlines count: a paragraph ends in two, while a
    // list's last item adds none, which is why "2. b- c" runs together.
    std::string markdown;
    // The expected top-level nodes in document order. An empty list means that the HTML leaves no
    // node at all, as with the styled span that holds just a picture.
    std::vector<Json> json;
  };
  // Escapes and "&emsp;" belong to the Markdown, while the JSON keeps the raw text with its tab or
  // no-break space. Empty bold and heading nodes stay in the JSON but write nothing. A card list
  // such as "1,2" gives one node for each id, and "ep123" gives the number 123. In the code box
  // "%26lt%3B" first becomes "&lt;" and then "<"; unescaping before percent-decoding would leave
  // "&lt;" in the code.
  const Row rows[] = {
      // Every blank, tab and no-break space is written "&emsp;".
      {"<p>a b</p>", "a&emsp;b\n\n", {paragraph({text("a b")})}},
      {"<p>a\tb&nbsp;c</p>", "a&emsp;b&emsp;c\n\n", {paragraph({text("a\tb\u00a0c")})}},
      {"<p>a_b*c \\$&lt;&gt;|~</p>", "a\\_b\\*c&emsp;\\\\\\$\\<\\>\\|\\~\n\n", {paragraph({text("a_b*c \\$<>|~")})}},
      // Spans: struck through, spliced, dropped; colour and size classes.
      {"<span style=\"text-decoration: line-through\">x</span>", " ~~x~~ ", {container("DelNode", {text("x")})}},
      {"<span style=\"color: red\">keep <strong>b</strong></span>", "keep&emsp; **b** ",
       {text("keep "), container("BoldNode", {text("b")})}},
      // A styled span without text goes with its pictures.
      {"<span style=\"color: red\"><img data-src=\"//i0.hdslb.com/x.png\"></span>", "", {}},
      {"<span>gone</span><span class=\"plain\">kept</span>", "kept", {text("kept")}},
      {"<span class=\"color-blue-01 other\">c</span>", "c",
       {{{"type", "ColorNode"}, {"color", "56c1fe"}, {"children", {text("c")}}}}},
      {"<span class=\"font-size-20\">s</span>", "s", {{{"type", "FontSizeNode"}, {"size", 20}, {"children", {text("s")}}}}},
      // Headings: h1 becomes "## ", other levels vanish with their text; an empty h1 writes nothing.
      {"<h2>gone</h2><h1>T</h1><h1></h1>", "## T\n\n",
       {container("HeadingNode", {text("T")}), container("HeadingNode", {})}},
      {"<blockquote><p>q</p></blockquote>", "> q\n> \n> \n\n", {container("BlockquoteNode", {paragraph({text("q")})})}},
      // Bold strips the white space of its rendered text (blanks are "&emsp;" by then).
      {"<strong>\nb\n</strong><strong> </strong><strong></strong>", " **b**  **&emsp;** ",
       {container("BoldNode", {text("\nb\n")}), container("BoldNode", {text(" ")}), container("BoldNode", {})}},
      {"<ol><li>a</li><li>b</li></ol><ul><li>c</li></ul>", "1. a\n2. b- c",
       {container("OlNode", {container("LiNode", {text("a")}), container("LiNode", {text("b")})}),
        container("UlNode", {container("LiNode", {text("c")})})}},
      {"<div><p>x<!-- note --></p></div><em>gone</em><br><table><tr><td>t</td></tr></table>", "x\n\n",
       {paragraph({text("x")})}},
      // Figures: several video cards from one image, ids after a two-letter prefix, separators.
      {"<figure class=\"img-box\"><img class=\"video-card\" aid=\"1,2\" data-src=\"//i0.hdslb.com/c.png\"></figure>",
       "[视频 av1](https://www.bilibili.com/av1)\n\n[视频 av2](https://www.bilibili.com/av2)\n\n",
       {card("VideoCardNode", "aid", 1), card("VideoCardNode", "aid", 2)}},
      {"<figure class=\"img-box\"><img class=\"fanju-card\" aid=\"ep123\"></figure>",
       "[番剧 ep123](https://www.bilibili.com/bangumi/play/ep123)\n\n", {card("BangumiCardNode", "epid", 123)}},
      {"<figure class=\"img-box\"><img class=\"music-card\" aid=\"au9\"></figure>"
       "<figure class=\"img-box\"><img class=\"shop-card\" aid=\"pw3\"></figure>"
       "<figure class=\"img-box\"><img class=\"caricature-card\" aid=\"5,6\"></figure>"
       "<figure class=\"img-box\"><img class=\"live-card\" aid=\"8\"></figure>"
       "<figure class=\"img-box\"><img class=\"article-card\" aid=\"4\"></figure>",
       "[音乐 au9](https://www.bilibili.com/audio/au9)\n\n"
       "[会员购 3](https://mall.bilibili.com/platform/detail.html?id=3)\n\n"
       "[漫画 mc5](https://manga.bilibili.com/m/detail/mc5)\n\n[漫画 mc6](https://manga.bilibili.com/m/detail/mc6)\n\n"
       "[直播 8](https://live.bilibili.com/8)\n\n[文章 cv4](https://www.bilibili.com/read/cv4)\n\n",
       {card("MusicCardNode", "auid", 9), card("ShopCardNode", "pwid", 3), card("ComicCardNode", "mcid", 5),
        card("ComicCardNode", "mcid", 6), card("LiveCardNode", "room_id", 8), card("ArticleCardNode", "cvid", 4)}},
      {"<figure class=\"img-box\"><img class=\"cut-off seamless\" data-src=\"//i0.hdslb.com/a.png\">"
       "<figcaption>cap[1]</figcaption></figure>",
       "\n------\n![cap\\[1]](https://i0.hdslb.com/a.png)\n\n",
       {{{"type", "SeparatorNode"}}, image("https://i0.hdslb.com/a.png", "cap[1]")}},
      {"<figure class=\"img-box\"><img data-src=\"https://i0.hdslb.com/p.png\"><figcaption>说明</figcaption></figure>"
       "<figure class=\"img-box\"><p>no picture</p></figure><figure class=\"other\"><img data-src=\"x\"></figure>",
       "![说明](https://i0.hdslb.com/p.png)\n\n", {image("https://i0.hdslb.com/p.png", "说明")}},
      // Pictures and formulas outside figures.
      {"<img data-src=\"//i0.hdslb.com/b.png\"><img class=\"x\" data-src=\"http://h/c.png\">",
       "![](https://i0.hdslb.com/b.png)\n\n![](http://h/c.png)\n\n",
       {image("https://i0.hdslb.com/b.png"), image("http://h/c.png")}},
      {"<p>x <img class=\"latex\" alt=\"x%5E2%2B1\"></p>", "x&emsp;$x^2+1$\n\n",
       {paragraph({text("x "), {{"type", "LatexNode"}, {"code", "x^2+1"}}})}},
      {"<img class=\"latex\" alt=\"a%0A%5Cb\">", "$$\na\n\\b\n$$", {{{"type", "LatexNode"}, {"code", "a\n\\b"}}}},
      // A code box: the language up to "@", lower-cased; the code percent-decoded, then unescaped.
      {"<figure class=\"code-box\"><pre data-lang=\"C++@1.2\" codecontent=\"int%20a%20%3D%201%3B%0A%26lt%3Bx%26gt%3B\">"
       "</pre></figure>",
       "```c++\nint a = 1;\n<x>\n```\n\n", {{{"type", "CodeNode"}, {"code", "int a = 1;\n<x>"}, {"lang", "c++"}}}},
      {"<a href=\"https://h/x\">see [1]</a>", "[see \\[1]](https://h/x)",
       {{{"type", "AnchorNode"}, {"url", "https://h/x"}, {"text", "see [1]"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.html);
    const Converted got = convert(row.html);
    EXPECT_EQ(got.markdown, row.markdown);
    EXPECT_EQ(got.json, Json(row.json));
  }
}

TEST(ArticleParse, AttributesARuleNeedsAndUnknownClassesFailTheParse) {
  // The bodies lack an attribute or element that a rule reads, name a colour that is not known, or
  // hold something other than a number where one is parsed, such as the second id in "1,x". The
  // class "colorful" fails too, so a name that merely begins like a colour class is not passed
  // over as "plain" is.
  for (const char* html : {
           "<a>text</a>",
           "<a></a>",
           "<figure class=\"img-box\"><img></figure>",
           "<figure class=\"img-box\"><img class=\"seamless\"></figure>",
           "<figure class=\"code-box\"><pre codecontent=\"x\"></pre></figure>",
           "<figure class=\"code-box\"><pre data-lang=\"c\"></pre></figure>",
           "<figure class=\"code-box\"><p>no pre</p></figure>",
           "<img class=\"latex\">",
           "<span class=\"color-nosuch\">x</span>",
           "<span class=\"colorful\">x</span>",
           "<span class=\"font-size-x\">x</span>",
           "<figure class=\"img-box\"><img class=\"video-card\" aid=\"1,x\"></figure>",
       }) {
    SCOPED_TRACE(html);
    // convert() parses and renders both forms, so the exception may come from any of these steps.
    EXPECT_THROW(convert(html), ResponseException);
  }
}

TEST(ArticleParse, AnImageWithoutSourceIsLeftOutOfMarkdownButFailsJson) {
  // convert() does not fit here: it asks each node for its JSON and would throw before the
  // Markdown could be compared.
  const article::NodeList nodes = test::run_coroutine(article::parse_content("<img><p>y</p>"));
  const std::string document = article::render_markdown(Json::object(), nodes);
  EXPECT_EQ(document.substr(document.find("\n---\n\n") + 6), "y\n\n");
  // The image is still the first node, so the parser keeps it and the two renderings differ in how
  // they treat it.
  EXPECT_THROW(nodes.front()->json(), ResponseException);
}

TEST(ArticleParse, EmptyAnchorsBecomeCardsOfTheirKindUpToTheLimit) {
  // Collects the addresses in the order in which they are asked for, so that both order and count
  // can be checked.
  std::vector<std::string> asked;
  const std::map<std::string, ResolvedLink> links = {
      {"v", {LinkKind::VIDEO, 11}}, {"a", {LinkKind::AUDIO, 12}}, {"l", {LinkKind::LIVE, 13}},
      {"c", {LinkKind::ARTICLE, 14}}, {"o", {LinkKind::OTHER, 15}}};
  // The lambda refers to asked and links, so both are declared before the guard and outlive the
  // installed resolver.
  ResolverGuard guard([&](std::string url) -> awaitable<ResolvedLink> {
    asked.push_back(url);
    // An address outside the table resolves to a video, so each of the numbered anchors further
    // down would give a card if it were asked for.
    co_return links.contains(url) ? links.at(url) : ResolvedLink{LinkKind::VIDEO, 1};
  });

  // The anchor "o" resolves to OTHER and gives no node, yet it is asked for like the rest.
  EXPECT_EQ(convert("<p>x<a href=\"v\"></a>y</p><a href=\"a\"></a><a href=\"o\"></a><a href=\"l\"></a>"
                    "<a href=\"c\"></a>")
                .json,
            Json(std::vector<Json>{paragraph({text("x"), card("VideoCardNode", "aid", 11), text("y")}),
                                   card("MusicCardNode", "auid", 12), card("LiveCardNode", "room_id", 13),
                                   card("ArticleCardNode", "cvid", 14)}));
  EXPECT_EQ(asked, (std::vector<std::string>{"v", "a", "o", "l", "c"}));

  // Past the limit an empty anchor costs no request and gives nothing.
  asked.clear();
  std::string many;
  for (int i = 0; i < article::kMaxResolvedAnchors + 5; ++i) many += "<a href=\"n" + std::to_string(i) + "\"></a>";
  // The parse above has already resolved five anchors, yet the full number is expected again, so
  // the limit counts for each parse separately.
  EXPECT_EQ(convert(many).json.size(), static_cast<std::size_t>(article::kMaxResolvedAnchors));
  EXPECT_EQ(asked.size(), static_cast<std::size_t>(article::kMaxResolvedAnchors));
}

TEST(ArticleParse, WithoutAResolverEmptyAnchorsGiveNothing) {
  // A null resolver turns resolution off: the anchor adds no text and raises no error, and the
  // paragraph around it stays.
  ResolverGuard guard(nullptr);
  EXPECT_EQ(convert("<p>a<a href=\"https://b23.tv/x\"></a></p>").markdown, "a\n\n");
}

TEST(ArticleParse, ContentSizeAndDepthHaveHardLimits) {
  // The elements are left open, so the parser also has to cope with input that ends inside all of
  // them.
  const auto nested = [](int depth) {
    std::string html;
    for (int i = 0; i < depth; ++i) html += "<div>";
    return html + "x";
  };
  // One level below the limit must pass, and one level above it must fail further down.
  EXPECT_EQ(convert(nested(article::kMaxElementDepth - 1)).markdown, "x");
  // A try block is used because the message is compared too; ADD_FAILURE is reached only if
  // nothing is thrown.
  try {
    convert(nested(article::kMaxElementDepth + 1));
    ADD_FAILURE() << "a deeper body was accepted";
  } catch (const ResponseException& e) {
    EXPECT_EQ(e.msg(), "专栏内容嵌套过深");
  }
  try {
    // One byte over the limit, in plain text without any element, so the depth check cannot be
    // what refuses it.
    convert(std::string(article::kMaxContentBytes + 1, 'x'));
    ADD_FAILURE() << "a larger body was accepted";
  } catch (const ResponseException& e) {
    EXPECT_EQ(e.msg(), "专栏内容过大");
  }
}

// Seeded mutations of small fixtures: every input ends in Markdown or in the documented error.
TEST(ArticleParse, MalformedInputNeverCrashes) {
  const std::vector<std::string> fixtures = {
      "<p>a <strong>b</strong> <span style=\"text-decoration: line-through\">c</span></p>",
      "<figure class=\"img-box\"><img class=\"cut-off seamless\" data-src=\"//i0.hdslb.com/a.png\">"
      "<figcaption>c</figcaption></figure>",
      "<figure class=\"code-box\"><pre data-lang=\"py@x\" codecontent=\"a%3D1\"></pre></figure>",
      "<blockquote><p>q</p></blockquote><ol><li>a</li></ol><img class=\"latex\" alt=\"x%5E2\">",
      "<span class=\"color-pink-02\">x</span><span class=\"font-size-16\">y</span><a href=\"h\">t</a>",
  };
  // Cut markup and entities, a character reference past the last Unicode code point (10FFFF), and
  // bytes that are not valid UTF-8: stray, truncated and overlong sequences.
  const std::vector<std::string> pieces = {"<p>", "<span class=\"color-", "<figure class=\"img-box\">", "<img",
                                           "<a href=\"", "&", "&#", "&#x110000;", "&amp", "&nosuch;", "\xff\xfe",
                                           "\xe4\xb8", "\xc0\x80", "<!--", "]]>", "<![CDATA[", "\"", "</div>", "<"};
  // The fixed seed repeats the same inputs on each run with the same standard library, so a
  // failing round can be reproduced.
  std::mt19937 random(20261214);
  // Gives an index from 0 to n - 1. n must be at least 1, as n - 1 would wrap round for 0; callers
  // that choose a position pass size() + 1, which also allows the end of the string.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int converted = 0;
  for (int round = 0; round < 400; ++round) {
    std::string html = fixtures[pick(fixtures.size())];
    // Values 3 and 4 both reach the default branch, so two rounds in five on average insert broken
    // pieces.
    switch (pick(5)) {
      case 0: html = html.substr(0, pick(html.size() + 1)); break;  // unclosed tags
      case 1: {
        // Up to 2999 unclosed elements, so that depth itself is part of the test.
        const int depth = static_cast<int>(pick(3000));
        std::string open;
        for (int i = 0; i < depth; ++i) open += pick(2) == 0 ? "<div>" : "<span style=\"x\">";
        html = open + html;
        break;
      }
      // The position is arbitrary, so the long attribute, up to 199999 characters, may land inside
      // a tag or in plain text.
      case 2: html.insert(pick(html.size() + 1), " data-src=\"" + std::string(pick(200000), 'a') + "\""); break;
      default:
        // Each position is drawn anew on the grown string, so a piece may split one inserted
        // before it.
        for (int i = 0; i < 8; ++i) html.insert(pick(html.size() + 1), pieces[pick(pieces.size())]);
    }
    // Only ResponseException is caught; an exception of another type leaves the loop and fails the
    // test.
    try {
      const Converted out = convert(html);
      // With the strict handler dump() throws on invalid UTF-8, so bad bytes must have been
      // replaced or refused before they reach a node.
      EXPECT_FALSE(out.json.dump(-1, ' ', false, Json::error_handler_t::strict).empty());
      ++converted;
    } catch (const ResponseException&) {
      // The documented refusal of a malformed body.
    }
  }
  // Without this the test would also pass if the parser refused everything; more than 100 of the
  // 400 rounds must convert.
  EXPECT_GT(converted, 100);
}

// ---- the handle against the fake site ----------------------------------------------------------------

class ArticleTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    // The pool is shared between handles and outlives a case, so entries left by one test could
    // answer another without a request and upset its request counts.
    with_cache_pool([](CachePool& pool) { pool = {}; });
  }

  // Built on the base class member server, so it is created after that member and destroyed before
  // it.
  test::FakeArticleSite fake{server};
};

TEST_F(ArticleTest, MarkdownNeedsFetchContentAndItsFrontMatterReadsBackSorted) {
  fake.add_article(9, {{"title", "标题"},
                       {"id", 9},
                       {"dyn_id_str", "555"},
                       {"category", {{"name", "笔记"}, {"id", 41}}},
                       {"tags", {"b", "123"}},
                       {"content", "<p>hi</p>"}});
  Article article(9);
  // Before fetch_content() there are no nodes to render, and both renderings refuse with
  // ApiException.
  try {
    (void)article.markdown();
    ADD_FAILURE() << "markdown before fetch_content";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.msg(), "请先调用 fetch_content()");
  }
  EXPECT_THROW((void)article.json(), ApiException);

  run(article.fetch_content());
  const std::string markdown = article.markdown();
  ASSERT_TRUE(markdown.starts_with("---\n"));
  const auto end = markdown.find("\n\n---\n\n");
  ASSERT_NE(end, std::string::npos);
  // The closing marker "\n\n---\n\n" is seven characters long, so the body starts at end + 7.
  EXPECT_EQ(markdown.substr(end + 7), "hi\n\n");
  // Position 4 skips the opening "---\n", and the length end - 4 stops just before the closing
  // marker.
  const YAML::Node meta = YAML::Load(markdown.substr(4, end - 4));
  std::vector<std::string> keys;
  // The loop follows the order of the YAML text, so the comparison below checks the order in which
  // the keys were written.
  for (const auto& item : meta) keys.push_back(item.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "dyn_id_str", "id", "tags", "title"}));
  EXPECT_EQ(meta["title"].as<std::string>(), "标题");
  EXPECT_EQ(meta["dyn_id_str"].as<std::string>(), "555");
  EXPECT_EQ(meta["tags"][1].as<std::string>(), "123");
  EXPECT_NE(markdown.find("title: 标题"), std::string::npos);  // non-ASCII kept as written
  std::vector<std::string> category_keys;
  for (const auto& item : meta["category"]) category_keys.push_back(item.first.as<std::string>());
  EXPECT_EQ(category_keys, (std::vector<std::string>{"id", "name"}));

  const Json json = article.json();
  EXPECT_EQ(json.at("type"), "Article");
  // The raw HTML is left out of the metadata; the parsed nodes under children take its place.
  EXPECT_FALSE(json.at("meta").contains("content"));
  EXPECT_EQ(json.at("children"), Json(std::vector<Json>{paragraph({text("hi")})}));
  // One page request serves the Markdown and the JSON, as both read what fetch_content() stored.
  EXPECT_EQ(sent("/read/cv9/").size(), 1u);
}

TEST_F(ArticleTest, OnePageRequestAnswersIsNoteAndTheTurns) {
  // Category 42 makes article 9 a note, while category 3 leaves article 10 an ordinary article.
  fake.add_article(9, {{"dyn_id_str", "555"}, {"category", {{"id", 42}}}, {"content", ""}});
  fake.add_article(10, {{"dyn_id_str", "556"}, {"category", {{"id", 3}}}, {"content", ""}});
  Article note(9, logged_in());
  EXPECT_TRUE(run(note.is_note()));
  EXPECT_TRUE(run(note.is_note()));
  // A new handle without an account gets the same answer, and the count below shows that it sends
  // no request of its own.
  EXPECT_TRUE(run(Article(9).is_note()));
  // The handles have no default state, so the coroutine hands out what the test reads.
  const auto turned = [&]() -> awaitable<std::vector<std::string>> {
    const dynamic::Dynamic post = co_await note.turn_to_dynamic();
    const opus::Opus opus = co_await note.turn_to_opus();
    // The third value shows that the article's account is passed on to the opus handle.
    co_return std::vector<std::string>{std::to_string(post.get_dynamic_id()), std::to_string(opus.get_opus_id()),
                                       opus.credential().sessdata.value_or("")};
  };
  // The coroutine reaches note through the lambda's captures, so the lambda is a named local that
  // outlives the run.
  EXPECT_EQ(run(turned()), (std::vector<std::string>{"555", "555", "s"}));
  // Three is_note() calls and two turns, made through two handles, share this single request.
  EXPECT_EQ(sent("/read/cv9/").size(), 1u);
  EXPECT_EQ(sent("/read/cv9/").front().param("jump_opus"), "1");
  with_cache_pool([](CachePool& pool) {
    // The calls above also leave dynamic 555 in the shared pool, pointing back to article 9 and
    // marked as both article and opus.
    EXPECT_EQ(pool.dynamic2article.at(555), 9);
    EXPECT_TRUE(pool.dynamic_is_article.at(555));
    EXPECT_TRUE(pool.dynamic_is_opus.at(555));
  });
  EXPECT_FALSE(run(Article(10).is_note()));
  EXPECT_EQ(note.turn_to_note().get_cvid(), 9);
}

TEST_F(ArticleTest, AccountOperationsSendTheirFormsAndNeedSessdata) {
  Article article(9, logged_in());
  run(article.set_like(false));
  EXPECT_EQ(sent(P::kLike).at(0).param("id"), "9");
  EXPECT_EQ(sent(P::kLike).at(0).param("type"), "2");
  // Removing a favourite goes to a path of its own, whereas removing a like sends a type in the
  // form.
  run(article.set_favorite(false));
  EXPECT_EQ(sent(P::kDelFavorite).size(), 1u);
  run(article.add_coins());
  // Copied, because sent() returns a temporary vector whose elements are gone after this
  // statement.
  const auto coin = sent(P::kCoin).at(0);
  EXPECT_EQ(coin.param("aid"), "9");
  // add_coins() is given no author, so the call has to find the upid by itself.
  EXPECT_EQ(coin.param("upid"), std::to_string(P::kAuthorMid));
  EXPECT_EQ(coin.param("multiply"), "1");
  EXPECT_EQ(coin.param("avtype"), "2");

  // Forgets the requests made so far, so that the last check sees only those of the anonymous
  // handle.
  server.clear_requests();
  Article anonymous(9);
  EXPECT_THROW(run(anonymous.set_like()), CredentialNoSessdataException);
  EXPECT_THROW(run(anonymous.set_favorite()), CredentialNoSessdataException);
  EXPECT_THROW(run(anonymous.add_coins()), CredentialNoSessdataException);
  // The refusal must come before any request for the article's details.
  EXPECT_TRUE(sent(P::kView).empty());
}

}  // namespace
}  // namespace mirawen::vidkit
