// Building and posting dynamics, scheduled posts, the picture upload and the older text body.

#include "vidkit/dynamic.hpp"

#include "utils/text.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"
#include "vidkit/vote.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace mirawen::vidkit::dynamic {
namespace {

// The process's name caches; only successful look-ups are kept.
std::mutex g_names_mutex;
// The two maps are filled separately: finding a uid by name adds nothing to the map from uid to
// name, nor the other way round.
std::map<std::string, std::int64_t> g_uname2uid;
std::map<std::int64_t, std::string> g_uid2uname;

// Takes the uid as a number or as decimal text, so 42 and "42" give the same result.
std::int64_t uid_value(const Json& uid) {
  return uid.is_string() ? std::stoll(uid.get<std::string>()) : uid.get<std::int64_t>();
}

// The uid of the account named exactly `name`, or 0.
awaitable<std::int64_t> name_to_uid(const std::string& name, const Credential& credential) {
  {
    // The block ends the lock before the co_await below. A std::mutex must be unlocked by the
    // thread that locked it, and it would otherwise block other look-ups during the request.
    std::lock_guard lock(g_names_mutex);
    if (auto it = g_uname2uid.find(name); it != g_uname2uid.end()) co_return it->second;
  }
  const Json reply = co_await user::name2uid({name}, credential);
  const Json list = reply.is_object() ? reply.value("uid_list", Json()) : Json();
  if (!list.is_array() || list.empty()) co_return 0;
  const Json& first = list.front();
  // Only the first entry is compared, and a name that differs in any way counts as not found.
  if (first.value("name", std::string()) != name) co_return 0;
  const std::int64_t uid = uid_value(first.at("uid"));
  // 0 stands for "no such account" and is not cached, so the next call asks again.
  if (uid == 0) co_return 0;
  std::lock_guard lock(g_names_mutex);
  g_uname2uid[name] = uid;
  co_return uid;
}

// Goes through the cache first, like name_to_uid. An empty name is returned but not kept, and a
// reply without a name throws.
awaitable<std::string> uid_to_name(std::int64_t uid, const Credential& credential) {
  {
    std::lock_guard lock(g_names_mutex);
    if (auto it = g_uid2uname.find(uid); it != g_uid2uname.end()) co_return it->second;
  }
  user::User account(uid, credential);
  const std::string name = (co_await account.get_user_info()).at("name").get<std::string>();
  if (!name.empty()) {
    std::lock_guard lock(g_names_mutex);
    g_uid2uname[uid] = name;
  }
  co_return name;
}

// One mention or emoji found in a text, in code points.
struct Piece {
  // Index of the "@" or "[" in the UTF-32 text, not a byte offset.
  std::size_t pos;
  std::size_t len;  // a mention's covers the white space that ends it
  bool mention;
};

// Scans once for mentions and once for emoji, so an emoji may lie inside a mention, as in "@a[b]";
// add_text drops such inner pieces. For "@ab [x]" the result is a mention at 0 with length 4 and
// an emoji at 4 with length 3.
std::vector<Piece> find_pieces(const std::u32string& text) {
  std::vector<Piece> pieces;
  // Mentions: "@" and the shortest run up to white space; the text ends with an implied blank.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != U'@') continue;
    std::size_t end = i + 1;
    while (end < text.size() && !utils::is_space(text[end])) ++end;
    // The added 1 is the closing blank, counted even at the end of the text: "@ab" alone gets
    // length 4, one more than the text has.
    pieces.push_back({i, end - i + 1, true});
    i = end;
  }
  // Emoji: "[" to the next "]" on the same line.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != U'[') continue;
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != U']' && text[end] != U'\n') ++end;
    // An unclosed "[" gives no piece, and the scan goes on with the character after it.
    if (end < text.size() && text[end] == U']') {
      pieces.push_back({i, end - i + 1, false});
      i = end;
    }
  }
  // Emoji were appended after all mentions, while add_text needs the pieces in text order.
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.pos < b.pos; });
  return pieces;
}

}  // namespace

// ---- building -----------------------------------------------------------------------------------

BuildDynamic BuildDynamic::empty() { return BuildDynamic(); }

// -1 means "not given" for the three ids; any other value, 0 included, is passed on. The vote
// follows the elements of the text because both are appended to contents_.
BuildDynamic BuildDynamic::create_by_args(std::string_view text, std::vector<Picture> pics, std::int64_t topic_id,
                                          std::int64_t vote_id, std::int64_t live_reserve_id,
                                          std::optional<TimePoint> send_time) {
  BuildDynamic built;
  built.add_text(text);
  built.add_image(std::move(pics));
  if (topic_id != -1) built.set_topic(topic_id);
  if (vote_id != -1) built.add_vote(vote_id);
  if (live_reserve_id != -1) built.set_attach_card(live_reserve_id);
  if (send_time) built.set_send_time(*send_time);
  return built;
}

BuildDynamic& BuildDynamic::add_plain_text(std::string text) {
  contents_.push_back({std::nullopt, DynamicContentType::TEXT, std::move(text)});
  return *this;
}

// A uid of 0 asks get_contents to find the account by name; a real uid with an empty uname asks it
// to find the name.
BuildDynamic& BuildDynamic::add_at(std::int64_t uid, std::string uname) {
  contents_.push_back({uid, DynamicContentType::AT, "@" + uname});
  return *this;
}

BuildDynamic& BuildDynamic::add_emoji(std::string emoji) {
  contents_.push_back({std::nullopt, DynamicContentType::EMOJI, std::move(emoji)});
  return *this;
}

// The text stays empty until get_contents fills in the vote's title.
BuildDynamic& BuildDynamic::add_vote(std::int64_t vote_id) {
  contents_.push_back({vote_id, DynamicContentType::VOTE, ""});
  return *this;
}

BuildDynamic& BuildDynamic::add_image(Picture image) {
  pics_.push_back(std::move(image));
  return *this;
}

BuildDynamic& BuildDynamic::add_image(std::vector<Picture> images) {
  for (auto& image : images) pics_.push_back(std::move(image));
  return *this;
}

// Cuts the text at each piece and adds the stretches between as plain text, even when they are
// empty. "@ab [x]" becomes five elements: empty text, the mention "@ab", empty text, the emoji
// "[x]" and empty text.
BuildDynamic& BuildDynamic::add_text(std::string_view text) {
  const std::u32string chars = utils::to_u32(text);
  std::size_t cursor = 0;
  for (const Piece& piece : find_pieces(chars)) {
    if (piece.pos < cursor) continue;  // inside the previous piece: part of it
    add_plain_text(utils::to_utf8(chars.substr(cursor, piece.pos - cursor)));
    if (piece.mention) {
      // The white space that ends a mention belongs to no element.
      add_at(0, utils::to_utf8(chars.substr(piece.pos + 1, piece.len - 2)));
    } else {
      add_emoji(utils::to_utf8(chars.substr(piece.pos, piece.len)));
    }
    cursor = piece.pos + piece.len;
  }
  // After a mention that ends the text, cursor is one past the size, where substr would throw; the
  // comparison prevents that.
  add_plain_text(cursor < chars.size() ? utils::to_utf8(chars.substr(cursor)) : std::string());
  return *this;
}

BuildDynamic& BuildDynamic::set_attach_card(std::int64_t oid) {
  attach_card_ = oid;
  return *this;
}

BuildDynamic& BuildDynamic::set_topic(std::int64_t topic_id) {
  topic_ = topic_id;
  return *this;
}

// Can only switch options on: false leaves an earlier choice in place, and a repeated call adds no
// duplicate.
BuildDynamic& BuildDynamic::set_options(bool up_choose_comment, bool close_comment) {
  auto set = [this](const char* name) {
    if (std::find(options_.begin(), options_.end(), name) == options_.end()) options_.emplace_back(name);
  };
  if (up_choose_comment) set("up_choose_comment");
  if (close_comment) set("close_comment");
  return *this;
}

BuildDynamic& BuildDynamic::set_send_time(TimePoint time) {
  time_ = time;
  return *this;
}

SendDynamicType BuildDynamic::get_dynamic_type() const {
  return pics_.empty() ? SendDynamicType::TEXT : SendDynamicType::IMAGE;
}

// Looks up what is still open and stores it in contents_ itself, so a second call does not ask
// again for mentions already settled, though it fetches vote titles anew. The loop holds a
// reference across each co_await, so no element may be added to the builder until this finishes.
awaitable<Json> BuildDynamic::get_contents(const Credential& credential) {
  for (Element& element : contents_) {
    if (element.type == DynamicContentType::AT && element.biz_id == 0) {
      // A lone "@" names nobody, so it is replaced without a look-up.
      if (element.raw_text == "@") {
        element = {std::nullopt, DynamicContentType::EMOJI, "@"};
        continue;
      }
      const std::int64_t uid = co_await name_to_uid(element.raw_text.substr(1), credential);
      if (uid == 0) {
        // A name without an account stays readable as plain text, with its "@". The change is
        // permanent, so later calls do not look the name up.
        element = {std::nullopt, DynamicContentType::TEXT, element.raw_text};
      } else {
        element.biz_id = uid;
      }
    } else if (element.type == DynamicContentType::AT && element.raw_text == "@" && element.biz_id) {
      // Reached for a mention added with a uid but no name.
      element.raw_text = "@" + co_await uid_to_name(*element.biz_id, credential);
    } else if (element.type == DynamicContentType::VOTE && element.biz_id) {
      element.raw_text = co_await vote::Vote(*element.biz_id).get_title();
    }
  }
  Json out = Json::array();
  for (const Element& element : contents_) {
    // The id is sent as decimal text, with an empty string where the element has none.
    out.push_back({{"biz_id", element.biz_id ? std::to_string(*element.biz_id) : std::string()},
                   {"type", static_cast<int>(element.type)},
                   {"raw_text", element.raw_text}});
  }
  co_return out;
}

Json BuildDynamic::get_attach_card() const {
  if (!attach_card_) return nullptr;
  return {{"type", 14}, {"biz_id", *attach_card_}, {"reserve_source", 1}, {"reserve_lottery", 0}};
}

Json BuildDynamic::get_topic() const { return topic_ ? Json{{"id", *topic_}} : Json(); }

// Each chosen option becomes a member with the value 1, such as {"close_comment": 1}.
Json BuildDynamic::get_options() const {
  Json out = Json::object();
  for (const auto& name : options_) out[name] = 1;
  return out;
}

// ---- posting ------------------------------------------------------------------------------------

awaitable<Json> upload_image(const Picture& image, const Credential& credential, Json data) {
  // Both checks come before the picture file is made, so a missing cookie costs no work.
  credential.raise_for_no_sessdata();
  credential.raise_for_no_bili_jct();
  // The scratch file must outlive the request that reads it.
  const PictureUploadFile upload = image._to_biliapifile();
  Api api(get_api("dynamic", {"send", "upload_img"}), credential);
  api.update_data(std::move(data));
  api.update_files({{"file_up", upload.file}});
  co_return co_await api.result();
}

awaitable<Json> upload_image(const Picture& image, const Credential& credential) {
  co_return co_await upload_image(image, credential, Json{{"biz", "new_dyn"}, {"category", "daily"}});
}

awaitable<Json> send_dynamic(TextWriteKey, BuildDynamic& info, const Credential& credential, Json web_repost_src) {
  // Checked before the first upload, so a credential without these cookies leaves no pictures
  // behind.
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  Json pics = Json::array();
  for (const Picture& pic : info.pics_) {
    Picture uploaded = pic;  // the builder keeps its pictures, so a second post uploads them again
    co_await uploaded.upload(credential);
    pics.push_back({{"img_src", uploaded.url}, {"img_width", uploaded.width}, {"img_height", uploaded.height}});
  }
  Json contents = co_await info.get_contents(credential);

  Json request = Json::object();
  request["content"] = {{"contents", std::move(contents)}};
  // A repost uses scene 5 whether or not it has pictures; otherwise the scene is the builder's own
  // type.
  request["scene"] = web_repost_src.is_null() ? static_cast<int>(info.get_dynamic_type()) : 5;
  request["meta"] = {{"app_meta", {{"from", "create.dynamic.web"}, {"mobi_app", "web"}}}};
  Json option = Json::object();
  if (info.time_) {
    // Whole seconds since the epoch; a fraction is cut off, so 1000.9 s is sent as 1000.
    option["timer_pub_time"] =
        std::chrono::duration_cast<std::chrono::seconds>(info.time_->time_since_epoch()).count();
  }
  // Merged into the same object as the time, so a scheduled post can also carry comment options.
  option.update(info.get_options());
  if (!option.empty()) request["option"] = std::move(option);
  if (!pics.empty()) request["pics"] = std::move(pics);
  if (info.topic_) request["topic"] = info.get_topic();
  // Unlike option, pics and topic, which are left out when unset, this member is present in every
  // request and is null without a card.
  request["attach_card"] = info.attach_card_ ? Json{{"common_card", info.get_attach_card()}} : Json();

  Json body = {{"dyn_req", std::move(request)}};
  // Sits beside dyn_req, not inside it. The move comes last because the scene above still had to
  // test the value.
  if (!web_repost_src.is_null()) body["web_repost_src"] = std::move(web_repost_src);
  co_return co_await call_entry("dynamic", "send.instant", {{"csrf", credential.bili_jct.value_or("")}},
                                std::move(body), credential);
}

awaitable<Json> send_dynamic(TextWriteKey key, BuildDynamic& info, const Credential& credential) {
  // The null source marks an ordinary post and not a repost.
  co_return co_await send_dynamic(key, info, credential, Json());
}

awaitable<Json> get_schedules_list(const Credential& credential) {
  co_return co_await call_entry("dynamic", "schedule.list", nullptr, nullptr, credential, CredentialCheck::sessdata);
}

awaitable<Json> send_schedule_now(TextWriteKey, std::int64_t draft_id, const Credential& credential) {
  co_return co_await call_entry("dynamic", "schedule.publish_now", nullptr, {{"draft_id", draft_id}}, credential,
                                CredentialCheck::sessdata);
}

awaitable<Json> delete_schedule(std::int64_t draft_id, const Credential& credential) {
  co_return co_await call_entry("dynamic", "schedule.delete", nullptr, {{"draft_id", draft_id}}, credential,
                                CredentialCheck::sessdata);
}

// ---- the older text body ------------------------------------------------------------------------

awaitable<Json> _get_text_data(std::string text, const Credential& credential) {
  // Positions are counted in code points, so a Chinese character before a mention moves its
  // location by 1, not by its three UTF-8 bytes.
  const std::u32string chars = utils::to_u32(text);
  Json uids = Json::array();
  Json ctrl = Json::array();
  for (std::size_t at = 0; at < chars.size(); ++at) {
    if (chars[at] != U'@') continue;
    // The shortest run up to a blank or a colon, within the line.
    std::size_t end = at + 1;
    while (end < chars.size() && chars[end] != U' ' && chars[end] != U':' && chars[end] != U'\n') ++end;
    // Here a mention needs a blank or colon after it on the same line: "@ab" at the end of the
    // text is skipped, although find_pieces would accept it.
    if (end == chars.size() || chars[end] == U'\n') continue;
    const std::string name = utils::to_utf8(chars.substr(at + 1, end - at - 1));
    const std::size_t location = at;
    // Continues behind the name, so an "@" inside it starts no second mention; the start was saved
    // in location first.
    at = end;
    // No account has an empty name: nothing to ask.
    if (name.empty()) continue;
    const std::int64_t uid = co_await name_to_uid(name, credential);
    // An unknown name gets no control entry and simply stays in the content, which is sent
    // unchanged.
    if (uid == 0) continue;
    uids.push_back(uid);
    ctrl.push_back({{"location", location}, {"type", 1}, {"length", end - location + 2}, {"data", uid}});
  }
  // ctrl is an array written out as JSON text inside the JSON body, so a text without mentions
  // sends the string "[]".
  co_return Json{{"dynamic_id", 0},
                 {"type", 4},
                 {"rid", 0},
                 {"content", text},
                 {"extension", R"({"emoji_type":1})"},
                 {"at_uids", join(",", uids)},
                 {"ctrl", ctrl.dump()}};
}

namespace detail {
void reset_name_caches_for_tests() {
  // One lock covers both maps, so no look-up sees one cleared and the other still full.
  std::lock_guard lock(g_names_mutex);
  g_uname2uid.clear();
  g_uid2uname.clear();
}
}  // namespace detail

}  // namespace mirawen::vidkit::dynamic
