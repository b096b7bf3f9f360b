/*
 * Runs look-ups on the video site and in local files and returns their results as JSON. `run_plan`
 * takes a map of wishes, awaits the matching methods one after another and files each result under
 * a fixed key; later steps read earlier entries, so their order matters. The look-ups share one
 * credential and uid, cut long replies down to a few short fields, and mostly turn a failure into
 * an {"error": text} map instead of throwing. Small helpers under them read loosely typed JSON,
 * giving an empty text, null or an empty list where a member is missing. With a context database,
 * the finished results also go into the talker's tool cache.
 */
#include "services/bili_toolbox.hpp"

#include "core/config.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "persona/private_context.hpp"
#include "services/bili_toolbox_detail.hpp"
#include "services/local_favorites.hpp"
#include "services/rag_qa.hpp"
#include "services/reminders.hpp"
#include "api/subtitles.hpp"
#include "utils/async.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "vidkit/comment.hpp"
#include "vidkit/homepage.hpp"
#include "vidkit/search.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/video.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

namespace mirawen::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using toolbox_detail::clamp_limit;
using toolbox_detail::cut;
using toolbox_detail::error_map;
using toolbox_detail::get_text;
using toolbox_detail::id_text;
using toolbox_detail::parse_whole_number;

// An empty id still gives an address, one ending in "/video/", so `recent_watched` tests for an id
// before it calls this.
std::string video_page_url(std::string_view bvid) {
  return std::string(vidkit::MAIN_HOST) + "/video/" + std::string(bvid);
}

std::string user_space_url(std::string_view uid) { return std::string(vidkit::SPACE_HOST) + "/" + std::string(uid); }

namespace toolbox_detail {

std::string cut(std::string_view text, std::size_t n) { return utils::cp_cut(text, n); }

// A missing or null member and a value that is no map all give "". Other types come back as their
// JSON text, 12 as "12" and true as "true", so a non-empty result does not prove that the member
// was a text.
std::string get_text(const Json& m, const char* key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Brings ids that arrive as text or as numbers to one form, so that they can be compared and used
// as map keys: " 42 ", 42 and 42.0 all give "42". A fraction is cut off, not rounded.
std::string id_text(const Json& v) {
  if (v.is_string()) return std::string(utils::strip(v.get_ref<const std::string&>()));
  if (v.is_null()) return "";
  if (v.is_number_float()) return std::to_string(static_cast<std::int64_t>(v.get<double>()));
  return v.dump();
}

// Accepts integers and texts that are wholly a number once stripped: " +12 " gives 12, while "",
// "1e3" and "12a" give nothing. Unlike `id_text` it turns floating-point values away.
std::optional<std::int64_t> parse_whole_number(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (!v.is_string()) return std::nullopt;
  // ASCII digits only: the pattern's \d also takes full-width ones, which no number conversion reads.
  static const utils::Regex digits(R"([+-]?[0-9]{1,18})");
  const auto text = utils::strip(v.get_ref<const std::string&>());
  if (!digits.full_match(text)) return std::nullopt;
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so a text that matched cannot
  // make `stoll` throw for range.
  return std::stoll(std::string(text));
}

// `low` must not be above `high`, as `std::clamp` is undefined otherwise.
int clamp_limit(int limit, int low, int high) { return std::clamp(limit, low, high); }

// The failure travels as an ordinary result, so a caller that expects a list has to look at the
// type first, as `run_plan` does with `is_array` before it takes the first video.
Json error_map(const std::exception& e) { return Json{{"error", utils::failure_words(e)}}; }

// The order of `keys` is the order of preference. A null member counts as missing, so {"mid":
// null, "uid": 5} read with mid, uid gives 5; an empty text or a zero is taken as found.
Json first_member(const Json& m, std::initializer_list<const char*> keys) {
  if (!m.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = m.find(k);
    if (it != m.end() && !it->is_null()) return *it;
  }
  return nullptr;
}

}  // namespace toolbox_detail

namespace {

using toolbox_detail::first_member;

// A JSON list found under `key`, else under `data.key`.
Json list_at(const Json& m, const char* key) {
  if (!m.is_object()) return Json::array();
  if (auto it = m.find(key); it != m.end() && it->is_array()) return *it;
  if (auto d = m.find("data"); d != m.end() && d->is_object()) {
    if (auto it = d->find(key); it != d->end() && it->is_array()) return *it;
  }
  // An empty list instead of null lets callers loop without a check. A reply of another shape
  // therefore reads as "no entries", not as an error.
  return Json::array();
}

// A run of whitespace is only remembered, and written as one space when the next visible character
// comes. Leading and trailing whitespace thus vanish: "  a \n b " gives "a b".
std::string collapse_ws(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char32_t c : utils::to_u32(text)) {
    if (utils::is_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += utils::to_utf8(c);
  }
  return out;
}

// Takes out everything from a "<" to the next ">", so "<em>cat</em> video" becomes "cat video". A
// "<" that is never closed stays, and so do entities such as "&amp;".
std::string strip_tags(std::string_view text) {
  static const utils::Regex tag("<[^>]*>");
  return tag.replace(text, "");
}

// Keeps the member's own type, where `get_text` would make a text of it. It goes through `find`
// because `[]` on a const map requires the key to exist. The explicit null keeps the output
// records at the same set of keys whatever the service left out.
Json json_or_null(const Json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? Json(nullptr) : *it;
}

// Words that let `knowledge_search` fall back to the newest notes. The fixed query that `run_plan`
// sends for `recommend_from_memory` contains several of them, so it qualifies for that fallback.
constexpr std::string_view kMemoryWords[] = {"最近", "学到", "知识", "笔记", "记得"};

}  // namespace

// `context_db` may be null: `private_history` then gives an empty list and `run_plan` stores no
// tool cache.
BiliToolbox::BiliToolbox(vidkit::Credential credential, std::int64_t uid, persona::PrivateContextDB* context_db)
    : credential_(std::move(credential)), uid_(uid), context_db_(context_db) {}

// A file that cannot be opened, broken JSON or a top-level value of another type than `fallback`
// all give `fallback`. With an empty map as fallback, a file that holds [] reads as {}, so callers
// can rely on the type. A null fallback turns the type check off.
Json BiliToolbox::_read_json(const fs::path& path, const Json& fallback) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fallback;
    std::stringstream buf;
    buf << in.rdbuf();
    Json value = Json::parse(buf.str());
    if (!fallback.is_null() && value.type() != fallback.type()) return fallback;
    return value;
  } catch (const std::exception&) {
    return fallback;
  }
}

// Finds the first id anywhere in the text, so a whole link or sentence will do: "see BV1234567890
// now" gives "BV1234567890". The letters keep the case they were written in. A value without an
// id, such as true, gives "", which `run_plan` uses to tell a bare switch from a given video.
std::string BiliToolbox::_normalize_bvid(const Json& value) {
  static const utils::Regex bv("BV[0-9A-Za-z]{10}", utils::Regex::kIgnoreCase);
  const std::string text = value.is_string() ? value.get<std::string>() : (value.is_null() ? "" : value.dump());
  auto m = bv.search(text);
  return m ? std::string(m->str()) : std::string();
}

// Tries the known places in turn and keeps the first non-empty text: the post's own text, the flat
// `text` and `description` members, the title of an attached video, and last the `card` member,
// which holds JSON inside a text. The result is a single line, cut to 240.
std::string BiliToolbox::_dynamic_excerpt(const Json& item) {
  if (!item.is_object()) return "";
  // Walks the path by pointer and copies only the value at its end. A missing step gives null,
  // which `text_of` then turns into "". The return type is spelled out because the two kinds of
  // return differ.
  auto at = [](const Json& m, std::initializer_list<const char*> path) -> Json {
    const Json* cur = &m;
    for (const char* k : path) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(k);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    }
    return *cur;
  };
  auto text_of = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  std::string text = text_of(at(item, {"modules", "module_dynamic", "desc", "text"}));
  if (text.empty()) text = text_of(json_or_null(item, "text"));
  if (text.empty()) text = text_of(json_or_null(item, "description"));
  if (text.empty()) text = text_of(at(item, {"modules", "module_dynamic", "major", "archive", "title"}));
  if (text.empty()) text = text_of(at(item, {"modules", "module_dynamic", "major", "title"}));
  if (text.empty()) {
    if (auto card = item.find("card"); card != item.end() && card->is_string()) {
      // A card that does not parse leaves the text empty, and an empty excerpt is dropped by
      // `sender_public_context`.
      try {
        const Json decoded = Json::parse(card->get<std::string>());
        text = text_of(at(decoded, {"item", "description"}));
        if (text.empty()) text = text_of(at(decoded, {"desc", "dynamic"}));
      } catch (const std::exception&) {
      }
    }
  }
  return cut(collapse_ws(text), 240);
}

// ---- site look-ups ------------------------------------------------------------------------------

awaitable<Json> BiliToolbox::self_status(bool include_private) {
  // The two requests cannot be swapped: the relation counts are asked for the `mid` that the first
  // reply gives, with the stored uid standing in when that reply has no whole number there.
  try {
    const Json info = co_await vidkit::user::get_self_info(credential_);
    std::int64_t mid = uid_;
    if (auto m = parse_whole_number(json_or_null(info, "mid"))) mid = *m;
    vidkit::user::User user(mid, credential_);
    const Json rel = co_await user.get_relation_info();
    Json out{{"uid", info.is_object() && info.contains("mid") ? info["mid"] : Json(uid_)},
             {"name", json_or_null(info, "name")},
             {"level", json_or_null(info, "level")},
             {"vip", info.is_object() && info.contains("vip") && info["vip"].is_object() ? info["vip"] : Json::object()},
             {"following", json_or_null(rel, "following")},
             {"follower", json_or_null(rel, "follower")},
             {"dynamic_count", json_or_null(rel, "dynamic_count")}};
    // `run_plan` sets this flag only for the owner, so other talkers get a result without the
    // balance.
    if (include_private) {
      out["coin_balance"] = info.is_object() && info.contains("coins") ? info["coins"] : json_or_null(info, "money");
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

awaitable<Json> BiliToolbox::my_videos(int limit) {
  try {
    vidkit::user::User user(uid_, credential_);
    // The requested amount stays at 1 or more even for a limit of 0 or below. The test in the loop
    // still stops before the first entry then, and the result is an empty list.
    const Json data = co_await user.get_videos(0, 1, std::max(limit, 1));
    Json out = Json::array();
    for (const auto& v : list_at(json_or_null(data, "list"), "vlist")) {
      if (static_cast<int>(out.size()) >= limit) break;
      out.push_back({{"title", json_or_null(v, "title")},
                     {"bvid", json_or_null(v, "bvid")},
                     {"aid", json_or_null(v, "aid")},
                     {"play", json_or_null(v, "play")},
                     {"created", json_or_null(v, "created")}});
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

// Works like `my_videos` for another account. The id may be a number or a text; one that is no
// whole number gives an error map before any request is made.
awaitable<Json> BiliToolbox::user_videos(Json user_id, int limit) {
  try {
    const auto id = parse_whole_number(user_id);
    if (!id) co_return Json{{"error", "missing user uid"}};
    vidkit::user::User user(*id, credential_);
    const Json data = co_await user.get_videos(0, 1, std::max(limit, 1));
    Json out = Json::array();
    for (const auto& v : list_at(json_or_null(data, "list"), "vlist")) {
      if (static_cast<int>(out.size()) >= limit) break;
      out.push_back({{"title", json_or_null(v, "title")},
                     {"bvid", json_or_null(v, "bvid")},
                     {"aid", json_or_null(v, "aid")},
                     {"play", json_or_null(v, "play")},
                     {"created", json_or_null(v, "created")},
                     {"description", cut(get_text(v, "description"), 240)}});
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

// Puts together a short public card from three reads that fail independently. Apart from an
// unusable uid, a failed read only leaves its fields empty and sets `partial`, so the caller still
// gets a card.
awaitable<Json> BiliToolbox::sender_public_context(Json user_id, std::string name_hint, bool include_dynamics) {
  const auto id = parse_whole_number(user_id);
  if (!id) co_return Json{{"error", "missing sender uid"}};
  vidkit::user::User user(*id, credential_);
  // A failed read answers null, which is no map: the card is then partial.
  auto read = [](awaitable<Json> task) -> awaitable<Json> {
    // The task is a by-value parameter and therefore lives in this coroutine's own frame. The
    // lambda captures nothing, so the frame does not depend on the lambda object either.
    Json v = co_await std::move(task);
    co_return v.is_object() ? v : Json::object();
  };
  auto skip = []() -> awaitable<Json> { co_return Json::object(); };
  auto [info, uploads, dynamics] = co_await utils::gather_each(
      std::pair<awaitable<Json>, Json>{read(user.get_user_info()), Json(nullptr)},
      std::pair<awaitable<Json>, Json>{read(user.get_videos(0, 1, 3)), Json(nullptr)},
      std::pair<awaitable<Json>, Json>{include_dynamics ? read(user.get_dynamics_new()) : skip(), Json(nullptr)});
  // Null means that a read failed, whereas {} means it was skipped or answered with something that
  // is no map. With `include_dynamics` false and the other two reads fine, `partial` is therefore
  // false.
  const bool partial = info.is_null() || uploads.is_null() || dynamics.is_null();

  Json videos = list_at(json_or_null(uploads, "list"), "vlist");
  if (videos.empty()) videos = list_at(uploads, "videos");
  Json latest = Json::array();
  for (const auto& v : videos) {
    if (latest.size() >= 3) break;
    latest.push_back({{"title", cut(get_text(v, "title"), 140)},
                      {"bvid", json_or_null(v, "bvid")},
                      {"description", cut(get_text(v, "description"), 180)}});
  }
  Json excerpts = Json::array();
  const Json items = list_at(dynamics, "items");
  // Looks at the first three posts, not at the first three with text: if one of them has none, the
  // card carries two excerpts.
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
    std::string text = _dynamic_excerpt(items[i]);
    if (!text.empty()) excerpts.push_back(std::move(text));
  }
  // The name falls back from the profile to the caller's hint and then to the uid, so the card has
  // a name even when the profile read failed.
  std::string name = get_text(info, "name");
  if (name.empty()) name = name_hint;
  if (name.empty()) name = std::to_string(*id);
  const Json level = json_or_null(info, "level");
  co_return Json{{"uid", *id},
                 {"name", cut(name, 80)},
                 {"sign", cut(get_text(info, "sign"), 240)},
                 {"level", level.is_null() ? Json(0) : level},
                 {"latest_videos", latest},
                 {"latest_dynamics", excerpts},
                 {"retrieved_at", utils::now_iso(utils::IsoPrecision::kSeconds)},
                 {"partial", partial}};
}

// Works in two halves, first the video's data with its comments, then the subtitles. Each half
// catches its own failures and records them under its own key, so one slow or failing source does
// not cost the results of the other. The flags under `inspection` tell the reader how much was
// really read.
awaitable<Json> BiliToolbox::video_details(std::string bvid_arg) {
  const std::string bvid(utils::strip(bvid_arg));
  if (bvid.empty()) co_return Json{{"error", "缺少 BV 号"}};
  // The flags start as false and are raised only after the read in question succeeded, so an
  // exception at any point leaves the right value behind.
  Json out{{"bvid", bvid},
           {"url", video_page_url(bvid)},
           {"inspection",
            {{"requested", true},
             {"bvid", bvid},
             {"metadata_ready", false},
             {"comments_ready", false},
             {"subtitle_ready", false},
             {"content_ready", false},
             {"status", "starting"}}}};
  // No reference into `out` is held: members of an ordered map move when others are added.
  std::string title;
  try {
    vidkit::video::Video video(bvid, std::nullopt, credential_);
    // An empty result means that the time ran out. Throwing here sends a timeout down the same
    // path as a failed request, into `metadata_error`.
    auto info = co_await utils::with_timeout(video.get_info(), 20s);
    if (!info) throw std::runtime_error("读取视频信息超时");
    title = get_text(*info, "title");
    out["title"] = title;
    out["author"] = toolbox_detail::first_member(json_or_null(*info, "owner"), {"name"});
    out["description"] = cut(get_text(*info, "desc"), 800);
    out["duration"] = json_or_null(*info, "duration");
    out["stats"] = json_or_null(*info, "stat");
    // An answer without a title does not count as metadata, even if other fields were filled.
    out["inspection"]["metadata_ready"] = !title.empty();
    if (auto aid = parse_whole_number(json_or_null(*info, "aid"))) {
      // This inner handler keeps a comment failure away from the outer one, which would report
      // `metadata_error` although the video's data had been read. Without a usable `aid` the
      // comments are left out with no error text, and their flag stays false.
      try {
        auto page = co_await utils::with_timeout(
            vidkit::comment::get_comments(*aid, vidkit::comment::CommentResourceType::VIDEO, 1,
                                          vidkit::comment::OrderType::TIME, credential_),
            15s);
        if (!page) throw std::runtime_error("读取评论超时");
        Json texts = Json::array();
        const Json replies = json_or_null(*page, "replies");
        if (replies.is_array()) {
          for (std::size_t i = 0; i < replies.size() && i < 8; ++i) {
            std::string text = cut(get_text(json_or_null(replies[i], "content"), "message"), 180);
            if (!text.empty()) texts.push_back(std::move(text));
          }
        }
        out["recent_comments"] = texts;
        // Says that the comments were read, not that there are some: a video without comments
        // gives true and an empty list.
        out["inspection"]["comments_ready"] = true;
      } catch (const std::exception& e) {
        out["comments_error"] = utils::failure_words(e);
      }
    }
  } catch (const std::exception& e) {
    out["metadata_error"] = utils::failure_words(e);
  }

  try {
    std::optional<Json> cookies;
    const Json stored = _read_json(core::COOKIE_FILE(), Json::object());
    // A missing, broken or empty cookie file leaves `cookies` unset instead of passing an empty
    // map.
    if (!stored.empty()) cookies = stored;
    // The title from the first half goes along; if that half failed, the id takes its place.
    auto fetched = co_await utils::with_timeout(
        api::fetch_bilibili_subtitles(bvid, cookies, title.empty() ? bvid : title), 35s);
    if (!fetched) throw std::runtime_error("读取字幕超时");
    // Three outcomes: a subtitle text is kept as an excerpt; failing that, a description from this
    // source fills in only when the first half gave none; otherwise the returned text is recorded
    // as a short status.
    if (fetched->success && !fetched->text.empty()) {
      out["subtitle_excerpt"] = cut(fetched->text, 6000);
      // A very short subtitle is still shown but does not count as content: with 12 characters,
      // `subtitle_excerpt` is set while `subtitle_ready` stays false.
      out["inspection"]["subtitle_ready"] = utils::cp_len(utils::strip(fetched->text)) >= 30;
    } else if (!fetched->description.empty() && get_text(out, "description").empty()) {
      out["description"] = cut(fetched->description, 800);
    } else {
      out["subtitle_status"] = cut(fetched->text, 180);
    }
  } catch (const std::exception& e) {
    out["subtitle_error"] = utils::failure_words(e);
  }
  // Only subtitles count as content; title, description and comments do not. If the title was read
  // and the subtitles timed out, the status is "metadata_only"; subtitles without metadata still
  // give "content_read".
  out["inspection"]["content_ready"] = out["inspection"]["subtitle_ready"];
  out["inspection"]["status"] = out["inspection"]["content_ready"].get<bool>()    ? "content_read"
                   : out["inspection"]["metadata_ready"].get<bool>() ? "metadata_only"
                                                        : "unavailable";
  co_return out;
}

// Makes one request and filters its entries here, so an account outside that reply is not found. A
// `kind` other than "followers" means the followed accounts.
awaitable<Json> BiliToolbox::_relation_search(std::string kind, std::string keyword, int limit) {
  try {
    vidkit::user::User user(uid_, credential_);
    const Json data = kind == "followers" ? co_await user.get_followers(1, 50) : co_await user.get_followings(1, 50);
    const std::string needle = utils::to_lower(utils::strip(keyword));
    Json out = Json::array();
    for (const auto& u : list_at(data, "list")) {
      if (static_cast<int>(out.size()) >= limit) break;
      std::string name = id_text(first_member(u, {"uname", "name", "nickname"}));
      const std::string id = id_text(first_member(u, {"mid", "uid"}));
      // Matches the keyword as a part of the name, ignoring case, or as a part of the id: "12"
      // finds the id 3124. An empty keyword lets every entry through, which lists the first
      // `limit` accounts.
      if (!needle.empty() && utils::to_lower(name).find(needle) == std::string::npos &&
          id.find(needle) == std::string::npos) {
        continue;
      }
      out.push_back({{"mid", first_member(u, {"mid", "uid"})}, {"name", name}, {"sign", cut(get_text(u, "sign"), 80)}});
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

awaitable<Json> BiliToolbox::followers_search(std::string keyword, int limit) {
  co_return co_await _relation_search("followers", std::move(keyword), limit);
}

awaitable<Json> BiliToolbox::followings_search(std::string keyword, int limit) {
  co_return co_await _relation_search("followings", std::move(keyword), limit);
}

awaitable<Json> BiliToolbox::video_search(std::string query, int limit) {
  const std::string q(utils::strip(query));
  // A blank query answers an empty list at once, without a request.
  if (q.empty()) co_return Json::array();
  try {
    vidkit::search::TypedSearch options;
    options.search_type = vidkit::search::SearchObjectType::VIDEO;
    const Json data = co_await vidkit::search::search_by_type(q, options);
    Json out = Json::array();
    for (const auto& v : list_at(data, "result")) {
      if (static_cast<int>(out.size()) >= limit) break;
      out.push_back({{"title", strip_tags(get_text(v, "title"))},
                     {"bvid", json_or_null(v, "bvid")},
                     {"author", first_member(v, {"author", "uname"})},
                     {"play", json_or_null(v, "play")},
                     {"duration", json_or_null(v, "duration")},
                     {"description", cut(get_text(v, "description"), 160)}});
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

awaitable<Json> BiliToolbox::creator_search(std::string query, int limit) {
  const std::string q(utils::strip(query));
  if (q.empty()) co_return Json::array();
  // Bounds the limit to 1 to 10 here, whereas `video_search` uses the caller's value as it is.
  limit = clamp_limit(limit, 1, 10);
  try {
    vidkit::search::TypedSearch options;
    options.search_type = vidkit::search::SearchObjectType::USER;
    const Json data = co_await vidkit::search::search_by_type(q, options);
    Json out = Json::array();
    for (const auto& u : list_at(data, "result")) {
      if (static_cast<int>(out.size()) >= limit) break;
      const Json uid = first_member(u, {"mid", "uid"});
      const std::string uid_text = id_text(uid);
      // Without an id the address is left empty, since `user_space_url` would otherwise return one
      // that points to no account.
      out.push_back({{"uid", uid},
                     {"name", cut(id_text(first_member(u, {"uname", "name"})), 80)},
                     {"sign", cut(id_text(first_member(u, {"usign", "sign"})), 180)},
                     {"fans", json_or_null(u, "fans")},
                     {"url", uid_text.empty() ? std::string() : user_space_url(uid_text)}});
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

awaitable<Json> BiliToolbox::recommend_videos(int limit) {
  try {
    const Json data = co_await vidkit::homepage::get_videos(credential_);
    Json out = Json::array();
    for (const auto& v : list_at(data, "item")) {
      if (static_cast<int>(out.size()) >= limit) break;
      // Entries without a video id are passed over and do not use up the limit. The test also
      // guarantees that the key exists for the `v["bvid"]` below, which reads a const value.
      if (get_text(v, "bvid").empty()) continue;
      out.push_back({{"title", json_or_null(v, "title")},
                     {"bvid", v["bvid"]},
                     {"up", first_member(json_or_null(v, "owner"), {"name"})},
                     {"duration", json_or_null(v, "duration")},
                     {"desc", cut(get_text(v, "desc"), 120)}});
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

// ---- local look-ups -----------------------------------------------------------------------------

awaitable<Json> BiliToolbox::recent_watched(int limit) {
  limit = clamp_limit(limit, 1, 30);
  try {
    const Json doc = _read_json(core::HISTORY_VIDEOS_FILE(), Json::object());
    const Json videos = list_at(doc, "videos");
    Json out = Json::array();
    std::set<std::string> seen;
    // Walks the file's list from its end, so entries appended last come first. Duplicates are
    // dropped by id, or by title where there is no id, and the occurrence nearest the end wins: A,
    // B, A gives A, B. Skipped entries do not count towards the limit.
    for (auto it = videos.rbegin(); it != videos.rend() && static_cast<int>(out.size()) < limit; ++it) {
      const Json& v = *it;
      if (!v.is_object()) continue;
      const std::string bvid = _normalize_bvid(json_or_null(v, "bvid"));
      std::string key = bvid.empty() ? std::string(utils::strip(get_text(v, "title"))) : bvid;
      if (key.empty() || !seen.insert(key).second) continue;
      std::string title = get_text(v, "title");
      Json action = json_or_null(v, "action");
      out.push_back({{"time", first_member(v, {"time", "timestamp"})},
                     {"title", title.empty() ? bvid : title},
                     {"bvid", bvid},
                     {"up", first_member(v, {"up", "up_name"})},
                     {"action", action.is_null() ? Json("view") : action},
                     {"score", json_or_null(v, "score")},
                     {"result", cut(get_text(v, "result"), 180)},
                     {"interest_reason", cut(get_text(v, "interest_reason"), 240)},
                     {"url", bvid.empty() ? std::string() : video_page_url(bvid)}});
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

awaitable<Json> BiliToolbox::local_favorites(int limit) {
  limit = clamp_limit(limit, 1, 30);
  try {
    const Json library = read_library();
    std::map<std::string, std::string> folders;
    // Folder ids become map keys through `id_text`, and the items' `folder_id` is looked up the
    // same way, so an id stored as 3 in one place and "3" in the other still matches.
    for (const auto& f : library.value("folders", Json::array())) {
      if (!f.is_object()) continue;
      std::string name = cut(get_text(f, "name"), 80);
      folders[id_text(json_or_null(f, "id"))] = name.empty() ? "未命名收藏夹" : name;
    }
    const Json items = library.value("items", Json::array());
    std::vector<std::pair<std::string, std::size_t>> order;  // (added_at, position), newest first
    for (std::size_t n = 0; n < items.size(); ++n) order.emplace_back(get_text(items[n], "added_at"), n);
    // Only times and positions are sorted, not the records. The times compare as text, which gives
    // time order only when they share a format with the largest unit first. An item without a time
    // goes last, and equal times keep their stored order: "b", "", "b" is visited as positions 0,
    // 2, 1.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    Json out = Json::array();
    for (const auto& [added, n] : order) {
      const Json& i = items[n];
      if (static_cast<int>(out.size()) >= limit) break;
      const std::string bvid = get_text(i, "bvid");
      std::string title = cut(get_text(i, "title"), 180);
      auto folder = folders.find(id_text(json_or_null(i, "folder_id")));
      out.push_back({{"title", title.empty() ? bvid : title},
                     {"bvid", bvid},
                     {"up", cut(get_text(i, "up"), 100)},
                     {"folder", folder == folders.end() ? std::string("未分类") : folder->second},
                     {"score", json_or_null(i, "score")},
                     {"interest_reason", cut(get_text(i, "interest_reason"), 240)},
                     {"url", cut(get_text(i, "url"), 500)},
                     {"added_at", json_or_null(i, "added_at")}});
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

awaitable<Json> BiliToolbox::recent_comments(int limit) {
  limit = clamp_limit(limit, 1, 30);
  // No handler is needed around the file: `_read_json` turns a missing or broken log into an empty
  // map, and the result is then an empty list.
  const Json doc = _read_json(core::COMMENT_LOG_FILE(), Json::object());
  const Json history = list_at(doc, "history");
  Json out = Json::array();
  for (auto it = history.rbegin(); it != history.rend() && static_cast<int>(out.size()) < limit; ++it) {
    const Json& e = *it;
    if (!e.is_object()) continue;
    // The text may stand under `content` or `reply`, and the user under `target_user` or `user`.
    // An entry with neither text is skipped without counting towards the limit.
    std::string content = get_text(e, "content");
    if (content.empty()) content = get_text(e, "reply");
    if (content.empty()) continue;
    std::string target = get_text(e, "target_user");
    if (target.empty()) target = get_text(e, "user");
    Json action = json_or_null(e, "action");
    out.push_back({{"time", first_member(e, {"timestamp", "time"})},
                   {"action", action.is_null() ? Json("comment") : action},
                   {"content", cut(content, 360)},
                   {"target_user", cut(target, 80)},
                   {"bvid", json_or_null(e, "bvid")}});
  }
  co_return out;
}

awaitable<Json> BiliToolbox::private_history(Json talker_id, int limit) {
  Json out = Json::array();
  if (!context_db_) co_return out;
  try {
    // The limit applies to what is fetched, and turns without content are dropped afterwards, so
    // fewer entries than `limit` can come back even when the history is longer.
    for (const auto& turn : context_db_->get_context(talker_id, clamp_limit(limit, 1, 40))) {
      const std::string content = get_text(turn, "content");
      if (content.empty()) continue;
      Json role = json_or_null(turn, "role");
      out.push_back({{"role", role.is_null() ? Json("user") : role},
                     {"content", cut(content, 500)},
                     {"time", json_or_null(turn, "time")}});
    }
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
  co_return out;
}

awaitable<Json> BiliToolbox::knowledge_search(std::string query, int limit) {
  const std::string q(utils::strip(query));
  limit = clamp_limit(limit, 1, 8);
  try {
    const fs::path folder = core::resolve_knowledge_base_dir(core::load_config());
    Json out = Json::array();
    for (const auto& c : co_await retrieve_chunks(q, limit, folder)) {
      out.push_back({{"score", c.score}, {"title", c.title}, {"path", c.path}, {"snippet", c.snippet}});
    }
    // Search hits end the work here. Only when there are none may the newest notes stand in, and
    // only for a query with one of `kMemoryWords`; other queries, or a folder that does not exist,
    // answer an empty list.
    if (!out.empty()) co_return out;
    const bool about_memory =
        std::any_of(std::begin(kMemoryWords), std::end(kMemoryWords), [&](auto w) { return q.find(w) != std::string::npos; });
    std::error_code ec;
    if (!about_memory || !fs::is_directory(folder, ec)) co_return out;
    std::vector<std::pair<fs::file_time_type, fs::path>> notes;
    // The `error_code` forms report file errors without throwing. `increment` sets `ec` anew at
    // each step, so an error while advancing ends the walk with the notes found so far.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".md") notes.emplace_back(it->last_write_time(ec), it->path());
    }
    // Directory order is unspecified, so all notes must be gathered and sorted by write time
    // before the limit is applied.
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [when, path] : notes) {
      if (static_cast<int>(out.size()) >= limit) break;
      std::ifstream in(path, std::ios::binary);
      std::stringstream buf;
      buf << in.rdbuf();
      // Unlike search hits, these entries carry no `score`. The bytes are repaired before they
      // enter the record, because the JSON library throws when it writes out text that is not
      // valid UTF-8.
      out.push_back({{"title", path.stem().string()},
                     {"path", fs::relative(path, folder, ec).generic_string()},
                     {"snippet", cut(utils::fix_utf8(buf.str()), 700)}});
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return error_map(e);
  }
}

// ---- the plan runner ----------------------------------------------------------------------------

awaitable<Json> BiliToolbox::run_plan(Json plan, std::string message_text, Json talker_id) {
  // A plan that is no map counts as an empty one. The call still goes on, because a video id in
  // the message starts an inspection without any plan.
  if (!plan.is_object()) plan = Json::object();
  // A key can be switch and argument in one: {"video_search": "cats"} turns the step on, and
  // `text_of` then yields the words to search for. `contains` comes first because `[]` on this
  // non-const map would insert a missing key.
  auto on = [&](const char* key) { return plan.contains(key) && core::detail::truthy(plan[key]); };
  auto text_of = [&](const char* key) { return get_text(plan, key); };
  Json results = Json::object();

  if (on("self_status")) results["self_status"] = co_await self_status(is_owner(talker_id));
  if (on("my_videos")) results["my_videos"] = co_await my_videos(5);
  const bool inspect_latest = on("inspect_sender_latest");
  // Inspecting the latest upload needs the sender's video list, so that wish fetches the list even
  // when `sender_videos` is off.
  if (on("sender_videos") || inspect_latest) {
    results["sender_videos"] = co_await user_videos(talker_id, 5);
    // This reference is good only until another key is added to `results`, whose members may move
    // then. The id is therefore copied into `latest` before the details are stored.
    const Json& videos = results["sender_videos"];
    if (inspect_latest && videos.is_array() && !videos.empty()) {
      const std::string latest = _normalize_bvid(json_or_null(videos[0], "bvid"));
      if (!latest.empty()) {
        Json details = co_await video_details(latest);
        // The inspection has to be copied out before the next statement moves `details` away.
        results["video_inspection"] = json_or_null(details, "inspection");
        results["sender_latest_video_details"] = std::move(details);
      }
    }
  }
  if (on("search_followers")) results["followers_search"] = co_await followers_search(text_of("search_followers"), 10);
  if (on("search_followings")) results["followings_search"] = co_await followings_search(text_of("search_followings"), 10);
  if (on("video_search")) results["video_search"] = co_await video_search(text_of("video_search"), 5);
  if (on("recommend_videos")) results["recommend_videos"] = co_await recommend_videos(5);
  if (on("recent_favorites")) results["local_favorites"] = co_await local_favorites(8);
  // Collects three local sources and reuses what is already there; `recent_favorites` above files
  // its list under the same `local_favorites` key. The `contains` tests further down in turn skip
  // what was gathered here, so neither the history nor the knowledge base is read twice.
  if (on("recommend_from_memory")) {
    if (!results.contains("recent_watched")) results["recent_watched"] = co_await recent_watched(8);
    if (!results.contains("local_favorites")) results["local_favorites"] = co_await local_favorites(8);
    if (!results.contains("knowledge_search")) results["knowledge_search"] = co_await knowledge_search("最近学到的知识 笔记", 5);
  }
  if (on("recent_watched") && !results.contains("recent_watched")) results["recent_watched"] = co_await recent_watched(8);
  if (on("recent_comments")) results["recent_comments"] = co_await recent_comments(10);
  if (on("private_history")) results["private_history"] = co_await private_history(talker_id, 20);
  if (on("knowledge_search") && !results.contains("knowledge_search")) {
    results["knowledge_search"] = co_await knowledge_search(text_of("knowledge_search"), 5);
  }
  if (on("creator_search")) results["creator_search"] = co_await creator_search(text_of("creator_search"), 5);

  // A BV id in any message starts an inspection, whatever the plan says.
  const std::string message_bvid = _normalize_bvid(Json(message_text));
  // `inspect_video` may hold an id or just true. An id in the plan wins over one in the message;
  // true contains no id, so the one from the message is used.
  std::string inspected = _normalize_bvid(json_or_null(plan, "inspect_video"));
  if (inspected.empty()) inspected = message_bvid;
  if (on("inspect_video") || !message_bvid.empty()) {
    // With {"inspect_video": true} and no id in the message there is nothing to read, and the
    // status "invalid_reference" says so. A real inspection replaces the `video_inspection` of the
    // sender's latest upload; the details of that upload stay under their own key.
    if (!inspected.empty()) {
      results["video_details"] = co_await video_details(inspected);
      results["video_inspection"] = json_or_null(results["video_details"], "inspection");
    } else {
      results["video_inspection"] = {{"requested", true},
                                     {"bvid", ""},
                                     {"metadata_ready", false},
                                     {"comments_ready", false},
                                     {"subtitle_ready", false},
                                     {"content_ready", false},
                                     {"status", "invalid_reference"},
                                     {"reason", "message contains no valid BV identifier"}};
    }
  } else {
    inspected.clear();
  }

  std::string latest_upload;
  // A failed look-up left an error map here, not a list, so the type is tested before the first
  // entry is taken.
  if (results.contains("sender_videos") && results["sender_videos"].is_array() && !results["sender_videos"].empty()) {
    latest_upload = _normalize_bvid(json_or_null(results["sender_videos"][0], "bvid"));
  }
  const std::string reason = text_of("action_reason");
  // The target is the id in the plan's own value, else the inspected video, else the sender's
  // latest upload. {"like_video": true} with an id in the message thus aims at that video. If none
  // is known, the empty target is passed on and the outcome is left to `request_video_action`.
  for (auto [key, action] : {std::pair{"like_video", "video_like"}, {"favorite_video", "favorite"}, {"coin_video", "coin"}}) {
    if (!on(key)) continue;
    std::string target = _normalize_bvid(plan[key]);
    if (target.empty()) target = inspected;
    if (target.empty()) target = latest_upload;
    results[key] = co_await request_video_action(action, target, reason, message_text, talker_id);
  }
  if (on("social_follow_check")) {
    SocialJudgeOptions options;
    options.source = "private_message";
    options.requested_uid = text_of("social_target_uid");
    results["social_relation"] = co_await consider_social_relation(message_text, talker_id, options);
  }
  // Only the owner may create reminders; others get a refusal as a result, so that the wish does
  // not vanish silently. The reminder is made from the message itself, not from words in the plan.
  if (on("reminder_request")) {
    if (!is_owner(talker_id)) {
      results["reminder"] = {{"ok", false}, {"message", "只有已配置的主人可以创建本机提醒"}};
    } else {
      results["reminder"] = create_from_text(message_text, id_text(talker_id));
    }
  }
  // Comes last so that the cache holds the results of the whole run. An exception that escapes an
  // earlier step leaves the cached results as they were.
  if (context_db_) context_db_->set_tool_cache(talker_id, "last_tool_results", results);
  co_return results;
}

}  // namespace mirawen::services
