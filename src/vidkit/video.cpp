#include "vidkit/video.hpp"

#include "utils/net_failure.hpp"
#include "utils/resources.hpp"
#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/BytesReader.hpp"
#include "vidkit/utils/aid_bvid.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace mirawen::vidkit::video {
namespace {

constexpr const char* kTable = "video";
constexpr auto kWrite = CredentialCheck::sessdata_then_bili_jct;
constexpr auto kRead = CredentialCheck::sessdata;
constexpr const char* kSubtitleLanList = "https://s1.hdslb.com/bfs/subtitle/subtitle_lan.json";

bool is_bvid(std::string_view bvid) {
  if (bvid.size() != 12 || !bvid.starts_with("BV")) return false;
  for (char c : bvid.substr(2)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string join_ids(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

std::string two(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

std::string month_text(const DmDate& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-", d.year);
  return buf + two(d.month);
}

// Host and path segments (empty ones dropped) of an absolute URL.
std::pair<std::string, std::vector<std::string>> host_and_segments(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const auto start = scheme + 3;
  const auto end = url.find_first_of("?#", start);
  const std::string rest = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const auto slash = rest.find('/');
  std::vector<std::string> segments;
  if (slash != std::string::npos) {
    for (auto& s : utils::split(rest.substr(slash + 1), "/")) {
      if (!s.empty()) segments.push_back(std::move(s));
    }
  }
  return {rest.substr(0, slash), std::move(segments)};
}

// A raw-byte request whose every failure becomes NetworkException(-1).
awaitable<std::string> fetch_bytes(Api api) {
  std::string body;
  std::string error;
  try {
    body = co_await api.request_byte();
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) throw NetworkException(-1, error);
  co_return body;
}

Json read_subtitle_languages() {
  const auto bytes = utils::resource("vidkit/data/subtitle_lan.json");
  if (!bytes) throw std::runtime_error("subtitle_lan.json is not packaged");
  return Json::parse(*bytes);
}

}  // namespace

Video::Video(std::optional<std::string> bvid, std::optional<std::int64_t> aid, Credential credential_)
    : credential(std::move(credential_)) {
  if (bvid) {
    set_bvid(*bvid);
  } else if (aid) {
    set_aid(*aid);
  } else {
    throw ArgsException("请至少提供 bvid 和 aid 中的其中一个参数。");
  }
}

Video::Video(NoIds, Credential credential_) : credential(std::move(credential_)) {}

void Video::set_bvid(const std::string& bvid) {
  if (!is_bvid(bvid)) {
    throw ArgsException("bvid 提供错误，必须是以 BV 开头的纯字母和数字组成的 12 位字符串（大小写敏感）。");
  }
  bvid_ = bvid;
  aid_ = bvid2aid(bvid);
}

void Video::set_aid(std::int64_t aid) {
  if (aid <= 0) throw ArgsException("aid 不能小于或等于 0。");
  aid_ = aid;
  bvid_ = aid2bvid(aid);
}

awaitable<std::string> Video::get_bvid() const { co_return bvid_; }
awaitable<std::int64_t> Video::get_aid() const { co_return aid_; }

awaitable<std::pair<std::string, std::int64_t>> Video::ids() const {
  std::string bvid = co_await get_bvid();
  const std::int64_t aid = co_await get_aid();
  co_return std::pair{std::move(bvid), aid};
}

awaitable<Json> Video::get_info() {
  auto [bvid, aid] = co_await ids();
  Json data = co_await call_entry(kTable, "info.info", {{"bvid", bvid}, {"aid", aid}}, nullptr, credential);
  info_ = std::make_shared<const Json>(data);
  co_return data;
}

awaitable<Json> Video::info() {
  if (!info_) co_await get_info();
  co_return *info_;
}

awaitable<Json> Video::get_detail() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "info.detail",
                                {{"bvid", bvid}, {"aid", aid}, {"need_operation_card", 0}, {"need_elec", 0}},
                                nullptr, credential);
}

awaitable<std::int64_t> Video::get_up_mid() { co_return (co_await info()).at("owner").at("mid").get<std::int64_t>(); }

awaitable<bool> Video::is_episode() {
  const Json data = co_await info();
  const auto it = data.find("redirect_url");
  if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) co_return false;
  auto [host, segments] = host_and_segments(it->get<std::string>());
  co_return "https://" + host == MAIN_HOST && segments.size() >= 2 && segments[0] == "bangumi" &&
      segments[1] == "play";
}

awaitable<std::int64_t> Video::redirect_epid() {
  if (!co_await is_episode()) throw StatementException("视频不属于番剧");
  const std::string url = (co_await info()).at("redirect_url").get<std::string>();
  const auto segments = host_and_segments(url).second;
  std::int64_t epid = 0;
  const std::string digits = segments.size() >= 3 && segments[2].size() > 2 ? segments[2].substr(2) : "";
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), epid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || epid <= 0) {
    throw ArgsException("番剧跳转地址中没有剧集编号：" + url);
  }
  co_return epid;
}

awaitable<std::int64_t> Video::get_cid(int page_index) {
  if (page_index < 0) throw ArgsException("分 p 号必须大于或等于 0。");
  const Json data = co_await info();
  const Json& pages = data.at("pages");
  if (static_cast<std::size_t>(page_index) >= pages.size()) throw ArgsException("不存在该分 p。");
  co_return pages.at(page_index).at("cid").get<std::int64_t>();
}

awaitable<std::int64_t> Video::page_cid(std::optional<int> page_index, std::optional<std::int64_t> cid) {
  if (cid) co_return *cid;
  if (!page_index) throw ArgsException("page_index 和 cid 至少提供一个。");
  co_return co_await get_cid(*page_index);
}

awaitable<Json> Video::get_tags(std::optional<int> page_index, std::optional<std::int64_t> cid) {
  const auto c = co_await page_cid(page_index, cid);
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "info.tags", {{"bvid", bvid}, {"aid", aid}, {"cid", c}}, nullptr, credential);
}

awaitable<Json> Video::get_chargers() {
  auto [bvid, aid] = co_await ids();
  const auto mid = co_await get_up_mid();
  co_return co_await call_entry(kTable, "info.chargers", {{"aid", aid}, {"bvid", bvid}, {"mid", mid}}, nullptr,
                                credential);
}

awaitable<Json> Video::get_pages() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "info.pages", {{"aid", aid}, {"bvid", bvid}}, nullptr, credential);
}

awaitable<Json> Video::get_video_snapshot(std::optional<std::int64_t> cid, bool json_index, bool pvideo) {
  auto [bvid, aid] = co_await ids();
  Json params = {{"aid", aid}};
  if (!pvideo) {
    params["bvid"] = bvid;
    if (json_index) params["index"] = 1;
    if (cid && *cid != 0) params["cid"] = *cid;
  }
  co_return co_await call_entry(kTable, pvideo ? "info.video_snapshot_pvideo" : "info.video_snapshot",
                                std::move(params), nullptr, credential);
}

awaitable<Json> Video::get_related() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "info.related", {{"aid", aid}, {"bvid", bvid}}, nullptr, credential);
}

awaitable<Json> Video::get_relation() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "info.relation", {{"aid", aid}, {"bvid", bvid}}, nullptr, credential, kRead);
}

awaitable<Json> Video::has_liked() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "info.has_liked", {{"bvid", bvid}, {"aid", aid}}, nullptr, credential, kRead);
}

awaitable<Json> Video::get_pay_coins() {
  auto [bvid, aid] = co_await ids();
  co_return (co_await call_entry(kTable, "info.get_pay_coins", {{"bvid", bvid}, {"aid", aid}}, nullptr, credential,
                                 kRead))
      .at("multiply");
}

awaitable<Json> Video::has_favoured() {
  auto [bvid, aid] = co_await ids();
  co_return (co_await call_entry(kTable, "info.has_favoured", {{"bvid", bvid}, {"aid", aid}}, nullptr, credential,
                                 kRead))
      .at("favoured");
}

awaitable<Json> Video::is_forbid_note() {
  auto [bvid, aid] = co_await ids();
  co_return (co_await call_entry(kTable, "info.is_forbid", {{"aid", aid}}, nullptr, credential))
      .at("forbid_note_entrance");
}

awaitable<Json> Video::get_private_notes_list() {
  auto [bvid, aid] = co_await ids();
  co_return (co_await call_entry(kTable, "info.private_notes", {{"oid", aid}, {"oid_type", 0}}, nullptr, credential,
                                 kRead))
      .at("noteIds");
}

awaitable<Json> Video::get_public_notes_list(int pn, int ps) {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "info.public_notes", {{"oid", aid}, {"oid_type", 0}, {"pn", pn}, {"ps", ps}},
                                nullptr, credential);
}

awaitable<Json> Video::get_ai_conclusion(std::optional<std::int64_t> cid, std::optional<int> page_index,
                                         std::optional<std::int64_t> up_mid) {
  const auto c = co_await page_cid(page_index, cid);
  auto [bvid, aid] = co_await ids();
  const auto mid = up_mid ? *up_mid : co_await get_up_mid();
  co_return co_await call_entry(
      kTable, "info.ai_conclusion",
      {{"aid", aid}, {"bvid", bvid}, {"cid", c}, {"up_mid", mid}, {"web_location", "333.788"}}, nullptr, credential);
}

awaitable<Json> Video::get_online(std::optional<std::int64_t> cid, int page_index) {
  const auto c = cid ? *cid : co_await get_cid(page_index);
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "info.online", {{"aid", aid}, {"bvid", bvid}, {"cid", c}}, nullptr, credential);
}

awaitable<Json> Video::get_player_info(std::optional<std::int64_t> cid, std::optional<std::int64_t> epid) {
  if (!cid) throw ArgsException("需要 cid");
  auto [bvid, aid] = co_await ids();
  Json params = {{"aid", aid}, {"cid", *cid}, {"isGaiaAvoided", false}, {"web_location", 1315873}};
  if (epid) params["epid"] = *epid;
  co_return co_await call_entry(kTable, "info.get_player_info", std::move(params), nullptr, credential);
}

awaitable<Json> Video::get_subtitle(std::optional<std::int64_t> cid) {
  const Json data = co_await get_player_info(cid);
  co_return data.is_object() && data.contains("subtitle") ? data["subtitle"] : Json();
}

awaitable<Json> Video::get_pbp(std::optional<int> page_index, std::optional<std::int64_t> cid) {
  const auto c = co_await page_cid(page_index, cid);
  Api api = entry_api(kTable, "info.pbp", credential);
  api.update_params({{"cid", c}});
  co_return co_await api.request_raw();
}

awaitable<Json> Video::get_download_url(std::optional<int> page_index, std::optional<std::int64_t> cid, bool html5) {
  const auto c = co_await page_cid(page_index, cid);
  auto [bvid, aid] = co_await ids();
  Json params = {{"qn", "127"},
                 {"fnval", 4048},
                 {"fnver", 0},
                 {"fourk", 1},
                 {"gaia_source", "pre-load"},
                 {"isGaiaAvoided", "true"},
                 {"avid", aid},
                 {"bvid", bvid},
                 {"cid", c},
                 {"from_client", "BROWSER"},
                 {"web_location", 1315873}};
  if (html5) {
    params["platform"] = "html5";
    params["high_quality"] = "1";
  }
  Api api = entry_api(kTable, "info.playurl", credential);
  api.wbi = true;
  api.update_params(std::move(params));
  co_return co_await api.result();
}

awaitable<Json> Video::like(bool status) {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "operate.like", nullptr, {{"aid", aid}, {"like", status ? 1 : 2}}, credential,
                                kWrite);
}

awaitable<Json> Video::pay_coin(int num, bool like) {
  check_credential(credential, kWrite);
  if (num != 1 && num != 2) throw ArgsException("投币数量只能是 1 ~ 2 个。");
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "operate.coin", nullptr,
                                {{"aid", aid}, {"bvid", bvid}, {"multiply", num}, {"select_like", like ? 1 : 0}},
                                credential);
}

awaitable<Json> Video::share() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "operate.share", nullptr,
                                {{"bvid", bvid}, {"aid", aid}, {"csrf", credential.bili_jct.value_or("")}}, credential);
}

awaitable<Json> Video::triple() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "operate.yjsl", nullptr, {{"bvid", bvid}, {"aid", aid}}, credential);
}

awaitable<Json> Video::add_tag(std::string name) {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "operate.add_tag", nullptr,
                                {{"aid", aid}, {"bvid", bvid}, {"tag_name", std::move(name)}}, credential, kWrite);
}

awaitable<Json> Video::delete_tag(std::int64_t tag_id) {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "operate.del_tag", nullptr, {{"tag_id", tag_id}, {"aid", aid}, {"bvid", bvid}},
                                credential, kWrite);
}

awaitable<Json> Video::appeal(std::variant<VideoAppealReasonType, int> reason, std::string detail) {
  auto [bvid, aid] = co_await ids();
  Json data = {{"aid", aid}, {"desc", std::move(detail)}};
  if (const auto* r = std::get_if<VideoAppealReasonType>(&reason)) {
    data["tid"] = r->tid;
    if (r->extra) data[r->extra->first] = r->extra->second;
  } else {
    data["tid"] = std::get<int>(reason);
  }
  co_return co_await call_entry(kTable, "operate.appeal", nullptr, std::move(data), credential);
}

awaitable<Json> Video::set_favorite(std::vector<std::int64_t> add_media_ids, std::vector<std::int64_t> del_media_ids) {
  if (add_media_ids.empty() && del_media_ids.empty()) {
    throw ArgsException("对收藏夹无修改。请至少提供 add_media_ids 和 del_media_ids 中的其中一个。");
  }
  check_credential(credential, kWrite);
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "operate.favorite", nullptr,
                                {{"rid", aid},
                                 {"type", 2},
                                 {"add_media_ids", join_ids(add_media_ids)},
                                 {"del_media_ids", join_ids(del_media_ids)}},
                                credential);
}

awaitable<Json> Video::submit_subtitle(std::string lan, Json data, bool submit, bool sign,
                                       std::optional<int> page_index, std::optional<std::int64_t> cid) {
  const auto c = co_await page_cid(page_index, cid);
  check_credential(credential, kWrite);
  bool known = false;
  for (const auto& entry : read_subtitle_languages()) {
    known = known || (entry.is_object() && entry.value("lan", "") == lan);
  }
  if (!known) throw ArgsException(std::string("lan 参数错误，请参见 ") + kSubtitleLanList);
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "operate.submit_subtitle", nullptr,
                                {{"type", 1},
                                 {"oid", c},
                                 {"lan", std::move(lan)},
                                 {"data", data.dump(-1, ' ', true)},
                                 {"submit", submit},
                                 {"sign", sign},
                                 {"bvid", bvid}},
                                credential);
}

awaitable<Json> Video::add_to_toview() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry("toview", "operate.add", nullptr, {{"aid", aid}}, credential, kWrite);
}

awaitable<Json> Video::delete_from_toview() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry("toview", "operate.del", nullptr, {{"viewed", "false"}, {"aid", aid}}, credential,
                                kWrite);
}

awaitable<Json> Video::report_watch_history(int progress, std::optional<int> page_index,
                                            std::optional<std::int64_t> cid) {
  const auto c = co_await page_cid(page_index, cid);
  auto [bvid, aid] = co_await ids();
  Api api = entry_api(kTable, "operate.report_history", credential);
  api.update_data({{"aid", aid}, {"cid", c}, {"progress", progress}, {"csrf", credential.bili_jct.value_or("")}});
  co_return co_await api.request_raw();
}

awaitable<Json> Video::report_start_watching(std::optional<int> page_index) {
  const Json self = co_await user::get_self_info(credential);
  if (!page_index) throw ArgsException("必须提供 page_index");
  const auto c = co_await get_cid(*page_index);
  auto [bvid, aid] = co_await ids();
  Api api = entry_api(kTable, "operate.report_start_watching", credential);
  api.update_data({{"aid", aid},
                   {"cid", c},
                   {"mid", self.at("mid")},
                   {"part", *page_index},
                   {"csrf", credential.bili_jct.value_or("")}});
  co_return co_await api.request_raw();
}

// ---- bullet comments ----

awaitable<Json> Video::get_danmaku_view(std::optional<int> page_index, std::optional<std::int64_t> cid) {
  const auto c = co_await page_cid(page_index, cid);
  auto [bvid, aid] = co_await ids();
  Api api = entry_api(kTable, "danmaku.view", credential);
  api.update_params({{"type", 1}, {"oid", c}, {"pid", aid}});
  co_return read_danmaku_view(co_await fetch_bytes(std::move(api)));
}

awaitable<std::vector<Danmaku>> Video::get_danmakus(std::optional<int> page_index, std::optional<DmDate> date,
                                                    std::optional<std::int64_t> cid, std::optional<int> from_seg,
                                                    std::optional<int> to_seg) {
  if (date) credential.raise_for_no_sessdata();
  const auto c = co_await page_cid(page_index ? page_index : 0, cid);
  auto [bvid, aid] = co_await ids();
  const Json base = {{"oid", c}, {"type", 1}, {"pid", aid}};

  std::vector<std::pair<std::string, Json>> requests;
  if (date) {
    Json params = base;
    params["date"] = month_text(*date) + "-" + two(date->day);
    requests.emplace_back("danmaku.get_history_danmaku", std::move(params));
  } else {
    int last = 0;
    if (to_seg) {
      last = *to_seg;
    } else {
      // A cid that is not among the pages falls back to the video's whole duration.
      const Json data = co_await info();
      double duration = data.value("duration", 0.0);
      for (const auto& page : data.value("pages", Json::array())) {
        if (page.value("cid", std::int64_t{0}) == c) duration = page.value("duration", 0.0);
      }
      last = static_cast<int>(std::floor(duration / 360)) + 1;
    }
    for (int seg = from_seg.value_or(0); seg <= last; ++seg) {
      Json params = base;
      params["segment_index"] = seg + 1;
      requests.emplace_back("danmaku.get_danmaku", std::move(params));
    }
  }

  std::vector<Danmaku> out;
  for (auto& [entry, params] : requests) {
    Api api = entry_api(kTable, entry, credential);
    api.update_params(std::move(params));
    const std::string body = co_await fetch_bytes(std::move(api));
    if (is_danmaku_closed(body)) throw DanmakuClosedException();
    for (auto& dm : read_danmaku_segment(body)) out.push_back(std::move(dm));
  }
  co_return out;
}

awaitable<std::vector<SpecialDanmaku>> Video::get_special_dms(std::optional<int> page_index,
                                                              std::optional<std::int64_t> cid) {
  const auto c = co_await page_cid(page_index, cid);
  const Json view = co_await get_danmaku_view(std::nullopt, c);
  std::vector<SpecialDanmaku> out;
  for (const auto& url : view.value("special_dms", Json::array())) {
    const std::string body = co_await Api(url.get<std::string>(), "GET", credential).request_byte();
    for (auto& dm : read_special_danmaku_file(body)) out.push_back(std::move(dm));
  }
  co_return out;
}

awaitable<Json> Video::get_history_danmaku_index(std::optional<DmDate> date, std::optional<int> page_index,
                                                 std::optional<std::int64_t> cid) {
  if (!date) throw ArgsException("请提供 date 参数");
  credential.raise_for_no_sessdata();
  const auto c = co_await page_cid(page_index, cid);
  co_return co_await call_entry(kTable, "danmaku.get_history_danmaku_index",
                                {{"oid", c}, {"month", month_text(*date)}, {"type", 1}}, nullptr, credential);
}

awaitable<Json> Video::has_liked_danmakus(std::vector<std::int64_t> ids_, std::optional<int> page_index,
                                          std::optional<std::int64_t> cid) {
  if (ids_.empty()) throw ArgsException("请提供 ids 参数并至少有一个元素");
  credential.raise_for_no_sessdata();
  const auto c = co_await page_cid(page_index, cid);
  co_return co_await call_entry(kTable, "danmaku.has_liked_danmaku", {{"oid", c}, {"ids", join_ids(ids_)}}, nullptr,
                                credential);
}

awaitable<Json> Video::send_danmaku(TextWriteKey, std::optional<Danmaku> danmaku, std::optional<int> page_index,
                                    std::optional<std::int64_t> cid) {
  if (!danmaku) throw ArgsException("请提供 danmaku 参数");
  check_credential(credential, kWrite);
  const auto c = co_await page_cid(page_index, cid);
  std::uint64_t color = 0;
  const std::string& hex = danmaku->color;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), color, 16);
  if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) {
    throw ArgsException("弹幕颜色不是十六进制：" + hex);
  }
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "danmaku.send_danmaku", nullptr,
                                {{"type", 1},
                                 {"oid", c},
                                 {"msg", danmaku->text},
                                 {"aid", aid},
                                 {"bvid", bvid},
                                 {"progress", static_cast<std::int64_t>(danmaku->dm_time * 1000)},
                                 {"color", color},
                                 {"fontsize", danmaku->font_size},
                                 {"pool", danmaku->is_sub ? 1 : 0},
                                 {"mode", danmaku->mode},
                                 {"plat", 1}},
                                credential);
}

awaitable<std::string> Video::get_danmaku_xml(std::optional<int> page_index, std::optional<std::int64_t> cid) {
  const auto c = co_await page_cid(page_index, cid);
  const std::string body =
      co_await Api(std::string(COMMENT_HOST) + "/" + std::to_string(c) + ".xml", "GET").request_byte();
  co_return drop_invalid_utf8(body);
}

awaitable<Json> Video::like_danmaku(std::optional<std::string> dmid, bool status, std::optional<int> page_index,
                                    std::optional<std::int64_t> cid) {
  if (!dmid) throw ArgsException("请提供 dmid 参数");
  check_credential(credential, kWrite);
  const auto c = co_await page_cid(page_index, cid);
  co_return co_await call_entry(kTable, "danmaku.like_danmaku", nullptr,
                                {{"dmid", *dmid}, {"oid", c}, {"op", status ? 1 : 2}, {"platform", "web_player"}},
                                credential);
}

awaitable<Json> Video::operate_danmaku(std::vector<std::int64_t> dmids, std::optional<DanmakuOperatorType> type_,
                                       std::optional<int> page_index, std::optional<std::int64_t> cid) {
  if (dmids.empty()) throw ArgsException("请提供 dmid 参数");
  if (!type_) throw ArgsException("请提供 type_ 参数");
  check_credential(credential, kWrite);
  const auto c = co_await page_cid(page_index, cid);
  co_return co_await call_entry(
      kTable, "danmaku.edit_danmaku", nullptr,
      {{"type", 1}, {"dmids", join_ids(dmids)}, {"oid", c}, {"state", static_cast<int>(*type_)}}, credential);
}

awaitable<Json> Video::recall_danmaku(std::int64_t dmid, std::optional<int> page_index,
                                      std::optional<std::int64_t> cid) {
  const auto c = co_await page_cid(page_index, cid);
  check_credential(credential, kWrite);
  co_return co_await call_entry(kTable, "danmaku.recall", nullptr, {{"dmid", dmid}, {"cid", c}}, credential);
}

awaitable<Json> Video::get_danmaku_snapshot() {
  auto [bvid, aid] = co_await ids();
  co_return co_await call_entry(kTable, "danmaku.snapshot", {{"aid", aid}}, nullptr, credential);
}

awaitable<Json> get_cid_info(std::int64_t cid) {
  co_return co_await call_entry(kTable, "info.cid_info", {{"cid", cid}}, nullptr);
}

}  // namespace mirawen::vidkit::video
