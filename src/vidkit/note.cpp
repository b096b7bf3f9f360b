/*
 * Reads a note, converts its content and acts on it through named API entries. get_info picks the
 * private or the public request by the note's type and keeps the reply in detail_, which the
 * picture methods reuse. fetch_content makes a request of its own, turns the content into a list
 * of nodes and keeps that in parsed_. markdown() and json() render from parsed_ without any
 * request, so fetch_content has to finish first. Liking, favouriting and coins use the article
 * entries with the note's cvid.
 */
#include "vidkit/note.hpp"

#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/markup.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/picture.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::note {

// Both credential checks come before the scratch file is made, so a failed check costs neither a
// file nor a request. The coroutine holds its arguments by reference: the caller must keep both
// alive until it finishes.
awaitable<Json> upload_image(const Picture& image, const Credential& credential) {
  credential.raise_for_no_sessdata();
  credential.raise_for_no_bili_jct();
  // The scratch file must outlive the request that reads it.
  const PictureUploadFile upload = image._to_biliapifile();
  Api api(get_api("note", {"operate", "upload_img"}), credential);
  api.update_files({{"file", upload.file}});
  co_return co_await api.result();
}

std::string_view value(NoteType type) { return type == NoteType::PUBLIC ? "public" : "private"; }

namespace {

// ---- node kinds ----------------------------------------------------------------------------------

std::string inner(const NodeList& children) {
  std::string text;
  for (const auto& child : children) text += child->markdown();
  return text;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json children_json(const NodeList& children) {
  Json list = Json::array();
  for (const auto& child : children) list.push_back(child->json());
  return list;
}

// The leaf inside the wrappers. Its text goes into the Markdown exactly as it came.
class TextNode : public Node {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string markdown() const override { return text_; }
  Json json() const override { return {{"type", "TextNode"}, {"text", text_}}; }

 private:
  std::string text_;
};

// A wrapper around one child: its inner text between `before` and `after`, or nothing when the inner
// text is empty.
class WrapNode : public Node {
 public:
  // `type` is kept as a bare pointer, so pass a string literal; the two markers are copied.
  // `strip` affects the Markdown only, the JSON keeps the child's text whole.
  WrapNode(const char* type, const char* before, const char* after, bool strip = false)
      : type_(type), before_(before), after_(after), strip_(strip) {}
  std::string markdown() const override {
    const std::string text = inner(children);
    if (text.empty()) return "";
    // With strip, the bold text " hi " becomes " **hi** ". The trimming matters because Markdown
    // does not read ** as emphasis when a space follows the opening marker or precedes the closing
    // one.
    return before_ + std::string(strip_ ? utils::strip(text) : std::string_view(text)) + after_;
  }
  Json json() const override { return {{"type", type_}, {"children", children_json(children)}}; }
  NodeList children;

 private:
  const char* type_;
  std::string before_, after_;
  bool strip_;
};

// Both markers are empty, so the Markdown shows just the inner text and the colour survives in the
// JSON alone.
class ColorNode : public WrapNode {
 public:
  explicit ColorNode(std::string color = "000000") : WrapNode("ColorNode", "", ""), color_(std::move(color)) {}
  Json json() const override { return {{"type", "ColorNode"}, {"color", color_}, {"children", children_json(children)}}; }

 private:
  std::string color_;
};

// Like the colour, the size appears only in the JSON. It is held as a Json value, so a number
// stays a number and a text stays a text.
class FontSizeNode : public WrapNode {
 public:
  explicit FontSizeNode(Json size) : WrapNode("FontSizeNode", "", ""), size_(std::move(size)) {}
  Json json() const override { return {{"type", "FontSizeNode"}, {"size", size_}, {"children", children_json(children)}}; }

 private:
  Json size_;
};

class ImageNode : public Node {
 public:
  ImageNode(const std::string& url, std::string alt = "")
      : url_(url.find("://") == std::string::npos ? "https:" + url : url), alt_(std::move(alt)) {}
  std::string markdown() const override {
    // The blank line after the image ends the Markdown paragraph, so text that follows starts a
    // new one.
    return "![" + utils::replace_all(alt_, "[", "\\[") + "](" + url_ + ")\n\n";
  }
  Json json() const override { return {{"type", "ImageNode"}, {"url", url_}, {"alt", alt_}}; }

 private:
  std::string url_, alt_;
};

// Only a JSON true counts. A missing key, null, 1 or "true" all give false, and none of them
// throws.
bool flag(const Json& attributes, const char* key) {
  const auto it = attributes.find(key);
  return it != attributes.end() && it->is_boolean() && it->get<bool>();
}

// Unlike flag(), this accepts a value of any type but null, so 0 and "" count as present.
bool present(const Json& attributes, const char* key) {
  const auto it = attributes.find(key);
  return it != attributes.end() && !it->is_null();
}

// T must have a `children` list. The child moves into the wrapper, and the result is the new owner
// of the whole chain; callers assign it back to the variable they moved from.
template <typename T>
std::unique_ptr<Node> wrap(std::unique_ptr<T> wrapper, std::unique_ptr<Node> child) {
  wrapper->children.push_back(std::move(child));
  return wrapper;
}

// The content's operations: its character references decoded, then read as JSON.
Json operations(const Json& detail) { return Json::parse(html_unescape(detail.at("content").get<std::string>())); }

}  // namespace

// Each text operation gives one node, possibly wrapped several times. An object gives one image
// node, or nothing when it has neither of the two known keys. An insert that is neither object nor
// string throws the JSON library's type error.
NodeList parse_content(std::string_view content) {
  const Json ops = Json::parse(html_unescape(content));
  NodeList nodes;
  for (const auto& op : ops) {
    const Json& insert = op.at("insert");
    if (insert.is_object()) {
      // The break limits an operation to one image; `imageUpload` wins if both keys are there.
      for (const char* key : {"imageUpload", "cut-off"}) {
        if (insert.contains(key)) {
          nodes.push_back(std::make_unique<ImageNode>(insert.at(key).at("url").get<std::string>()));
          break;
        }
      }
      continue;
    }
    const Json attributes = op.value("attributes", Json::object());
    std::unique_ptr<Node> node = std::make_unique<TextNode>(insert.get<std::string>());
    // The order of these checks fixes the nesting: bold is innermost, then strike, underline,
    // colour, and size outermost. For "hi" with bold and strike, bold gives " **hi** " and strike
    // then gives " ~~ **hi** ~~".
    if (flag(attributes, "bold")) node = wrap(std::make_unique<WrapNode>("BoldNode", " **", "** ", true), std::move(node));
    if (flag(attributes, "strike")) node = wrap(std::make_unique<WrapNode>("DelNode", " ~~", "~~"), std::move(node));
    if (flag(attributes, "underline")) {
      node = wrap(std::make_unique<WrapNode>("UnderlineNode", " $\\underline{", "}$ "), std::move(node));
    }
    if (present(attributes, "color")) {
      // "#ff0000" is stored as "ff0000". A colour that is not a string throws here.
      node = wrap(std::make_unique<ColorNode>(utils::replace_all(attributes.at("color").get<std::string>(), "#", "")),
                  std::move(node));
    }
    if (present(attributes, "size")) node = wrap(std::make_unique<FontSizeNode>(attributes.at("size")), std::move(node));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// What fetch_content produces: the detail without its `content`, and the nodes made from that
// content. The nodes are held by unique_ptr and cannot be copied, so Note keeps this behind a
// shared_ptr, which copies of a Note share.
struct Note::Parsed {
  Json meta;
  NodeList nodes;
};

// value_or(0) makes a missing id and a zero id fail alike. Ids that belong to the other type are
// ignored, not rejected: a public note given an aid still has aid_ at -1.
Note::Note(std::optional<std::int64_t> cvid, std::optional<std::int64_t> aid, std::optional<std::int64_t> note_id,
           NoteType type, Credential credential)
    : type_(type), credential_(std::move(credential)) {
  if (type == NoteType::PRIVATE) {
    if (aid.value_or(0) == 0 || note_id.value_or(0) == 0) throw ArgsException("私有笔记需要 oid 和 note_id");
    aid_ = *aid;
    note_id_ = *note_id;
  } else if (type == NoteType::PUBLIC) {
    if (cvid.value_or(0) == 0) throw ArgsException("公开笔记需要 cvid");
    cvid_ = *cvid;
  } else {
    throw ArgsException("type_ 只能是 public 或 private");
  }
}

// Methods bound to one type call this first, so an id still at -1 is never sent.
void Note::require(NoteType type) const { raise_for_statement(type_ == type); }

awaitable<Json> Note::get_info() {
  co_return co_await (type_ == NoteType::PRIVATE ? get_private_note_info() : get_public_note_info());
}

awaitable<Json> Note::get_private_note_info() {
  require(NoteType::PRIVATE);
  Json data = co_await call_entry("note", "private.detail", {{"oid", aid_}, {"note_id", note_id_}, {"oid_type", 0}},
                                  nullptr, credential_);
  // detail_ gets a copy, so the caller may change the returned value without affecting later
  // picture calls.
  detail_ = std::make_shared<const Json>(data);
  co_return data;
}

awaitable<Json> Note::get_public_note_info() {
  require(NoteType::PUBLIC);
  Json data = co_await call_entry("note", "public.detail", {{"cvid", cvid_}}, nullptr, credential_);
  detail_ = std::make_shared<const Json>(data);
  // Reached only after the request has succeeded, so a failed read leaves no entry in the pool.
  with_cache_pool([&](CachePool& pool) { pool.article_is_note[cvid_] = true; });
  co_return data;
}

// A kept detail is used however old it is; call get_info first to see newer pictures.
awaitable<Json> Note::get_images_raw_info() {
  if (!detail_) co_await get_info();
  Json images = Json::array();
  for (const auto& op : operations(*detail_)) {
    const Json& insert = op.at("insert");
    // `cut-off` images are left out here, although parse_content does turn them into image nodes.
    if (insert.is_object() && insert.contains("imageUpload")) images.push_back(insert.at("imageUpload"));
  }
  co_return images;
}

// Pictures load one after another in content order. An exception from one load ends the call, and
// the pictures already loaded are dropped.
awaitable<std::vector<Picture>> Note::get_images() {
  const Json raw = co_await get_images_raw_info();
  std::vector<Picture> pictures;
  for (const auto& image : raw) {
    pictures.push_back(co_await Picture::load_url(img_auto_scheme(image.at("url").get<std::string>())));
  }
  co_return pictures;
}

awaitable<std::pair<Json, InitialDataType>> Note::get_all() {
  require(NoteType::PUBLIC);
  const auto state = co_await get_initial_state(std::string(MAIN_HOST) + "/read/cv" + std::to_string(cvid_), Credential{});
  co_return *state;
}

// The body's `type` is 1 to like and 2 to take the like back.
awaitable<Json> Note::set_like(bool status) {
  require(NoteType::PUBLIC);
  co_return co_await call_entry("article", "operate.like", nullptr, {{"id", cvid_}, {"type", status ? 1 : 2}},
                                credential_, CredentialCheck::sessdata);
}

// Adding and removing are separate entries with the same body; status only picks the entry.
awaitable<Json> Note::set_favorite(bool status) {
  require(NoteType::PUBLIC);
  co_return co_await call_entry("article", status ? "operate.add_favorite" : "operate.del_favorite", nullptr,
                                {{"id", cvid_}}, credential_, CredentialCheck::sessdata);
}

awaitable<Json> Note::add_coins() {
  require(NoteType::PUBLIC);
  // Checked before get_info, so a credential that fails costs no request for the detail.
  check_credential(credential_, CredentialCheck::sessdata);
  const Json info = co_await get_info();
  // The cvid goes out under `aid`, and `upid` is the `mid` from the detail just read, which is why
  // the detail is needed at all.
  co_return co_await call_entry("article", "operate.coin", nullptr,
                                {{"aid", cvid_}, {"multiply", 1}, {"upid", info.at("mid")}, {"avtype", 2}}, credential_,
                                CredentialCheck::sessdata);
}

// The result is built aside and stored last, so when the request or the parsing throws, an earlier
// result stays usable.
awaitable<void> Note::fetch_content() {
  const Json detail = co_await get_info();
  auto parsed = std::make_shared<Parsed>();
  parsed->nodes = parse_content(detail.at("content").get<std::string>());
  parsed->meta = detail;
  // The nodes already hold the content; leaving it in would put the raw text into the front matter
  // as well.
  parsed->meta.erase("content");
  parsed_ = std::move(parsed);
}

// The reference is valid until the next fetch_content replaces the result.
const Note::Parsed& Note::parsed() const {
  if (!parsed_) throw ApiException("请先调用 fetch_content()");
  return *parsed_;
}

std::string Note::markdown() const {
  std::string body;
  // Nodes are joined with nothing in between, so line breaks come from the text itself or from
  // image nodes.
  for (const auto& node : parsed().nodes) body += node->markdown();
  return markdown_with_front_matter(parsed().meta, body);
}

Json Note::json() const {
  return {{"type", "Note"}, {"meta", parsed().meta}, {"children", children_json(parsed().nodes)}};
}

}  // namespace mirawen::vidkit::note
