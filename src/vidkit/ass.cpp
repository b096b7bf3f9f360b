/*
 * Turns a video's subtitle tracks and bullet comments into files. For subtitles, the player
 * information supplies the track list, one track's cues are fetched into an AssSubtitleObject, and
 * a converter turns them into text that is then written out. Converters need that fetch to have
 * happened, and the text they produce is remembered as the last text. For bullet comments, both
 * entry points gather XML and a stage size, then pass them through one shared ASS conversion.
 */
#include "vidkit/ass.hpp"

#include "utils/storage.hpp"
#include "vidkit/bangumi.hpp"
#include "vidkit/cheese.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/danmaku2ass.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/picture.hpp"
#include "vidkit/utils/srt2ass.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace mirawen::vidkit::ass {
namespace {

constexpr const char* kNotFetched = "未进行字幕数据请求";

struct Stamp {
  std::int64_t hours, minutes, seconds, hundredths;
};

// Whole seconds cut from `t`; its fraction rounded to hundredths (ties to even). A fraction of
// 0.995 or more carries into the seconds rather than reading 100.
Stamp stamp(double t) {
  auto whole = static_cast<std::int64_t>(std::floor(t));
  auto hundredths = static_cast<std::int64_t>(std::nearbyint((t - static_cast<double>(whole)) * 100));
  // For 59.996 the fraction gives 99.6, which rounds to 100; the carry makes it 60 whole seconds
  // and 0 hundredths, so the clock reads 00:01:00. The carry must come before the split into
  // hours, minutes and seconds, or the seconds could read 60.
  if (hundredths >= 100) {
    ++whole;
    hundredths -= 100;
  }
  return {whole / 3600, whole / 60 % 60, whole % 60, hundredths};
}

std::string clock_text(const Stamp& s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s.hours),
                static_cast<long long>(s.minutes), static_cast<long long>(s.seconds));
  return buf;
}

std::string srt_time(double t) {
  const Stamp s = stamp(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, ",%02lld", static_cast<long long>(s.hundredths));
  return clock_text(s) + buf;
}

// LRC lines carry whole seconds only.
std::string lrc_time(double t) {
  const auto whole = static_cast<std::int64_t>(std::floor(t));
  return "[" + clock_text({whole / 3600, whole / 60 % 60, whole % 60, 0}) + "]";
}

// Ends a cue 0.01 s early, so that it does not touch a following cue that starts at the same
// moment: "to" 3.5 becomes 3.49. As LRC times are cut to whole seconds, "to" 4.0 shows there as 3.
double end_time(const Json& cue) { return cue.at("to").get<double>() - 0.01; }

// Text is taken without its JSON quotes; any other value is written as its JSON text instead of
// throwing.
std::string content(const Json& cue) {
  const Json& c = cue.at("content");
  return c.is_string() ? c.get<std::string>() : c.dump();
}

// Site URLs often come without a scheme; one that has a scheme is used as given.
std::string with_scheme(const std::string& url) {
  return url.find("://") == std::string::npos ? "https:" + url : url;
}

// The object's credential takes a given one that has SESSDATA; without any: refused.
void settle_credential(video::Video& obj, const std::optional<Credential>& credential) {
  // A given credential without SESSDATA is passed over, not treated as an error, as long as the
  // object's own has it. The replacement is made on the caller's object and stays there after the
  // request.
  if (credential && credential->has_sessdata()) {
    obj.credential = *credential;
  } else if (!obj.credential.has_sessdata()) {
    throw CredentialNoSessdataException();
  }
}

}  // namespace

// ---- AssSubtitleObject ----------------------------------------------------------------------

AssSubtitleObject::AssSubtitleObject(Json json_lan_list, video::Video& /*obj*/, std::optional<std::string> lan_set)
    : tracks_(std::make_shared<const Json>(json_lan_list.is_array() ? std::move(json_lan_list) : Json::array())),
      lan_(std::move(lan_set)) {}

// The two lists run in parallel: index i in both means the same track. A track without a display
// name therefore still adds a nullopt, while one without a code is left out of both.
std::pair<std::vector<std::string>, std::vector<std::optional<std::string>>> AssSubtitleObject::get_lan_list()
    const {
  std::pair<std::vector<std::string>, std::vector<std::optional<std::string>>> out;
  for (const auto& track : *tracks_) {
    const std::string lan = track.value("lan", "");
    if (lan.empty()) continue;
    out.first.push_back(lan);
    const auto doc = track.find("lan_doc");
    out.second.push_back(doc != track.end() && doc->is_string() ? std::optional(doc->get<std::string>())
                                                                 : std::nullopt);
  }
  return out;
}

awaitable<Json> AssSubtitleObject::request_ass_data_json(std::optional<std::string> lan_set) {
  // An empty string counts as no choice. A non-empty one is stored before the search, so it
  // remains the selection for later calls even when no track matches it.
  if (lan_set && !lan_set->empty()) {
    lan_ = std::move(lan_set);
  } else if (!lan_) {
    // Tracks without a code are not in this list, so the default is the first track that has one.
    // If there is none, `lan_` stays unset, the loop skips every track and the call ends in the
    // exception.
    const auto codes = get_lan_list().first;
    if (!codes.empty()) lan_ = codes.front();
  }
  for (const auto& track : *tracks_) {
    if (!lan_ || (track.value("lan", "") != *lan_ && track.value("lan_doc", "") != *lan_)) continue;
    const std::string url = with_scheme(track.at("subtitle_url").get<std::string>());
    // Assigned only after the reply has arrived, so a failed request leaves the previously fetched
    // track in place.
    subtitle_ = std::make_shared<const Json>(co_await Api(url, "GET").request_raw());
    co_return *subtitle_;
  }
  throw ArgsException("没有找到指定字幕");
}

awaitable<std::string> AssSubtitleObject::request_ass_data_str(std::optional<std::string> lan_set) {
  // A remembered text wins over everything else: `lan_set` matters only when there is neither a
  // last text nor a fetched track.
  if (!last_text_) {
    if (!subtitle_) co_await request_ass_data_json(std::move(lan_set));
    last_text_ = to_json_ascii(*subtitle_, false);
  }
  co_return *last_text_;
}

// The common gate of the converters: it throws before a fetch, and also when the fetched JSON has
// no "body".
const Json& AssSubtitleObject::cues() const {
  if (!subtitle_) throw ArgsException(kNotFetched);
  return subtitle_->at("body");
}

// Numbers the cues from 1 and ends each with a blank line. The text is built in full before it
// replaces the last text, so a malformed cue that throws midway leaves the old one intact.
std::string AssSubtitleObject::to_srt() {
  std::string out;
  std::size_t n = 0;
  for (const auto& cue : cues()) {
    out += std::to_string(++n) + "\n" + srt_time(cue.at("from").get<double>()) + " --> " + srt_time(end_time(cue)) +
           "\n" + content(cue) + "\n\n";
  }
  return *(last_text_ = std::move(out));
}

std::string AssSubtitleObject::to_ass() {
  // The ASS text is derived from the SRT text, so to_srt() first makes the SRT the last text and
  // the next line replaces it. If the conversion throws, the SRT remains.
  std::string ass = srt2ass_from_string(to_srt());
  return *(last_text_ = std::move(ass));
}

std::string AssSubtitleObject::to_lrc() {
  std::string out;
  for (const auto& cue : cues()) {
    // Two lines per cue: the text at its start, then a bare time at its end, which blanks the
    // display. "Hi" from 1.5 to 4.0 gives "[00:00:01]Hi" and "[00:00:03]".
    out += lrc_time(cue.at("from").get<double>()) + content(cue) + "\n" + lrc_time(end_time(cue)) + "\n";
  }
  return *(last_text_ = std::move(out));
}

// Times stay plain numbers, not rounded to hundredths, and "content" keeps its JSON type, unlike
// in the text formats.
Json AssSubtitleObject::to_simple_json() const {
  Json out = Json::array();
  std::int64_t n = 0;
  for (const auto& cue : cues()) {
    out.push_back({{"cnt", ++n},
                   {"start_time", cue.at("from").get<double>()},
                   {"content", cue.at("content")},
                   {"end_time", end_time(cue)}});
  }
  return out;
}

std::string AssSubtitleObject::to_simple_json_str() { return *(last_text_ = to_json_ascii(to_simple_json(), false)); }

std::string AssSubtitleObject::str() const {
  if (last_text_) return *last_text_;
  if (subtitle_) return to_json_ascii(*subtitle_, false);
  throw ArgsException(kNotFetched);
}

// ---- subtitle requests and files ------------------------------------------------------------

awaitable<AssSubtitleObject> request_subtitle_languages(video::Video& obj, std::optional<int> page_index,
                                                        std::optional<std::int64_t> cid,
                                                        std::optional<Credential> credential) {
  settle_credential(obj, credential);
  Json info;
  // The episode test comes first because an episode also arrives as a Video; for one, `page_index`
  // and `cid` are ignored.
  if (auto* episode = dynamic_cast<bangumi::Episode*>(&obj)) {
    info = co_await episode->get_player_info();
  } else {
    if (!cid && !page_index) throw ArgsException("page_index 和 cid 至少提供一个。");
    // A given `cid` wins over the page, which saves the request that would look it up.
    const std::int64_t c = cid ? *cid : co_await obj.get_cid(*page_index);
    info = co_await obj.get_player_info(c);
  }
  co_return AssSubtitleObject(info.at("subtitle").at("subtitles"), obj);
}

awaitable<AssSubtitleObject> request_subtitle(video::Video& obj, std::optional<int> page_index,
                                              std::optional<std::int64_t> cid, std::optional<std::string> lan_name,
                                              std::optional<std::string> lan_code,
                                              std::optional<Credential> credential) {
  AssSubtitleObject subtitle = co_await request_subtitle_languages(obj, page_index, cid, std::move(credential));
  // The outcome is carried in a flag because C++ does not allow co_await inside a catch handler,
  // so the second try has to stand after it.
  bool found = false;
  try {
    co_await subtitle.request_ass_data_json(std::move(lan_code));
    found = true;
  } catch (const std::exception&) {
    // The display name gets one more try below.
  }
  // A failure here reaches the caller. With no `lan_name`, the code stored by the first try is
  // still selected, so the same track is requested again.
  if (!found) co_await subtitle.request_ass_data_json(std::move(lan_name));
  co_return subtitle;
}

namespace {

// The shared body of the four file writers, which differ only in the converter. Fetching and
// converting both finish before the write begins, so a failure in either leaves `out` untouched.
// `obj` is held by reference and must outlive the awaited call.
template <typename Convert>
awaitable<void> write_subtitle_file(video::Video& obj, std::filesystem::path out, SubtitleFileOptions o,
                                    Convert convert) {
  AssSubtitleObject subtitle = co_await request_subtitle(obj, o.page_index, o.cid, std::move(o.lan_name),
                                                         std::move(o.lan_code), std::move(o.credential));
  utils::atomic_write_file(out, convert(subtitle));
}

}  // namespace

awaitable<void> make_ass_file_subtitle(video::Video& obj, std::filesystem::path out, SubtitleFileOptions options) {
  co_await write_subtitle_file(obj, std::move(out), std::move(options), [](auto& s) { return s.to_ass(); });
}

awaitable<void> make_srt_file_subtitle(video::Video& obj, std::filesystem::path out, SubtitleFileOptions options) {
  co_await write_subtitle_file(obj, std::move(out), std::move(options), [](auto& s) { return s.to_srt(); });
}

awaitable<void> make_lrc_file_subtitle(video::Video& obj, std::filesystem::path out, SubtitleFileOptions options) {
  co_await write_subtitle_file(obj, std::move(out), std::move(options), [](auto& s) { return s.to_lrc(); });
}

awaitable<void> make_simple_json_file_subtitle(video::Video& obj, std::filesystem::path out,
                                               SubtitleFileOptions options) {
  co_await write_subtitle_file(obj, std::move(out), std::move(options),
                               [](auto& s) { return s.to_simple_json_str(); });
}

// ---- bullet comments ------------------------------------------------------------------------

namespace {

// The defaults also serve course lessons, whose size is not looked up.
struct Stage {
  int width = 1440;
  int height = 1080;
};

// The video's own size; 1440 by 1080 when its information cannot be had, per missing side.
awaitable<Stage> video_stage(video::Video& v) {
  Stage stage;
  Json info;
  try {
    info = co_await v.get_info();
  } catch (const std::exception&) {
    co_return stage;
  }
  const auto dim = info.find("dimension");
  if (dim == info.end() || !dim->is_object()) co_return stage;
  // Each side is judged alone: a width of 1920 with a missing or zero height gives 1920 by 1080.
  if (const int w = dim->value("width", 0); w != 0) stage.width = w;
  if (const int h = dim->value("height", 0); h != 0) stage.height = h;
  co_return stage;
}

// Expects refuse_null to have run, since `v` is dereferenced at the end. Only a plain video needs
// a page or a cid; an episode passes without either.
video::Video& checked_video(video::Video* v, const DanmakuAssOptions& o) {
  if (!dynamic_cast<bangumi::Episode*>(v) && !o.cid && !o.page) {
    throw ArgsException("page_index 和 cid 至少提供一个。");
  }
  return *v;
}

// The single root element makes the joined comments one XML document; without comments it is just
// "<i></i>".
std::string as_xml(const std::vector<Danmaku>& danmakus) {
  std::string xml = "<i>";
  for (const auto& d : danmakus) xml += d.to_xml();
  return xml + "</i>";
}

// Through a private temporary file of its own, removed afterwards.
void convert(const std::string& xml, const std::filesystem::path& out, Stage stage, const DanmakuAssOptions& o) {
  // Must stay a named local: the file has to exist until the conversion below has read it.
  const ScratchFile input("xml", xml);
  Danmaku2ASSOptions options;
  options.reserve_blank = 0;
  options.font_face = o.font_name;
  options.font_size = o.font_size;
  options.text_opacity = o.alpha;
  options.duration_marquee = o.fly_time;
  options.duration_still = o.static_time;
  Danmaku2ASS({input.path()}, "Bilibili", out, stage.width, stage.height, options);
}

void refuse_null(const DanmakuSource& obj) {
  // Tests whichever pointer type the variant holds. Both entry points call this before they
  // dereference anything.
  const bool null = std::visit([](auto* p) { return p == nullptr; }, obj);
  if (null) throw ArgsException("请传入 Video/Episode/CheeseVideo 类！");
}

}  // namespace

awaitable<void> make_ass_file_danmakus_protobuf(DanmakuSource obj, std::filesystem::path out,
                                                DanmakuAssOptions options, std::optional<video::DmDate> date) {
  refuse_null(obj);
  std::vector<Danmaku> danmakus;
  Stage stage;
  // A lesson takes no page, cid or date from the options and keeps the default stage size.
  if (auto** lesson = std::get_if<cheese::CheeseVideo*>(&obj)) {
    danmakus = co_await (*lesson)->get_danmakus();
  } else {
    video::Video& v = checked_video(std::get<video::Video*>(obj), options);
    stage = co_await video_stage(v);
    // `date`, page and cid reach only the plain video branch; an episode is asked for its comments
    // without them.
    if (auto* episode = dynamic_cast<bangumi::Episode*>(&v)) {
      danmakus = co_await episode->get_danmakus();
    } else {
      danmakus = co_await v.get_danmakus(options.page, date, options.cid);
    }
  }
  convert(as_xml(danmakus), out, stage, options);
}

// Same branching as the segment version, but the XML goes to the conversion as received, without
// being rebuilt from Danmaku objects.
awaitable<void> make_ass_file_danmakus_xml(DanmakuSource obj, std::filesystem::path out, DanmakuAssOptions options) {
  refuse_null(obj);
  std::string xml;
  Stage stage;
  if (auto** lesson = std::get_if<cheese::CheeseVideo*>(&obj)) {
    xml = co_await (*lesson)->get_danmaku_xml();
  } else {
    video::Video& v = checked_video(std::get<video::Video*>(obj), options);
    stage = co_await video_stage(v);
    if (auto* episode = dynamic_cast<bangumi::Episode*>(&v)) {
      xml = co_await episode->get_danmaku_xml();
    } else {
      xml = co_await v.get_danmaku_xml(options.page, options.cid);
    }
  }
  convert(xml, out, stage, options);
}

}  // namespace mirawen::vidkit::ass
