/*
 * Turns a video id or link into a summary written by a model. understand() drives the work: it
 * reads the video's information, then its subtitles, settles on a mode, and either summarizes from
 * text alone or downloads the file, cuts frames or grids from it and sends them to the model as
 * images. The steps share one VideoAsset, and the information must be read first because the
 * subtitle request needs its aid and cid. When the download or the frame extraction fails, the
 * text summary takes over. The two free download functions hold no state and get cookies and
 * signing through their context.
 */
#include "corvane_bot/video_modes.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/truthy.hpp"

#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/helpers.hpp"
#include "utils/process.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/subtitles.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/site_get.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>

namespace mirawen::corvane_bot {
namespace {

using utils::member;
using utils::text_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kApiHost = vidkit::API_HOST;
constexpr std::string_view kWebHost = vidkit::MAIN_HOST;

// A Linux file name holds at most 255 bytes; the longest name made from the download's stem is
// the stream file "<stem>_video.m4s" while the engine writes it as "<name>.part".
constexpr std::size_t kMaxStemBytes = 255 - std::string_view("_video.m4s.part").size();

// ---- small conversions ------------------------------------------------------------------------

std::int64_t int_of(const Json& v) {
  // Anything unreadable ends as 0, so a caller that must tell a missing field from a real 0 has to
  // test the field itself, as fetch_metadata does for the reply code.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
  // stoll reads a leading number, so "12ab" gives 12. Text without one, or a number beyond 64
  // bits, throws and falls through to 0.
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// Stricter than int_of: a string counts only when all of it, once trimmed, is one finite number. "
// 7.5 " gives 7.5, while "7/10" and "nan" give nullopt.
std::optional<double> real_of(const Json& v) {
  if (v.is_number() && !v.is_boolean()) return v.get<double>();
  if (v.is_string()) {
    auto s = std::string(utils::strip(v.get<std::string>()));
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // Empty text needs its own test: strtod leaves `end` at the start, which is then also the end,
    // and its 0 would pass as a number.
    if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// ---- requests ---------------------------------------------------------------------------------

// The site checks the signature of these requests against the mixed key, not the bare key pair.
constexpr vidkit::WbiSigning kSigning = vidkit::WbiSigning::mixin;

std::string video_page(std::string_view bvid) { return std::string(kWebHost) + "/video/" + std::string(bvid); }

// The replace handler substitutes a replacement character for invalid UTF-8, where the default one
// would throw and cost the whole prompt.
std::string dump_text(const Json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Control characters and the listed punctuation become "_", so "a/b:c" gives "a_b_c". The cut
// counts characters, not bytes, so download_video still has to apply the byte limit. A title with
// nothing left falls back to the id.
std::string safe_title(std::string_view title, std::string_view bvid) {
  std::string out;
  for (char32_t c : utils::to_u32(title)) {
    bool bad = c < 0x20 || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
    out += bad ? std::string("_") : utils::to_utf8(c);
  }
  out = utils::cp_cut(utils::strip(out), 80);
  return out.empty() ? std::string(bvid) : out;
}

// Finding an id in free text and accepting one as a folder name go through this one pattern, so
// the two cannot drift apart.
const utils::Regex& bvid_pattern() {
  static const utils::Regex re("BV[0-9A-Za-z]{10}");
  return re;
}

// The folder of one video: the BV id must be exactly an id, so the name cannot leave the root.
fs::path video_folder(const fs::path& root, std::string_view bvid) {
  if (!bvid_pattern().full_match(bvid)) throw std::runtime_error("无效的 BV 号：" + utils::cp_cut(bvid, 40));
  fs::path dir = root / std::string(bvid);
  // The pattern admits no separator or dot; this second test looks at the joined path itself,
  // before the caller creates anything there.
  if (!utils::is_safe_path(dir, root)) throw std::runtime_error("无效的 BV 号：" + std::string(bvid));
  return dir;
}

// Keeps the end because a program's last error output usually tells why it stopped. Of 250
// characters with a count of 200, the first 50 go; counting characters avoids splitting a
// multi-byte one.
std::string tail_chars(std::string_view text, std::size_t count) {
  std::size_t len = utils::cp_len(text);
  return len <= count ? std::string(text) : utils::cp_substr(text, len - count);
}

// ---- subtitles --------------------------------------------------------------------------------

std::string track_address(const Json& track) {
  // A bare "/" is treated like an empty address, and the second field is used instead.
  std::string url = text_of(member(track, "subtitle_url"));
  if (url.empty() || url == "/") url = text_of(member(track, "subtitle_url_v2"));
  return url;
}

// Tries three choices in turn: the track with the lowest priority number, the first track whose
// language contains "zh", and the first track of the list. An empty result means that no usable
// address came out, and fetch_subtitles turns it into a placeholder.
std::string choose_subtitle_address(const Json& tracks) {
  const Json* best = nullptr;
  int best_rank = 0;
  for (const auto& t : tracks) {
    int rank = utils::subtitle_priority(t);
    // The strict comparison keeps the first of equal tracks: ranks 2, 1, 1 pick the second one.
    if (!best || rank < best_rank) best = &t, best_rank = rank;
  }
  std::string url = best ? track_address(*best) : "";
  if (!url.empty()) return url;
  // Reached when there is no best track or it has no address. The first "zh" track settles the
  // answer even if its own address is empty.
  for (const auto& t : tracks) {
    if (text_of(member(t, "lan")).find("zh") != std::string::npos) {
      std::string u = text_of(member(t, "subtitle_url"));
      return u.empty() ? text_of(member(t, "subtitle_url_v2")) : u;
    }
  }
  if (tracks.empty()) return "";
  std::string u = text_of(member(tracks[0], "subtitle_url"));
  return u.empty() ? text_of(member(tracks[0], "subtitle_url_v2")) : u;
}

// Line contents are joined with spaces and runs of whitespace collapse to one, so the title check
// and the prompts see one continuous text. A document without a body array gives "".
std::string subtitle_body_text(const Json& doc) {
  std::string joined;
  const Json& body = member(doc, "body");
  if (body.is_array()) {
    for (const auto& line : body) joined += (joined.empty() ? "" : " ") + text_of(member(line, "content"));
  }
  return utils::join(utils::split_ws(joined), " ");
}

// ---- prompts ----------------------------------------------------------------------------------

std::string info_lines(const VideoAsset& a, std::size_t desc_chars) {
  // The text ends with a newline because callers append the next field straight after it.
  return "标题：" + a.title + "\nUP：" + a.up_name + "\n时长：" + std::to_string(a.duration) + "s\n简介：" +
         utils::cp_cut(a.description, desc_chars) + "\n";
}

// When subtitles are left out, a marker says so, which keeps the model from reading the gap as a
// video without speech. Otherwise up to 6000 characters go in, a bracketed placeholder included.
std::string subtitle_line(const VideoAsset& a, bool with_subtitles) {
  return "字幕：" + (with_subtitles ? utils::cp_cut(a.subtitles, 6000) : std::string("[本模式不使用字幕]")) + "\n";
}

Json text_part(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }
// The callers here pass images encoded from local data, so the pictures travel inside the message
// itself.
Json image_part(std::string url) { return Json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}}; }

// `user_content` may be a plain string or an array of the parts above, which lets text-only and
// image requests share this builder.
Json chat_messages(std::string system, Json user_content) {
  return Json::array({Json{{"role", "system"}, {"content", std::move(system)}},
                      Json{{"role", "user"}, {"content", std::move(user_content)}}});
}

// ---- downloads --------------------------------------------------------------------------------

// No limit on the whole transfer, which may rightly take long: a stall of 180 s ends it instead.
vidkit::HttpRequest media_request(std::string url, std::string_view bvid, const SiteCookies& cookies) {
  vidkit::HttpRequest r = vidkit::site_request(std::move(url), video_page(bvid), 0, cookies);
  r.headers.emplace_back("Origin", std::string(kWebHost));
  r.connect_timeout = 180;
  // These two work as a pair: less than 1 byte per second over 180 seconds counts as the stall.
  r.low_speed_limit = 1;
  r.low_speed_time = 180;
  return r;
}

// Streams a body into `file` piece by piece as it arrives; the engine leaves no file behind a
// transfer that fails part-way or a status other than 2xx.
awaitable<void> fetch_to_file(vidkit::HttpRequest request, fs::path file) {
  // Copied first because the request is moved into the download call, while the error text below
  // still needs the address.
  std::string url = request.url;
  auto reply = co_await vidkit::http_download(std::move(request), file);
  if (reply.status < 200 || reply.status >= 300) {
    // The query part is dropped from the message, as this text can reach the user through the skip
    // reason in understand(). An address without "?" is shown whole.
    throw std::runtime_error("HTTP " + std::to_string(reply.status) + " " + url.substr(0, url.find('?')));
  }
}

// `fnval` selects the form of the answer: the callers pass 4048 to read separate streams from
// "dash" and 0 to read a single file from "durl". Signing comes last because the signature covers
// the parameters, so one added afterwards would not match it. Without a signer the request goes
// out unsigned.
awaitable<Json> playurl(const MediaRequestContext& media, int qn, int fnval) {
  Json params = Json{{"bvid", media.bvid}, {"cid", media.cid}, {"qn", qn}, {"fnval", fnval}, {"fnver", 0}, {"fourk", 1}};
  if (media.sign) params = co_await media.sign(std::move(params));
  co_return co_await vidkit::site_get_json(vidkit::site_query_url(std::string(kApiHost) + "/x/player/wbi/playurl", params),
                                           video_page(media.bvid), 180, media.cookies);
}

const std::string& first_stream_url(const Json& entries) {
  // The static string gives the returned reference something to refer to that outlives the call.
  // Otherwise the reference points into `entries`, so callers copy it while that JSON is alive.
  static const std::string none;
  if (!entries.is_array() || entries.empty()) return none;
  const Json& url = member(entries[0], "base_url");
  return url.is_string() ? url.get_ref<const std::string&>() : none;
}

// Removes the listed files when the scope ends, however it ends.
struct RemoveOnExit {
  std::vector<fs::path> files;
  // Uses the error-code form because a destructor must not throw. A file that was never written is
  // not an error.
  ~RemoveOnExit() {
    std::error_code ec;
    for (const auto& f : files) fs::remove(f, ec);
  }
};

}  // namespace

// ---- free functions -----------------------------------------------------------------------------

int video_quality_qn(std::string_view quality) {
  // Names are compared exactly, case included: "720p" gives 64, but "720P" falls through to 127.
  for (const auto& [name, qn] : VIDEO_QUALITY_MAP) {
    if (name == quality) return qn;
  }
  return 127;
}

std::string extract_bvid(std::string_view text) {
  // The match may sit anywhere, so a whole link works as well as a bare id. Blank input gives "",
  // which understand() rejects; other text without an id is sent to the site as it stands.
  if (auto m = bvid_pattern().search(text)) return std::string(m->str());
  return std::string(utils::strip(text));
}

// Trims and lower-cases first, so " Hybrid " and "混合" both give "hybrid". A misspelt mode ends as
// "smart", which leaves the download to the gate.
std::string normalize_mode(std::string_view mode) {
  std::string m = utils::to_lower(utils::strip(mode));
  if (m == "字幕" || m == "字幕模式") return "subtitle";
  if (m == "抽帧" || m == "图片") return "frames";
  if (m == "混合") return "hybrid";
  if (m == "智能") return "smart";
  if (m == "subtitle" || m == "smart" || m == "frames" || m == "hybrid") return m;
  return "smart";
}

// Splits the title into words and looks for one of them near the start of the subtitles. "《三体》解读
// 2024" gives "三体" and "解读"; the number is dropped, and finding either word is enough. Text
// without spaces or punctuation stays one long fragment that must occur as a whole. Doubtful cases
// lean towards a match, because a mismatch makes fetch_subtitles discard the text.
bool subtitles_match_title(std::string_view title, std::string_view subtitles) {
  static const utils::Regex non_word(R"([^\x{4e00}-\x{9fff}\w])");
  // The digits of the word class above, of any script: "２０２４" is a number, not a fragment.
  static const utils::Regex digits(R"(\d+)");
  std::vector<std::string> fragments;
  std::set<std::string> seen;
  for (auto& piece : utils::split_ws(non_word.replace(utils::to_lower(title), " "))) {
    bool all_digits = digits.full_match(piece).has_value();
    // Single characters and bare numbers would turn up in almost any text and prove nothing.
    // Dropping repeats also matters for the size test below: "go go" counts as one fragment.
    if (utils::cp_len(piece) >= 2 && !all_digits && seen.insert(piece).second) fragments.push_back(piece);
  }
  // A title such as "2024!" leaves nothing to look for, so the subtitles are accepted.
  if (fragments.empty()) return true;
  std::string lower = utils::to_lower(subtitles);
  auto found_within = [&](std::size_t chars) {
    std::string head = utils::cp_cut(lower, chars);
    return std::any_of(fragments.begin(), fragments.end(),
                       [&](const std::string& f) { return head.find(f) != std::string::npos; });
  };
  // The shorter cut is a quick first try; whatever it finds, the 2000-character cut would find
  // too.
  if (found_within(600) || found_within(2000)) return true;
  // With a single fragment neither the teaching rule nor the wider 5000-character search applies.
  if (fragments.size() == 1) return false;
  static constexpr std::string_view kTeachingWords[] = {
      "math", "course", "lesson", "english", "tutorial", "奥数", "学习", "教学", "教程", "数学",
      "考研", "考试", "英语", "讲解", "语文", "课程", "题目", "高考", "小学数学", "思维训练"};
  // The space in "hi " keeps words such as "high" from counting as a greeting.
  static constexpr std::string_view kOpenings[] = {"hello",      "上课",      "这节",     "大家好",     "本视频", "各位同学",
                                                   "同学们好",   "欢迎来到",  "今天我们来", "今天给大家", "hi "};
  std::string lower_title = utils::to_lower(title);
  std::string opening = utils::cp_cut(lower, 200);
  bool teaching = std::any_of(std::begin(kTeachingWords), std::end(kTeachingWords),
                              [&](std::string_view w) { return lower_title.find(w) != std::string::npos; });
  bool greets = std::any_of(std::begin(kOpenings), std::end(kOpenings),
                            [&](std::string_view w) { return opening.find(w) != std::string::npos; });
  // A lesson may greet its audience long before it names its topic. The title "高考数学 真题" with
  // subtitles opening on "同学们好" passes here, though neither title word has been found.
  if (teaching && greets) return true;
  return found_within(5000);
}

bool is_plain_bvid(std::string_view bvid) { return bvid_pattern().full_match(bvid).has_value(); }

// A negative duration counts as 0: 0 gives 600 s, 1800 gives 2400 s.
std::chrono::seconds merge_time_limit(int duration) { return std::chrono::seconds(600 + std::max(0, duration)); }

awaitable<std::optional<fs::path>> download_merged_streams(const MediaRequestContext& media, int qn,
                                                          const fs::path& target, const fs::path& ffmpeg,
                                                          std::chrono::seconds merge_limit) {
  Json reply = co_await playurl(media, qn, 4048);
  const Json& dash = member(member(reply, "data"), "dash");
  std::string video_url = first_stream_url(member(dash, "video"));
  std::string audio_url = first_stream_url(member(dash, "audio"));
  // Nullopt rather than an exception: the answer just has no usable pair of streams, and
  // download_video goes on to the single stream. This comes before any file is written.
  if (int_of(member(reply, "code")) != 0 || video_url.empty() || audio_url.empty()) co_return std::nullopt;

  std::string stem = target.stem().string();
  fs::path video_file = target.parent_path() / (stem + "_video.m4s");
  fs::path audio_file = target.parent_path() / (stem + "_audio.m4s");
  // Set up before the first transfer, so the stream files also go when a transfer throws or the
  // coroutine is destroyed half-way.
  RemoveOnExit temporary{{video_file, audio_file}};
  co_await fetch_to_file(media_request(video_url, media.bvid, media.cookies), video_file);
  co_await fetch_to_file(media_request(audio_url, media.bvid, media.cookies), audio_file);

  // Captures by reference, which holds because each run is awaited inside this function while its
  // locals are alive.
  auto merge = [&](std::vector<std::string> codec) -> awaitable<utils::ProcessResult> {
    // "-y" lets the second run overwrite a target left by the first; ffmpeg would otherwise ask or
    // refuse.
    std::vector<std::string> args = {ffmpeg.string(), "-y", "-hide_banner", "-loglevel", "error",
                                     "-i", video_file.string(), "-i", audio_file.string()};
    args.insert(args.end(), codec.begin(), codec.end());
    // ffmpeg applies options to the next file named, so the codec and "+faststart" must stand
    // between the inputs and the target. "+faststart" moves the index to the front, so that
    // playback can begin before the whole file is read.
    args.insert(args.end(), {"-movflags", "+faststart", target.string()});
    co_return co_await utils::async_run_process(
        std::move(args), {.timeout = merge_limit, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
  };
  // The video is copied in both runs; only the audio is re-encoded in the first. Each run has the
  // full limit, so with 2400 s both together may take up to 4800 s.
  if ((co_await merge({"-c:v", "copy", "-c:a", "aac", "-b:a", "192k"})).ok()) co_return target;
  utils::ProcessResult copied = co_await merge({"-c", "copy"});
  if (copied.ok()) co_return target;
  // A failed run may leave a partial file under the final name, where it would look like a
  // finished video.
  VideoUnderstanding::delete_downloaded_video(target);
  // The order of the cases matters: a timeout is named as such, and a program that did not start
  // has no error output to quote, so its start error is used.
  std::string why = copied.timed_out ? "超时 (" + std::to_string(merge_limit.count()) + "s)"
                    : !copied.started ? copied.error
                                      : tail_chars(utils::strip(copied.err), 200);
  throw std::runtime_error("ffmpeg 合并失败: " + why);
}

awaitable<utils::Outcome> download_single_stream(const MediaRequestContext& media, int qn, const fs::path& target) {
  Json reply = co_await playurl(media, qn, 0);
  const Json& durl = member(member(reply, "data"), "durl");
  // Reported as a failed outcome, not thrown, so that download_video can answer with its own hint
  // about the login cookie.
  if (!durl.is_array() || durl.empty()) co_return utils::Outcome::failed("站点未给出下载地址");
  co_await fetch_to_file(media_request(text_of(member(durl[0], "url")), media.bvid, media.cookies), target);
  co_return utils::Outcome::done();
}

// ---- VideoUnderstanding -------------------------------------------------------------------------

VideoUnderstanding::VideoUnderstanding(BotSettings settings, ModelClient llm)
    : settings_(std::move(settings)), llm_(std::move(llm)) {
  download_root_ = core::configured_folder(Json{{"video", {{"download_dir", settings_.video_download_dir}}}},
                                           core::FolderSetting::kVideoDownload)
                       .value_or(core::DATA_DIR() / "video_cache");
  // A folder that cannot be created does not stop construction; download_video creates its
  // subfolder, parents included, with the throwing form and reports the failure there.
  std::error_code ec;
  fs::create_directories(download_root_, ec);
}

// Builds the asset that the other steps work on. Subtitles, comments and frames stay empty here.
awaitable<VideoAsset> VideoUnderstanding::fetch_metadata(std::string bvid, SiteCookies cookies) {
  Json reply = co_await vidkit::site_wbi_get_json(std::string(kApiHost) + "/x/web-interface/view", Json{{"bvid", bvid}},
                                                 video_page(bvid), 20, cookies, kSigning);
  // The type test is needed because int_of turns a missing or unreadable code into 0, which would
  // pass as success.
  if (int_of(member(reply, "code")) != 0 || !member(reply, "code").is_number()) {
    throw std::runtime_error("B 站视频信息获取失败：" + text_of(member(reply, "message")));
  }
  const Json& d = member(reply, "data");
  VideoAsset a;
  a.bvid = text_of(member(d, "bvid"));
  if (a.bvid.empty()) a.bvid = bvid;
  a.aid = int_of(member(d, "aid"));
  a.cid = int_of(member(d, "cid"));
  a.title = text_of(member(d, "title"));
  a.up_name = text_of(member(member(d, "owner"), "name"));
  a.description = text_of(member(d, "desc"));
  // Clamped before the narrowing to int. A missing or negative length becomes 0, which stands for
  // unknown.
  a.duration = static_cast<int>(std::clamp<std::int64_t>(int_of(member(d, "duration")), 0, INT32_MAX));
  a.cover_url = text_of(member(d, "pic"));
  a.url = video_page(a.bvid);
  co_return a;
}

// When it returns, `asset.subtitles` holds either the text or a bracketed placeholder, so the
// prompts have something to show. An exception from a request is caught neither here nor in
// understand(), and ends the run.
awaitable<void> VideoUnderstanding::fetch_subtitles(VideoAsset& asset, SiteCookies cookies) {
  std::string referer = video_page(asset.bvid);
  Json params = co_await vidkit::site_wbi_params(Json{{"cid", asset.cid}, {"aid", asset.aid}}, cookies, kSigning);
  Json tracks = Json::array();
  // The second path is asked only when the first lists no tracks; both take the same parameters,
  // so one signing serves them.
  for (std::string_view path : {"/x/player/wbi/v2", "/x/player/v2"}) {
    std::string url = vidkit::site_query_url(std::string(kApiHost) + std::string(path), params);
    Json reply = co_await vidkit::site_get_json(std::move(url), referer, 20, cookies);
    const Json& found = member(member(member(reply, "data"), "subtitle"), "subtitles");
    if (found.is_array() && !found.empty()) {
      // Copied because `found` refers into `reply`, which is gone after this pass of the loop.
      tracks = found;
      break;
    }
  }
  if (tracks.empty()) {
    asset.subtitles = "[该视频没有可用 CC 字幕]";
    co_return;
  }
  std::string url = choose_subtitle_address(tracks);
  if (url.empty()) {
    asset.subtitles = "[字幕地址为空]";
    co_return;
  }
  // "//host/x" also begins with "/", so this form must be tested first, or it would be appended to
  // the API host as a path.
  if (url.starts_with("//")) {
    url = "https:" + url;
  } else if (url.starts_with("/")) {
    url = std::string(kApiHost) + url;
  }
  Json doc = co_await vidkit::site_get_json(url, referer, 20, cookies);
  std::string text = subtitle_body_text(doc);
  // Text that itself begins with "[" and text for an untitled video skip the title check. On a
  // mismatch the model gets a notice with the first 60 characters instead of the full text, so it
  // can see the doubt without relying on the wrong transcript.
  if (text.empty()) {
    asset.subtitles = "[字幕为空]";
  } else if (!text.starts_with("[") && !asset.title.empty() && !subtitles_match_title(asset.title, text)) {
    asset.subtitles = "[字幕疑似与视频不匹配(标题:" + utils::cp_cut(asset.title, 30) + "...), 字幕开头: " +
                      utils::cp_cut(text, 60) + "...]";
  } else {
    asset.subtitles = std::move(text);
  }
}

// The model judges from text alone, but its verdict is only one input: the conditions below make
// the final decision and overwrite "download" in its answer.
awaitable<Json> VideoUnderstanding::smart_gate(VideoAsset asset) {
  double threshold = settings_.video_download_interest_threshold;
  char threshold_text[32];
  // "%g" drops needless zeros: 7.0 is printed as 7 and 6.5 as 6.5.
  std::snprintf(threshold_text, sizeof threshold_text, "%g", threshold);
  std::string prompt =
      "请判断这个 B 站视频是否值得下载视频、抽取画面来观看。只返回 JSON：score 0-10，download true/false，"
      "reason 简短理由，visual_need 0-10。\n下载阈值：" +
      std::string(threshold_text) + "\n" + info_lines(asset, 1000) + "字幕：" + utils::cp_cut(asset.subtitles, 5000);
  std::string reply = co_await llm_.chat(Json::array({Json{{"role", "user"}, {"content", prompt}}}), "fast",
                                         "video-smart-gate");
  Json gate;
  try {
    gate = Json::parse(reply);
  } catch (const std::exception&) {
  }
  // Only a plain JSON object counts; anything else (a code fence included) means no download.
  if (!gate.is_object()) {
    // The start of the unusable reply becomes the reason, which understand() passes on as the
    // explanation for skipping the download.
    gate = Json{{"score", 0}, {"download", false}, {"reason", utils::cp_cut(reply, 120)}, {"visual_need", 0}};
  }
  // No score ("高", 11, NaN) counts as 0, so it never opens the download.
  double score = utils::score_of(member(gate, "score")).value_or(0);
  double visual_need = real_of(member(gate, "visual_need")).value_or(0);
  // The cleaned numbers are written back, so the gate kept in the result and quoted in the summary
  // prompt shows the values that decided.
  gate["score"] = score;
  gate["visual_need"] = visual_need;
  // All three conditions must hold. With a threshold of 7, score 8 and visual need 4 give no
  // download; score 8 and visual need 5 do, if the model also said yes.
  gate["download"] = utils::truthy(member(gate, "download")) && score >= threshold && visual_need >= 5;
  // understand() tests the length before it calls the gate, so this serves callers that use the
  // gate directly.
  if (asset.duration > settings_.video_max_duration_seconds) {
    gate["download"] = false;
    gate["reason"] = "超过最高时长限制";
  }
  co_return gate;
}

// Serves subtitle mode and the fallbacks of understand(). A null gate appears in the prompt as
// "{}". The asset is taken by value, so the coroutine owns it while it is suspended.
awaitable<std::string> VideoUnderstanding::summarize_text_only(VideoAsset asset, std::shared_ptr<const Json> gate) {
  std::string user = "模式：字幕模式\n" + info_lines(asset, 1200) + "智能筛选：" +
                     (gate ? dump_text(*gate) : std::string("{}")) + "\n字幕：" + utils::cp_cut(asset.subtitles, 8000) +
                     "\n评论：" + utils::cp_cut(asset.comments, 2000) +
                     "\n\n请输出：内容理解、关键画面缺口、干货评分、互动建议、学习归档建议。";
  co_return co_await llm_.chat(chat_messages("你通过标题、简介、字幕和评论理解视频。要说明判断依据和不确定性。", user),
                               "chat", "video-subtitle-understand");
}

awaitable<std::string> VideoUnderstanding::summarize_with_frames(VideoAsset asset, bool with_subtitles) {
  std::string task = std::string("请根据下面的视频抽帧画面和基本信息") + (with_subtitles ? "以及字幕" : "") +
                     "判断这个视频讲了什么、质量如何。\n" + info_lines(asset, 1000) +
                     subtitle_line(asset, with_subtitles) +
                     "\n请输出：逐段画面观察、字幕和画面的互证、可能看漏的内容、综合评分、是否值得收藏/评论。";
  // The task text comes first and the pictures follow in the order of `asset.frames`, which
  // extract_frames sorts by time.
  Json content = Json::array({text_part(std::move(task))});
  for (const auto& frame : asset.frames) {
    auto url = jpeg_file_data_url(frame);
    if (!url) throw std::runtime_error("无法读取抽帧文件：" + frame.filename().string());
    content.push_back(image_part(std::move(*url)));
  }
  co_return co_await llm_.chat(chat_messages("你是视频理解助手，必须同时参考画面证据和文本证据。", std::move(content)),
                               "vision", "video-frame-understand");
}

awaitable<std::string> VideoUnderstanding::summarize_with_grid(VideoAsset asset, fs::path video,
                                                               std::vector<GridImage> grids, bool with_subtitles,
                                                               std::string custom_prompt) {
  std::string task = std::string("请根据下面按时间顺序排列的网格画面和基本信息") + (with_subtitles ? "以及字幕" : "") +
                     "，为这个视频写一份图文笔记。\n" + info_lines(asset, 1000) + subtitle_line(asset, with_subtitles) +
                     visual_note_prompt_suffix(custom_prompt);
  Json content = Json::array({text_part(std::move(task))});
  for (auto& url : grid_images_to_base64(grids)) content.push_back(image_part(std::move(url)));
  // The encoded copies are already in `content`, so the images are released before the model call.
  grids.clear();
  std::string note = co_await llm_.chat(
      chat_messages("你是视频图文笔记助手，必须同时参考画面证据和文本证据，输出带目录、带配图的 Markdown。",
                    std::move(content)),
      "vision", "video-visual-note");
  // Cutting the screenshots reads the video and blocks, so it runs on the pool. The file must
  // therefore still exist after the model has answered.
  co_return co_await utils::run_blocking(
      [note = std::move(note), video] { return replace_markers_with_screenshots(note, video).first; });
}

awaitable<fs::path> VideoUnderstanding::download_video(VideoAsset asset, SiteCookies cookies) {
  int max_seconds = settings_.video_max_duration_seconds;
  // Repeated here because this method can be called without understand(). An unknown length,
  // stored as 0, is not held back.
  if (asset.duration > max_seconds) {
    throw std::runtime_error("视频时长 " + std::to_string(asset.duration) + "s 超过下载上限 " +
                             std::to_string(max_seconds) + "s");
  }
  // Must come before the folder is created: it throws unless the id is exact, and the site's own
  // reply supplied that id.
  fs::path dir = video_folder(download_root_, asset.bvid);
  fs::create_directories(dir);
  // 80 Chinese characters take 240 bytes, and the id with its underscore adds 13: 253 bytes, over
  // the limit of 240.
  std::string stem = utils::utf8_truncate_bytes(asset.bvid + "_" + safe_title(asset.title, asset.bvid), kMaxStemBytes);
  fs::path target = dir / (stem + ".mp4");
  MediaRequestContext media{asset.bvid, asset.cid, cookies,
                            [cookies](Json params) { return vidkit::site_wbi_params(std::move(params), cookies, kSigning); }};
  int qn = video_quality_qn(settings_.video_quality);
  // The first lookup runs the program to test it: not on the caller's event loop.
  if (auto ffmpeg = co_await utils::run_blocking([] { return locate_ffmpeg(); })) {
    // Declared outside the try block to carry the result out: co_await is not allowed in a catch
    // handler, so the fallback has to run after it.
    std::optional<fs::path> merged;
    try {
      merged = co_await download_merged_streams(media, qn, target, *ffmpeg, merge_time_limit(asset.duration));
    } catch (const std::exception&) {
      // The single stream below is the fallback for any failure of the separate streams.
    }
    if (merged) co_return *merged;
  }
  // Reached without ffmpeg, when no separate streams were listed, or when fetching or merging them
  // failed.
  if (!co_await download_single_stream(media, qn, target)) {
    throw std::runtime_error("没有拿到可下载视频流，可能需要登录 Cookie");
  }
  co_return target;
}

awaitable<UnderstandingResult> VideoUnderstanding::understand(std::string bvid_or_text, std::string mode,
                                                              SiteCookies cookies) {
  // An empty argument takes the configured mode. Both pass through normalize_mode, so the
  // comparisons below need to handle four names only.
  mode = normalize_mode(mode.empty() ? settings_.video_mode : mode);
  std::string bvid = extract_bvid(bvid_or_text);
  if (bvid.empty()) throw std::runtime_error("请提供 BV 号或 B 站视频链接");

  UnderstandingResult res;
  VideoAsset& a = res.asset;
  a = co_await fetch_metadata(bvid, cookies);
  co_await fetch_subtitles(a, cookies);
  res.mode_used = mode;
  int max_seconds = settings_.video_max_duration_seconds;

  // A non-empty reason is the signal to skip the download; "frames" and "hybrid" within the length
  // limit leave it empty. Length is tested before the gate, so an overlong video costs no gate
  // call.
  std::string reason;
  if (mode != "subtitle" && a.duration > max_seconds) {
    reason = "视频时长 " + std::to_string(a.duration) + "s 超过上限 " + std::to_string(max_seconds) +
             "s，已跳过下载抽帧";
  } else if (mode == "subtitle") {
    reason = "字幕模式不下载视频";
  } else if (mode == "smart") {
    auto gate = std::make_shared<const Json>(co_await smart_gate(a));
    res.gate = gate;
    if (!utils::truthy(member(*gate, "download"))) {
      std::string gate_reason = text_of(member(*gate, "reason"));
      reason = gate_reason.empty() ? "智能判断无需下载" : gate_reason;
    } else {
      // A passed gate turns the run into "hybrid", which uses subtitles and pictures together. A
      // result with this mode and a non-null gate therefore began as "smart".
      mode = res.mode_used = "hybrid";
    }
  }
  // `mode_used` keeps the chosen mode even though only text was used: an overlong video in
  // "frames" mode still reports "frames".
  if (!reason.empty()) {
    res.skipped_download_reason = reason;
    res.summary = co_await summarize_text_only(a, res.gate);
    co_return res;
  }

  bool with_subtitles = mode == "hybrid";
  fs::path video;
  try {
    video = co_await download_video(a, cookies);
    if (settings_.frame_note_mode == "classic") {
      // Capturing by reference holds because this coroutine waits for the job, which keeps its
      // locals alive meanwhile.
      a.frames = co_await utils::run_blocking([&] { return extract_frames(video, settings_.video_frame_count); });
    } else {
      auto grids = co_await utils::run_blocking([&] {
        return extract_grid_frames(video, settings_.visual_note_frame_interval,
                                   GridShape{settings_.visual_note_grid_cols, settings_.visual_note_grid_rows}, true,
                                   CellSize{}, settings_.visual_note_max_frames);
      });
      // The note is written inside the try block, so a failing model call here also ends in the
      // text summary.
      if (!grids.empty()) {
        a.frames.clear();
        res.summary =
            co_await summarize_with_grid(a, video, std::move(grids), with_subtitles, settings_.custom_video_prompt);
        // Deleted only after the note is complete, because its screenshots are cut from this file.
        if (settings_.video_delete_after_understand) delete_downloaded_video(video);
        res.downloaded = true;
        co_return res;
      }
      reason = "网格抽帧为空，回退字幕模式";
    }
  } catch (const std::exception& e) {
    reason = std::string("下载或抽帧失败，已降级到字幕模式：") + utils::failure_words(e);
  }

  // Only the classic branch fills the frames. If it threw, the assignment never happened and
  // control passes on to the text summary. This model call stands outside the try block, so its
  // failure reaches the caller.
  if (!a.frames.empty()) {
    res.summary = co_await summarize_with_frames(a, with_subtitles);
    if (settings_.video_delete_after_understand) delete_downloaded_video(video);
    res.downloaded = true;
    co_return res;
  }
  res.skipped_download_reason = reason.empty() ? "没有可用抽帧" : reason;
  res.summary = co_await summarize_text_only(a, res.gate);
  co_return res;
}

void VideoUnderstanding::delete_downloaded_video(const fs::path& video) {
  std::error_code ec;
  if (fs::exists(video, ec)) fs::remove(video, ec);
}

void detail::forget_wbi_keys_for_tests() { vidkit::detail::forget_site_wbi_keys_for_tests(); }

int VideoUnderstanding::probe_duration(const fs::path& video) const { return probe_video_duration(video, 15s, 30s); }

std::vector<fs::path> VideoUnderstanding::extract_frames(const fs::path& video, int count) const {
  fs::path dir = video.parent_path() / "frames";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Old frames go first: if the last run wrote 12 files and this one writes 8, numbers 9 to 12
  // would otherwise be collected below as part of this video.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("frame_") && name.ends_with(".jpg")) fs::remove(it->path(), ec);
  }
  auto ffmpeg = locate_ffmpeg();
  // The frame reader of an image-processing library is not part of this build: frames need ffmpeg.
  if (!ffmpeg) throw std::runtime_error("抽帧需要 ffmpeg 或 OpenCV：未找到 ffmpeg，OpenCV 不可用");
  int duration = probe_duration(video);
  // Used when the length is unknown: one frame every 5 seconds, whatever `count` says. The -1 lets
  // the height follow the width of 640.
  std::string filter = "fps=1/5,scale=640:-1";
  if (duration > 0) {
    char rate[64];
    // Spreads `count` frames over the whole length: 12 frames for 600 s give fps=0.0200, one every
    // 50 seconds.
    std::snprintf(rate, sizeof rate, "fps=%.4f,scale=640:-1", static_cast<double>(count) / std::max(1, duration));
    filter = rate;
  }
  auto r = utils::run_process({ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y", "-i", video.string(),
                               "-vf", filter, "-vsync", "vfr", (dir / "frame_%03d.jpg").string()},
                              {.timeout = 120s, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
  if (!r.started) throw std::runtime_error("ffmpeg 抽帧失败 (rc=-1): " + r.error);
  if (r.timed_out) throw std::runtime_error("ffmpeg 抽帧超时 (120s)");
  if (!r.ok()) {
    // A run ended by a signal shows the signal number negated, so signal 9 reads as rc=-9 and
    // cannot be confused with an exit code.
    int rc = r.term_signal ? -r.term_signal : r.exit_code;
    throw std::runtime_error("ffmpeg 抽帧失败 (rc=" + std::to_string(rc) + "): " +
                             tail_chars(utils::strip(r.err), 300));
  }
  std::vector<fs::path> frames;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("frame_") && name.ends_with(".jpg")) frames.push_back(it->path());
  }
  // A successful exit does not prove that a frame was written. Throwing here sends understand() to
  // the text summary with a reason.
  if (frames.empty()) {
    throw std::runtime_error("ffmpeg 执行成功但未生成任何帧文件 (duration=" + std::to_string(duration) +
                             ", frame_count=" + std::to_string(count) + ")");
  }
  // Directory order is unspecified. The zero-padded numbers make name order the time order, with
  // frame_002 before frame_010, up to frame 999.
  std::sort(frames.begin(), frames.end());
  return frames;
}

}  // namespace mirawen::corvane_bot
