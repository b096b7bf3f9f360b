/*
 * Turns the stored video history into cards for the panel, filters and pages those cards, and
 * fills a metadata cache from the site. History entries are merged by video id, gaps are filled
 * from the cache, and the cards are sorted by watch time before paging works on them. Building
 * cards does not use the network: the fetching functions write the cache file, and cards built
 * afterwards pick up the new data. The id is the key shared by history, cache and knowledge base,
 * so it is brought into one form before merging or fetching.
 */
#include "web_panel/watch_history.hpp"

#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/regex.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/hosts.hpp"
#include "web_panel/tasks.hpp"
#include "web_panel/web_panel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

using utils::member;

constexpr std::string_view kWatchPageUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/124 Safari/537.36";
// The most requests that one fetch_all call has under way at a time.
constexpr std::size_t kMetadataWorkers = 3;
// The most distinct ids that one enrich_watch_history_metadata call fetches.
constexpr std::size_t kEnrichLimit = 12;

// Accepts a number or a text that is a number as a whole: " 12.5 " gives 12.5, while "12s", an
// empty text and true give nothing.
std::optional<double> finite_number_of(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) {
    std::string_view s = utils::strip(v.get_ref<const std::string&>());
    double out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars also reads "inf" and "nan", hence the test for a finite value; the pointer test
    // rejects trailing characters.
    if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(out)) return out;
  }
  return std::nullopt;
}

long long whole_seconds(const Json& v) {
  auto n = finite_number_of(v);
  // The range is tested before the cast, because converting a double that does not fit into long
  // long is undefined. 0 thus stands for unknown, and 75.9 gives 75.
  if (!n || *n < 0 || *n > 1e15) return 0;
  return static_cast<long long>(*n);
}

// The knowledge base's file names in one lookup: every 12-character text that starts with "BV"
// somewhere in a name, so a card's test is whether its id occurs in any name.
std::unordered_set<std::string> archived_ids(const fs::path& kb_dir) {
  std::unordered_set<std::string> ids;
  std::error_code ec;
  // Without the folder the set is empty, so no card counts as archived.
  if (!fs::is_directory(kb_dir, ec)) return ids;
  for (auto it = fs::recursive_directory_iterator(kb_dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An entry that cannot be examined is skipped without ending the walk: increment sets `ec`
    // anew before the loop tests it.
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    // The search moves on by one character, so overlapping candidates are all kept:
    // "BVBV1234567890" yields "BVBV12345678" and then "BV1234567890".
    for (std::size_t at = name.find("BV"); at != std::string::npos && at + 12 <= name.size(); at = name.find("BV", at + 1)) {
      ids.insert(name.substr(at, 12));
    }
  }
  return ids;
}

// All history entries of one video folded together. The preset source and result stay unless an
// entry brings its own, a duration of 0 means unknown, and `time` keeps the text as stored.
struct Merged {
  std::string title, up, pic, category, interest_reason;
  std::string source = "历史互动";
  std::string result = "已互动";
  Json aid = 0;
  long long duration = 0;
  std::set<std::string> actions;
  double score = 0;
  std::string time;
  long long revisit_count = 0;
};

// Null rather than 0 for a count that is not there, so that a card can tell unknown from none.
Json count_or_null(const Json& meta, const char* key) {
  const Json& v = member(meta, key);
  return v.is_number_integer() || v.is_number_unsigned() ? v : Json(nullptr);
}

Json metadata_cache(const fs::path& data_dir) {
  Json cache = read_json(data_dir / WATCH_HISTORY_METADATA_FILE, Json::object());
  // fetch_into_cache writes into the value by key, which would throw on an array or a number, so
  // anything but an object is replaced by an empty one.
  return cache.is_object() ? cache : Json::object();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

awaitable<Json> fetch_metadata(std::string bvid) {
  vidkit::HttpRequest req;
  // The id goes into the address unescaped. That works because _fetch_watch_history_metadata
  // passes only ids made of letters and digits.
  req.url = vidkit::apply_host_map(std::string(vidkit::API_HOST) + "/x/web-interface/view?bvid=" + bvid);
  req.headers = {{"User-Agent", std::string(kWatchPageUA)}, {"Referer", watch_video_url(bvid)}};
  req.timeout = 5.0;
  vidkit::HttpResponse res = co_await vidkit::http_request(std::move(req));
  Json reply = Json::parse(res.body, nullptr, false);
  // The `code` in the body decides, not the HTTP status; every refusal becomes an empty object,
  // which the callers count as a failure.
  if (reply.is_discarded() || !reply.is_object() || member(reply, "code") != 0) co_return Json::object();
  const Json& data = member(reply, "data");
  if (!data.is_object()) co_return Json::object();
  const Json& stat = member(data, "stat");
  // Serves the counts and the publication time too: a negative or non-numeric value is stored as
  // 0.
  auto integer = [](const Json& v) { return whole_seconds(v); };
  co_return Json{{"pic", member_text(data, "pic")},
                 {"duration", integer(member(data, "duration"))},
                 {"category", member_text(data, "tname")},
                 {"description", utils::cp_cut(utils::fix_utf8(member_text(data, "desc")), 500)},
                 {"published_at", integer(member(data, "pubdate"))},
                 {"view_count", integer(member(stat, "view"))},
                 {"like_count", integer(member(stat, "like"))},
                 {"coin_count", integer(member(stat, "coin"))},
                 {"favorite_count", integer(member(stat, "favorite"))},
                 {"danmaku_count", integer(member(stat, "danmaku"))},
                 {"up", member_text(member(data, "owner"), "name")},
                 {"title", member_text(data, "title")},
                 {"updated_at", utils::now_iso(utils::IsoPrecision::kSeconds)}};
}

// Fetches every id on at most three threads; an empty entry for each failure.
std::vector<Json> fetch_all(const std::vector<std::string>& bvids) {
  // One slot per id, sized before the threads start. Each thread writes only the slots it has
  // drawn, so no lock is needed, and results[i] belongs to bvids[i] whichever request ends first.
  std::vector<Json> results(bvids.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The atomic counter hands out each index once. The fetch turns a std::exception into an empty
    // object, which matters here because an exception leaving a std::thread ends the process.
    for (std::size_t i = next++; i < bvids.size(); i = next++) results[i] = _fetch_watch_history_metadata(bvids[i]);
  };
  std::vector<std::thread> pool;
  // Two ids start two threads, ten ids start three.
  for (std::size_t i = 0; i < std::min(kMetadataWorkers, bvids.size()); ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  return results;
}

MetadataFetchCount fetch_into_cache(const fs::path& data_dir, const std::vector<std::string>& bvids) {
  MetadataFetchCount count;
  if (bvids.empty()) return count;
  std::vector<Json> results = fetch_all(bvids);
  // Read after the fetch, not before it: the whole file is written back, so entries that another
  // call stored while the requests ran would otherwise be lost.
  Json cache = metadata_cache(data_dir);
  for (std::size_t i = 0; i < bvids.size(); ++i) {
    // A failed fetch leaves an older entry of that id as it was.
    if (results[i].is_object() && !results[i].empty()) {
      cache[bvids[i]] = results[i];
      ++count.fetched;
    } else {
      ++count.failed;
    }
  }
  // A best-effort cache: what was not stored is fetched again next time.
  if (count.fetched > 0) (void)write_json(data_dir / WATCH_HISTORY_METADATA_FILE, cache);
  return count;
}

}  // namespace

std::string trimmed_text(const Json& v) {
  if (v.is_string()) return std::string(utils::strip(v.get_ref<const std::string&>()));
  // A number becomes its JSON text, so 42 gives "42". Booleans, null, arrays and objects fall
  // through to an empty text, which callers take as missing.
  if (v.is_number()) return v.dump();
  return {};
}

std::string member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : trimmed_text(*it);
}

Json sorted_by_text_descending(Json items, const char* key) {
  // Equal keys keep their order (std::stable_sort warns under this libstdc++).
  std::vector<std::pair<std::string, std::size_t>> order;
  // The keys are collected up front together with the positions, so sorting moves small pairs and
  // not whole items.
  for (std::size_t i = 0; i < items.size(); ++i) order.emplace_back(member_text(items[i], key), i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  Json out = Json::array();
  // Each index occurs once in the order, so no item is read after it has been moved out.
  for (const auto& [text, index] : order) out.push_back(std::move(items[index]));
  return out;
}

std::string _safe_watch_bvid(std::string_view text) {
  // Finds the first id in a longer text, such as a page address. The word boundaries demand
  // exactly ten characters after the prefix, so a longer run is no id.
  static const utils::Regex bv(R"(\bBV([0-9A-Za-z]{10})\b)", utils::Regex::kIgnoreCase);
  std::string fixed = utils::fix_utf8(text);
  auto m = bv.search(fixed);
  // The prefix is written anew in capitals, while the other ten characters keep their case:
  // "bv12345abcDE" gives "BV12345abcDE". Both spellings of the prefix thus merge into one card.
  return m ? "BV" + std::string(m->str(1)) : std::string();
}

std::string _watch_history_duration_label(const Json& seconds) {
  // 75 gives "1:15" and 3725 gives "1:02:05"; zero, negative or unreadable values give the
  // placeholder.
  long long s = whole_seconds(seconds);
  if (s <= 0) return "--:--";
  char buf[48];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s % 3600 / 60, s % 60);
  }
  return buf;
}

std::string _watch_history_time(std::string_view iso) {
  std::string text(utils::strip(iso));
  if (text.empty()) return "--";
  auto parsed = utils::parse_iso_datetime(text);
  // Text that is no ISO time is shown as it is, cut to 16, the length of the regular form with
  // date, hour and minute.
  if (!parsed) return utils::cp_cut(utils::fix_utf8(text), 16);
  // The time as written (a zone, also "Z", is not converted), as the stored texts mean it.
  using namespace std::chrono;
  const auto day = floor<days>(parsed->local);
  const year_month_day ymd{day};
  // Seconds are dropped, not rounded: 07:08:59 shows as 07:08.
  const hh_mm_ss hms{floor<minutes>(parsed->local - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  return buf;
}

std::string watch_video_url(std::string_view bvid) { return std::string(vidkit::MAIN_HOST) + "/video/" + std::string(bvid); }

Json _watch_history_cards(const fs::path& data_dir, const fs::path& kb_dir) {
  Json history = read_json(data_dir / HISTORY_VIDEOS_FILE_NAME, Json::object());
  Json meta_cache = metadata_cache(data_dir);
  std::vector<std::string> order;
  std::map<std::string, Merged> merged;
  const Json& videos = member(history, "videos");
  if (videos.is_array()) {
    for (const Json& entry : videos) {
      if (!entry.is_object()) continue;
      std::string bvid = _safe_watch_bvid(member_text(entry, "bvid"));
      if (bvid.empty()) continue;
      // The map sorts by id, so `order` remembers the first appearance of each video, which later
      // decides between cards with the same time.
      auto [it, fresh] = merged.try_emplace(bvid);
      if (fresh) order.push_back(bvid);
      Merged& m = it->second;
      std::string action = utils::ascii_lower(member_text(entry, "action"));
      // An entry without an action counts as a view.
      m.actions.insert(action.empty() ? "view" : action);
      for (auto [key, field] : {std::pair{"title", &m.title}, {"up", &m.up}, {"pic", &m.pic}, {"category", &m.category},
                                {"interest_reason", &m.interest_reason}, {"source", &m.source}, {"result", &m.result}}) {
        // A later entry overrides an earlier one, but only with a non-empty text, so an entry with
        // gaps does not erase what is known.
        if (std::string v = member_text(entry, key); !v.empty()) *field = v;
      }
      if (const Json& aid = member(entry, "aid"); utils::truthy(aid)) m.aid = aid;
      if (long long d = whole_seconds(member(entry, "duration")); d != 0) m.duration = d;
      // Score and revisit count keep their highest value, wherever it stands in the file: 2, 5 and
      // 3 give 5. A negative score stays at the initial 0.
      if (auto score = finite_number_of(member(entry, "score"))) m.score = std::max(m.score, *score);
      if (auto revisits = finite_number_of(member(entry, "revisit_count"))) {
        m.revisit_count = std::max(m.revisit_count, static_cast<long long>(*revisits));
      }
      // The latest time wins by comparing texts, which follows the clock as long as the entries
      // share one ISO layout. An empty time cannot replace a known one.
      if (std::string t = member_text(entry, "time"); !(t < m.time)) m.time = t;
    }
  }

  const auto archived = archived_ids(kb_dir);
  Json cards = Json::array();
  for (const std::string& bvid : order) {
    const Merged& m = merged[bvid];
    const Json& meta = member(meta_cache, bvid.c_str());
    // The order of trust for a text: the history's own value, then the cached metadata, then the
    // fallback.
    auto or_meta = [&](const std::string& own, const char* key, const std::string& fallback) {
      if (!own.empty()) return own;
      std::string v = member_text(meta, key);
      return v.empty() ? fallback : v;
    };
    Json actions = Json::array();
    // Labels appear in this fixed order, whatever the order of the entries. Other actions stay in
    // the set but get no label.
    for (auto [action, label] : {std::pair{"view", "已浏览"}, {"like", "已点赞"}, {"fav", "已收藏"}, {"coin", "已投币"}}) {
      if (m.actions.contains(action)) actions.push_back(label);
    }
    const Json& published = member(meta, "published_at");
    cards.push_back(Json{
        {"bvid", bvid},
        {"title", or_meta(m.title, "title", bvid)},
        {"up", or_meta(m.up, "up", "未知 UP")},
        {"aid", m.aid},
        {"cover", or_meta(m.pic, "pic", "")},
        {"duration", m.duration ? _watch_history_duration_label(m.duration) : _watch_history_duration_label(member(meta, "duration"))},
        {"category", or_meta(m.category, "category", "")},
        {"watched_at", _watch_history_time(m.time)},
        {"score", std::round(m.score * 10) / 10},
        {"interest_reason", m.interest_reason},
        {"result", m.result},
        {"source", m.source},
        {"actions", actions},
        {"archived", archived.contains(bvid)},
        {"revisit_count", m.revisit_count},
        {"url", watch_video_url(bvid)},
        {"view_count", count_or_null(meta, "view_count")},
        {"like_count", count_or_null(meta, "like_count")},
        {"coin_count", count_or_null(meta, "coin_count")},
        {"favorite_count", count_or_null(meta, "favorite_count")},
        {"published_at", published.is_number() ? published : Json(0)},
    });
  }
  // The formatted times sort as text, newest first. The "--" of a card without a time is lower
  // than any digit, so such cards follow the dated ones.
  return sorted_by_text_descending(std::move(cards), "watched_at");
}

WatchHistoryQuery parse_watch_history_query(const std::string& offset, const std::string& limit, std::string q,
                                            std::string filter) {
  WatchHistoryQuery out;
  auto as_int = [](const std::string& text, long long fallback) -> std::optional<long long> {
    std::string_view s = utils::strip(text);
    if (s.empty()) return fallback;
    // from_chars does not accept a leading plus sign, so "+5" needs it removed.
    if (s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Rejects trailing characters such as in "5x" and numbers too large for long long.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto o = as_int(offset, 0);
  auto l = as_int(limit, 36);
  // One unreadable value leaves both at the defaults of WatchHistoryQuery. Readable ones are
  // brought into range: offset -5 becomes 0, limit 0 becomes 1 and limit 900 becomes 500.
  if (o && l) {
    out.offset = std::max(0LL, *o);
    out.limit = std::clamp(*l, 1LL, 500LL);
  }
  out.q = std::move(q);
  out.filter = filter.empty() ? "all" : std::move(filter);
  return out;
}

bool watch_card_passes(const Json& card, std::string_view filter) {
  const std::string result = member_text(card, "result");
  // A rejecting word outweighs an approving one: a result with both "通过" and "跳过" is listed under
  // "skipped" and not under "selected".
  const bool rejected = contains_any(result, {"跳过", "不匹配", "拦截"});
  if (filter == "selected") return result.find("通过") != std::string::npos && !rejected;
  if (filter == "archived") return member(card, "archived") == true;
  if (filter == "skipped") return contains_any(result, {"跳过", "不匹配"});
  if (filter == "matched") return !member_text(card, "interest_reason").empty() && !rejected;
  if (filter == "candidate") return contains_any(member_text(card, "source"), {"候选", "筛选"});
  if (filter == "interaction") {
    const Json& actions = member(card, "actions");
    // Relies on the label that _watch_history_cards gives to a plain view; the two texts must
    // change together.
    return actions.is_array() && std::any_of(actions.begin(), actions.end(), [](const Json& a) { return a != "已浏览"; });
  }
  // Reached by "all" and by any unknown filter name, both of which let every card pass.
  return true;
}

Json watch_history_page(const Json& cards, const WatchHistoryQuery& query) {
  const std::string needle = utils::casefold(utils::strip(query.q));
  Json matching = Json::array();
  for (const Json& card : cards) {
    if (!needle.empty()) {
      // The blanks between the fields keep a search word from matching across the end of one field
      // and the start of the next.
      std::string hay = utils::casefold(member_text(card, "title") + " " + member_text(card, "up") + " " +
                                        member_text(card, "bvid") + " " + member_text(card, "category"));
      if (hay.find(needle) == std::string::npos) continue;
    }
    if (watch_card_passes(card, query.filter)) matching.push_back(card);
  }
  // Counted over all cards without regard to the search text, so these numbers can exceed `total`,
  // which covers only the matches.
  Json counts = Json::object();
  for (const char* name : {"all", "selected", "archived", "skipped", "matched", "candidate", "interaction"}) {
    counts[name] = std::count_if(cards.begin(), cards.end(), [&](const Json& c) { return watch_card_passes(c, name); });
  }
  const auto total = static_cast<long long>(matching.size());
  Json items = Json::array();
  // With 40 matches, offset 36 and limit 36 the page holds 4 items. The test against `total` comes
  // first, so for a huge offset the sum is not computed and cannot overflow.
  for (long long i = query.offset; i < total && i < query.offset + query.limit; ++i) items.push_back(matching[i]);
  return Json{{"ok", true}, {"total", total}, {"offset", query.offset}, {"limit", query.limit}, {"items", items}, {"counts", counts}};
}

Json _fetch_watch_history_metadata(std::string_view bvid_text) {
  // Normalised here as well, since a caller may pass any text and the result goes into an address.
  std::string bvid = _safe_watch_bvid(bvid_text);
  if (bvid.empty()) return Json::object();
  try {
    return _run_coro(fetch_metadata(bvid));
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::vector<std::string> distinct_watch_bvids(const std::vector<std::string>& texts, std::size_t maximum) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    // `maximum` counts distinct valid ids, not the texts looked at, and 0 gives an empty list.
    if (out.size() >= maximum) break;
    std::string bvid = _safe_watch_bvid(text);
    if (!bvid.empty() && std::find(out.begin(), out.end(), bvid) == out.end()) out.push_back(bvid);
  }
  return out;
}

MetadataFetchCount _cache_watch_history_metadata(const fs::path& data_dir, const std::vector<std::string>& bvids,
                                                 std::size_t maximum) {
  Json cache = metadata_cache(data_dir);
  std::vector<std::string> missing;
  // The maximum applies before the cache is consulted, so cached ids use it up: with a maximum of
  // 3 and the first two of four ids cached, only the third is fetched.
  for (const auto& bvid : distinct_watch_bvids(bvids, maximum)) {
    if (!member(cache, bvid.c_str()).is_object()) missing.push_back(bvid);
  }
  return fetch_into_cache(data_dir, missing);
}

MetadataFetchCount enrich_watch_history_metadata(const fs::path& data_dir, const std::vector<std::string>& bvids) {
  // Does not look for cached entries first, so known videos are fetched again and their entries
  // replaced by fresh ones.
  return fetch_into_cache(data_dir, distinct_watch_bvids(bvids, kEnrichLimit));
}

}  // namespace mirawen::web_panel
