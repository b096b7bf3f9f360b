/*
 * Turns a link or short id into a handle object paired with its resource type, by trying rules in
 * a fixed order. parse_link tests bare ids first, then some rules on the address as typed, then
 * passes the address through get_real_url and tests the remaining rules on the result. Helper
 * rules return nullopt to let the next rule try, while a matched rule that cannot read its number
 * throws ArgsException. The order matters, because broad rules such as the one for users would
 * take links meant for narrower ones.
 */
#include "vidkit/utils/parse_link.hpp"

#include "utils/json.hpp"
#include "vidkit/article.hpp"
#include "vidkit/audio.hpp"
#include "vidkit/bangumi.hpp"
#include "vidkit/black_room.hpp"
#include "vidkit/channel_series.hpp"
#include "vidkit/cheese.hpp"
#include "vidkit/dynamic.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/favorite_list.hpp"
#include "vidkit/game.hpp"
#include "vidkit/garb.hpp"
#include "vidkit/interactive_video.hpp"
#include "vidkit/live.hpp"
#include "vidkit/manga.hpp"
#include "vidkit/note.hpp"
#include "vidkit/opus.hpp"
#include "vidkit/topic.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/short.hpp"
#include "vidkit/video.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace mirawen::vidkit {
namespace {

using video::Video;

// Host names (no scheme) of the roles the rules recognise.
std::string_view host_of(std::string_view role) { return role.substr(role.find("://") + 3); }
const std::string_view kMain = host_of(MAIN_HOST);
const std::string_view kSpace = host_of(SPACE_HOST);
const std::string_view kLive = host_of(LIVE_HOST);
const std::string_view kDynamics = host_of(DYNAMIC_HOST);
const std::string_view kManga = host_of(MANGA_HOST);
const std::string_view kGame = host_of(GAME_HOST);

// The whole text must be a number that fits 64 bits: "12" gives 12 and "-5" gives -5, while "12a",
// "+5", an empty text or an overflowing value gives nullopt. Rules that should pass a link on when
// the number is unreadable use this; number() is for rules that have already matched.
std::optional<std::int64_t> try_number(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A number a matched rule reads: anything but a whole 64-bit decimal is the caller's error.
std::int64_t number(std::string_view text) {
  if (const auto n = try_number(text)) return *n;
  throw ArgsException("链接中的数字无效：" + std::string(text));
}

// Ignores case by upper-casing `text` alone, so `prefix` must be written in capitals: "av17"
// matches "AV", but a prefix "av" would match nothing. The cast to unsigned char is needed because
// toupper is undefined for negative values.
bool has_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The number after the first `skip` characters of `text`.
std::int64_t number_after(std::string_view text, std::size_t skip) {
  // The skipped characters are not checked here. A text shorter than `skip` becomes an empty view,
  // which number() rejects with ArgsException; substr would throw std::out_of_range instead.
  return number(text.size() >= skip ? text.substr(skip) : std::string_view{});
}

// The result for a link that no rule can place: a value-initialised ParsedLink.
ParsedLink failed() { return {}; }

// The handle class and the resource type are passed separately and nothing here ties them
// together, so each call must name a matching pair.
template <class Handle, class... Args>
ParsedLink make(ResourceType type, Args&&... args) {
  return {std::make_shared<Handle>(std::forward<Args>(args)...), type};
}

// Owns copies of the decoded parts of an address, so it can outlive the parsed text. Pointers
// returned by seg() and param() point into it and end when it is reassigned, as parse_link does
// after get_real_url.
struct Url {
  std::string text;
  std::string host;
  std::vector<std::string> segments;  // without the leading root; a trailing "/" gives an empty last one
  std::vector<std::pair<std::string, std::string>> query;

  // Counts from 1: for "/video/BV1x", seg(1) is "video", seg(2) is "BV1x" and seg(3) is null.
  // Rules test the pointer before reading a segment.
  const std::string* seg(std::size_t n) const { return n >= 1 && n <= segments.size() ? &segments[n - 1] : nullptr; }
  bool seg_is(std::size_t n, std::string_view v) const { return seg(n) && *seg(n) == v; }
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : query)
      if (k == name) return &v;  // the first value of each name
    return nullptr;
  }
};

// parse_uri accepts strict URI syntax with a scheme. Text without a scheme, or with raw spaces or
// non-ASCII letters in it, gives nullopt.
std::optional<Url> parse_url(const std::string& text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  Url url{text, std::string(parsed->host()), {}, {}};
  // The slashes are tested on the encoded path, where an escaped slash (%2F) inside a segment is
  // not mistaken for a separator. A path of just "/" leaves no segments.
  std::string_view path = parsed->encoded_path();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty()) {
    for (const auto& s : parsed->segments()) url.segments.emplace_back(s);
    if (path.back() == '/') url.segments.emplace_back();
  }
  // A parameter without "=" is stored with an empty value, so param() still finds it.
  for (const auto& p : parsed->params()) url.query.emplace_back(p.key, p.has_value ? p.value : "");
  return url;
}

// The lambda takes an unsigned char because isspace is undefined for negative values, which UTF-8
// bytes can be where char is signed. A text of blanks alone becomes empty.
std::string trim_blanks(std::string_view text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Recognises collection and series links without sending a request. Unreadable numbers give
// nullopt and leave the link to later rules. It has to run before last_match, whose user rule
// takes any space-host link with a first segment.
std::optional<ParsedLink> channel_list(const Url& url, const Credential& cred) {
  using channel_series::ChannelSeries;
  using channel_series::ChannelSeriesType;
  // Segment 2 is not examined: "/12/channel/collectiondetail?sid=34" gives season 34 of user 12,
  // and "seriesdetail" in the same place gives series 34.
  if (url.host == kSpace && url.seg(1) && url.seg(3) && url.param("sid")) {
    const auto uid = try_number(*url.seg(1));
    const auto sid = try_number(*url.param("sid"));
    if (uid && sid && *url.seg(3) == "collectiondetail")
      return make<ChannelSeries>(ResourceType::CHANNEL_SERIES, *uid, ChannelSeriesType::SEASON, *sid, cred);
    if (uid && sid && *url.seg(3) == "seriesdetail")
      return make<ChannelSeries>(ResourceType::CHANNEL_SERIES, *uid, ChannelSeriesType::SERIES, *sid, cred);
  }
  // "/list/12?sid=34" on the main host gives series 34 of user 12.
  if (url.host == kMain && url.seg_is(1, "list") && url.seg(2) && url.param("sid")) {
    const auto uid = try_number(*url.seg(2));
    const auto sid = try_number(*url.param("sid"));
    if (uid && sid) return make<ChannelSeries>(ResourceType::CHANNEL_SERIES, *uid, ChannelSeriesType::SERIES, *sid, cred);
  }
  // The older-looking path "/medialist/play/12" keeps its id in `business_id` where the rule above
  // reads `sid`.
  if (url.host == kMain && url.seg_is(1, "medialist") && url.seg_is(2, "play") && url.seg(3) &&
      url.param("business_id")) {
    const auto uid = try_number(*url.seg(3));
    const auto id = try_number(*url.param("business_id"));
    if (uid && id) return make<ChannelSeries>(ResourceType::CHANNEL_SERIES, *uid, ChannelSeriesType::SERIES, *id, cred);
  }
  return std::nullopt;
}

// Handles the favlist page of a user's space. A nullopt lets parse_link go on, and last_match can
// then still read the link as the user in segment 1.
awaitable<std::optional<ParsedLink>> favourite_folder(const Url& url, const Credential& cred) {
  using favorite_list::FavoriteList;
  using favorite_list::FavoriteListType;
  if (url.host != kSpace || !url.seg_is(2, "favlist")) co_return std::nullopt;
  const std::string* fid = url.param("fid");
  // "/12/favlist" names no folder, so the folders of user 12 are requested and the first one is
  // taken. A reply without a non-empty `list` array gives nullopt.
  if (url.segments.size() == 2 && !fid) {
    const Json reply = co_await favorite_list::get_video_favorite_list(number(*url.seg(1)), nullptr, cred);
    if (reply.is_null() || !reply.is_object()) co_return std::nullopt;
    const auto list = reply.find("list");
    if (list == reply.end() || !list->is_array() || list->empty()) co_return std::nullopt;
    co_return make<FavoriteList>(ResourceType::FAVORITE_LIST, FavoriteListType::VIDEO,
                                 list->at(0).at("id").get<std::int64_t>(), cred);
  }
  if (url.query.empty()) co_return std::nullopt;
  const std::string* ctype = url.param("ctype");
  // A numeric `fid` is decided by `ctype`: absent or "11" means a video folder, "21" a season, and
  // other values give nullopt. A fid that is not a number goes on to the named folders below.
  if (const auto id = fid ? try_number(*fid) : std::nullopt) {
    if (!ctype) co_return make<FavoriteList>(ResourceType::FAVORITE_LIST, FavoriteListType::VIDEO, *id, Credential{});
    if (*ctype == "11") co_return make<FavoriteList>(ResourceType::FAVORITE_LIST, FavoriteListType::VIDEO, *id, cred);
    // Here -1 stands where channel_list passes the user id read from the link.
    if (*ctype == "21")
      co_return make<channel_series::ChannelSeries>(ResourceType::CHANNEL_SERIES, -1,
                                                    channel_series::ChannelSeriesType::SEASON, *id, cred);
    co_return std::nullopt;
  }
  // The named folders have no id of their own, so nullopt is passed in its place.
  if (fid && *fid == "articles")
    co_return make<FavoriteList>(ResourceType::FAVORITE_LIST, FavoriteListType::ARTICLE, std::nullopt, cred);
  if (fid && *fid == "pugvfav")
    co_return make<FavoriteList>(ResourceType::FAVORITE_LIST, FavoriteListType::CHEESE, std::nullopt, cred);
  co_return std::nullopt;
}

// A `bvid` parameter decides the link on whatever host it appears, before the host is checked and
// without a request. The result stays a plain video, as it does not go through auto_convert_video.
awaitable<std::optional<ParsedLink>> festival(const Url& url, const Credential& cred) {
  if (const std::string* bvid = url.param("bvid"))
    co_return make<Video>(ResourceType::VIDEO, *bvid, std::nullopt, cred);
  if (url.host != kMain || !url.seg_is(1, "festival")) co_return std::nullopt;
  // get_initial_state is strict by default, so a page without embedded state raises
  // InitialStateException here and does not fall through to the next rule.
  const auto state = co_await get_initial_state(url.text, cred);
  if (!state) co_return std::nullopt;
  const Json& s = state->first;
  const auto sections = s.find("videoSections");
  if (sections == s.end() || !sections->is_array() || sections->empty()) co_return std::nullopt;
  // find() on a JSON value that is not an object returns end(), so a section or episode of an
  // unexpected kind leads to nullopt, not to an exception. The first episode of the first section
  // stands for the whole page.
  const auto episodes = sections->at(0).find("episodes");
  if (episodes == sections->at(0).end() || !episodes->is_array() || episodes->empty()) co_return std::nullopt;
  const auto bvid = episodes->at(0).find("bvid");
  if (bvid == episodes->at(0).end() || !bvid->is_string()) co_return std::nullopt;
  co_return make<Video>(ResourceType::VIDEO, bvid->get<std::string>(), std::nullopt, cred);
}

// Step 14: every rule is tried and the last match wins.
awaitable<std::optional<ParsedLink>> last_match(const Url& url, const Credential& cred) {
  // Stays empty when no rule matches, which parse_link turns into the failed result.
  std::optional<ParsedLink> out;
  const bool main = url.host == kMain;
  // An av id is passed on as a number and a BV id as the whole text: "av17" gives 17, "BV1x" stays
  // "BV1x". Another prefix leaves `out` empty.
  if (main && url.seg_is(1, "video") && url.seg(2)) {
    const std::string& s = *url.seg(2);
    if (has_prefix(s, "AV")) out = co_await auto_convert_video(std::make_shared<Video>(std::nullopt, number_after(s, 2), cred), cred);
    else if (has_prefix(s, "BV")) out = co_await auto_convert_video(std::make_shared<Video>(s, std::nullopt, cred), cred);
  }
  // "/bangumi/media/md28" gives media id 28. The two letters are skipped unchecked, and -1 fills
  // the ids the link does not carry.
  if (main && url.seg_is(1, "bangumi") && url.seg_is(2, "media") && url.seg(3))
    out = make<bangumi::Bangumi>(ResourceType::BANGUMI, number_after(*url.seg(3), 2), -1, -1, false, cred);
  if (main && url.seg_is(1, "bangumi") && url.seg_is(2, "play") && url.seg(3)) {
    const std::string& s = *url.seg(3);
    if (has_prefix(s, "EP")) {
      out = make<bangumi::Episode>(ResourceType::EPISODE, number_after(s, 2), cred);
    } else if (has_prefix(s, "SS")) {
      // A season link resolves to an episode: the season's list is requested and the first entry
      // of its main section is used. With no episodes there, `out` stays empty.
      bangumi::Bangumi season(-1, number_after(s, 2), -1, false, cred);
      const Json list = co_await season.get_episode_list();
      const Json& eps = list.at("main_section").at("episodes");
      if (eps.is_array() && !eps.empty())
        out = make<bangumi::Episode>(ResourceType::EPISODE, eps.at(0).at("id").get<std::int64_t>(), cred);
    }
  }
  if (main && url.seg_is(1, "medialist") && url.seg_is(2, "detail") && url.seg(3))
    out = make<favorite_list::FavoriteList>(ResourceType::FAVORITE_LIST, favorite_list::FavoriteListType::VIDEO,
                                            number_after(*url.seg(3), 2), cred);
  if (main && url.seg_is(1, "cheese") && url.seg_is(2, "play") && url.seg(3)) {
    const std::string& s = *url.seg(3);
    if (has_prefix(s, "EP")) {
      out = make<cheese::CheeseVideo>(ResourceType::CHEESE_VIDEO, number_after(s, 2), cred);
    } else if (has_prefix(s, "SS")) {
      // As with bangumi seasons, a course link becomes the first video of the course, and an empty
      // course matches nothing.
      cheese::CheeseList course(number_after(s, 2), -1, cred);
      const Json list = co_await course.get_list_raw();
      const Json& items = list.at("items");
      if (items.is_array() && !items.empty())
        out = make<cheese::CheeseVideo>(ResourceType::CHEESE_VIDEO, items.at(0).at("id").get<std::int64_t>(), cred);
    }
  }
  if (main && url.seg_is(1, "audio") && url.seg(2) && has_prefix(*url.seg(2), "AU"))
    out = make<audio::Audio>(ResourceType::AUDIO, number_after(*url.seg(2), 2), cred);
  if (main && url.seg_is(1, "audio") && url.seg(2) && has_prefix(*url.seg(2), "AM"))
    out = make<audio::AudioList>(ResourceType::AUDIO_LIST, number_after(*url.seg(2), 2), cred);
  if (main && url.seg_is(1, "read") && url.seg(2) && has_prefix(*url.seg(2), "CV"))
    out = make<article::Article>(ResourceType::ARTICLE, number_after(*url.seg(2), 2), cred);
  if (main && url.seg_is(1, "read") && url.seg_is(2, "readlist") && url.seg(3))
    out = make<article::ArticleList>(ResourceType::ARTICLE_LIST, number_after(*url.seg(3), 2), cred);
  // Takes what the earlier rules left over on this host: "/12/video" gives user 12. A first
  // segment that is not a number throws ArgsException.
  if (url.host == kSpace && url.seg(1)) out = make<user::User>(ResourceType::USER, number(*url.seg(1)), cred);
  if (url.host == kLive && url.seg(1)) out = make<live::LiveRoom>(ResourceType::LIVE, number(*url.seg(1)), cred);
  if (url.host == kDynamics && url.seg(1))
    out = make<dynamic::Dynamic>(ResourceType::DYNAMIC, number(*url.seg(1)), cred);
  if (url.host == kManga && url.seg_is(1, "detail") && url.seg(2))
    out = make<manga::Manga>(ResourceType::MANGA, number_after(*url.seg(2), 2), cred);
  // Reads the last segment, which exists because segment 1 matched. "/opus/123" gives 123, while
  // "/opus" alone throws, as "opus" is not a number.
  if (main && url.seg_is(1, "opus")) out = make<opus::Opus>(ResourceType::OPUS, number(url.segments.back()), cred);
  if (main && url.seg_is(1, "blackboard") && url.seg_is(2, "activity-Mz9T5bO5Q3.html") && url.param("id"))
    out = make<garb::DLC>(ResourceType::DLC, number(*url.param("id")), cred);
  co_return out;
}

}  // namespace

// The enumerator's numeric value is the index, so the names must stay in the order of
// ResourceType, and a new enumerator needs its name at the same position.
std::string_view value(ResourceType type) {
  static constexpr std::string_view names[] = {
      "video", "interactive_video", "bangumi", "episode", "favorite_list", "cheese_video", "audio", "audio_list",
      "article", "user", "live", "channel_series", "article_list", "dynamic", "black_room", "game", "topic", "manga",
      "note", "opus", "dlc", "failed"};
  return names[static_cast<std::size_t>(type)];
}

// Requests the video's info to decide what the link really is. The interactive flag is tested
// before the redirect, so it wins when both are present. With neither, the handle that came in is
// returned as a video.
awaitable<ParsedLink> auto_convert_video(std::shared_ptr<video::Video> video, Credential credential) {
  const Json info = co_await video->get_info();
  const auto rights = info.find("rights");
  if (rights != info.end() && rights->is_object() && rights->value("is_stein_gate", 0) == 1) {
    co_return make<interactive_video::InteractiveVideo>(ResourceType::INTERACTIVE_VIDEO, co_await video->get_bvid(),
                                                        std::nullopt, credential);
  }
  const auto redirect = info.find("redirect_url");
  // The target is resolved and parsed as a new link, so the result can be of another type than a
  // video.
  if (redirect != info.end() && redirect->is_string())
    co_return co_await parse_link(co_await get_real_url(redirect->get<std::string>(), credential), credential);
  co_return ParsedLink{std::move(video), ResourceType::VIDEO};
}

// Matches on the first letters of the whole text. Once a prefix fits, the rest must be a number,
// so "cvabc" throws ArgsException and does not return nullopt. The BV form is the exception, as
// its text is handed on whole. A link starting with "http" fits no prefix.
awaitable<std::optional<ParsedLink>> check_short_name(std::string name, Credential credential) {
  using R = ResourceType;
  if (has_prefix(name, "AV"))
    co_return co_await auto_convert_video(std::make_shared<Video>(std::nullopt, number_after(name, 2), credential), credential);
  if (has_prefix(name, "BV"))
    co_return co_await auto_convert_video(std::make_shared<Video>(name, std::nullopt, credential), credential);
  if (has_prefix(name, "ML"))
    co_return make<favorite_list::FavoriteList>(R::FAVORITE_LIST, favorite_list::FavoriteListType::VIDEO,
                                                number_after(name, 2), credential);
  if (has_prefix(name, "UID")) co_return make<user::User>(R::USER, number_after(name, 3), credential);
  if (has_prefix(name, "CV")) co_return make<article::Article>(R::ARTICLE, number_after(name, 2), credential);
  if (has_prefix(name, "AU")) co_return make<audio::Audio>(R::AUDIO, number_after(name, 2), credential);
  if (has_prefix(name, "AM")) co_return make<audio::AudioList>(R::AUDIO_LIST, number_after(name, 2), credential);
  if (has_prefix(name, "RL")) co_return make<article::ArticleList>(R::ARTICLE_LIST, number_after(name, 2), credential);
  co_return std::nullopt;
}

// Returns the failed result for an overlong text, an unparsable address or a link without a
// matching rule. Errors from requests and unreadable numbers reach the caller as exceptions,
// except in the lookup of the caller's own space.
awaitable<ParsedLink> parse_link(std::string text, Credential credential) {
  if (text.size() > kMaxLinkBytes) co_return failed();
  std::replace(text.begin(), text.end(), '\\', '/');
  if (auto short_name = co_await check_short_name(text, credential)) co_return std::move(*short_name);

  text = trim_blanks(text);
  if (!text.starts_with("http:") && !text.starts_with("https:")) text = "https:" + text;
  auto url = parse_url(text);
  if (!url) co_return failed();

  // Tested on the path alone, whatever the host, and before any redirect is followed.
  if (url->seg_is(1, "blackroom") && url->seg_is(2, "ban") && url->seg(3))
    co_return make<black_room::BlackRoom>(ResourceType::BLACK_ROOM, number(*url->seg(3)), credential);

  // The bare space host carries no user id, so the credential's own account is looked up.
  if (url->host == kSpace && (url->segments.empty() || (url->segments.size() == 1 && url->segments[0].empty()))) {
    std::optional<std::int64_t> mid;
    try {
      mid = (co_await user::get_self_info(credential)).at("mid").get<std::int64_t>();
    } catch (const std::exception&) {
      // An anonymous or expired credential has no own space.
    }
    if (!mid) co_return failed();
    co_return make<user::User>(ResourceType::USER, *mid, credential);
  }

  // Must come before get_real_url, since it reads the address as typed and needs no request.
  if (auto list = channel_list(*url, credential)) co_return std::move(*list);

  // The rules below see the address that get_real_url returns, so a shortened link is judged by
  // its target.
  url = parse_url(co_await get_real_url(url->text, credential));
  if (!url) co_return failed();

  // Has to precede last_match, which would read "/12/favlist?fid=34" as user 12 and lose the
  // folder.
  if (auto folder = co_await favourite_folder(*url, credential)) co_return std::move(*folder);
  if (url->host == kGame && url->seg_is(1, "detail") && url->param("id"))
    co_return make<game::Game>(ResourceType::GAME, number(*url->param("id")), credential);
  if (url->host == kMain && url->seg_is(1, "v") && url->seg_is(2, "topic") && url->seg_is(3, "detail") &&
      url->param("topic_id"))
    co_return make<topic::Topic>(ResourceType::TOPIC, number(*url->param("topic_id")), credential);
  // Comes after the game and topic rules and before last_match, so a `bvid` parameter loses to the
  // former and overrides the latter.
  if (auto video = co_await festival(*url, credential)) co_return std::move(*video);
  if (url->host == kMain && url->seg_is(1, "h5") && url->seg_is(2, "note-app") && url->seg_is(3, "view") &&
      url->param("cvid")) {
    co_return make<note::Note>(ResourceType::NOTE, number(*url->param("cvid")), std::nullopt, std::nullopt,
                               note::NoteType::PUBLIC, credential);
  }
  if (auto match = co_await last_match(*url, credential)) co_return std::move(*match);
  co_return failed();
}

}  // namespace mirawen::vidkit
