/*
 * Turns a description and local files into upload, cover and submit requests, and does the same
 * for edits of a published video. In an upload, the line map picked at the start shapes the
 * pre-upload request and the store endpoint; the store's answer then travels through opening,
 * chunks and completion, and ends as one entry in the submit body's videos. Pages go first, then
 * the cover, then the submit, since the last needs what the earlier ones return. Each step
 * dispatches named events around its requests, and errors are rethrown up to start(), which adds
 * FAILED. The lines override is the one piece of process-wide mutable state, guarded by a mutex.
 */
#include "vidkit/video_uploader.hpp"

#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/regex.hpp"
#include "utils/resources.hpp"
#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/topic.hpp"
#include "vidkit/video.hpp"
#include "vidkit/utils/aid_bvid.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/transport.hpp"
#include "vidkit/utils/upos.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace mirawen::vidkit::video_uploader {

namespace {

constexpr std::string_view kTable = "video_uploader";
// A probe slower than this (or failing) loses.
constexpr double kProbeLimitSeconds = 30.0;

// Guards g_lines_override, which is read by read_lines() and written by the two functions in
// detail.
std::mutex g_lines_mutex;
// Three states: no value means the bundled resource is read, a JSON null acts as a missing file,
// and any other JSON stands in for the file's content.
std::optional<Json> g_lines_override;

// The lines file: line code -> {"os", "upcdn", "probe_version", "probe_url"}, in probing order.
Json read_lines() {
  {
    // The lock covers just the override and is released before the resource is read and parsed.
    // The caller gets a copy, so a later override does not change a line choice already under way.
    std::lock_guard lock(g_lines_mutex);
    if (g_lines_override) {
      if (g_lines_override->is_null()) throw std::runtime_error("video_uploader_lines.json is missing");
      return *g_lines_override;
    }
  }
  const auto bytes = utils::resource("vidkit/data/video_uploader_lines.json");
  if (!bytes) throw std::runtime_error("video_uploader_lines.json is missing");
  return Json::parse(*bytes);
}

// Standard base64 with padding. The buffer is sized as 4 characters for every started group of 3
// bytes: 5 bytes give (5 + 2) / 3 = 2 groups, so 8 characters. The input length must fit an int,
// because EVP_EncodeBlock takes one.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL, which it leaves out of the returned length. It
  // lands on the string's own terminator, so the buffer needs no extra byte.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string what_of(const std::exception& e) { return e.what(); }

// Looks a header up in the shared HEADERS() without regard to the case of its key. The name itself
// must be passed in lower case, since only the key is lowered; a header that is not there gives an
// empty text.
std::string header_value(std::string_view name) {
  for (const auto& [k, v] : HEADERS()) {
    if (utils::ascii_lower(k) == name) return v;
  }
  return "";
}

// Parses without throwing: text that is not JSON becomes a discarded value. ok_reply() then
// rejects it, because it is not an object, and reply_text() falls back to the raw text for the
// error message.
Json reply_json(const BiliAPIResponse& reply) { return Json::parse(reply.raw, nullptr, false); }

// Success is the number 1 under "OK". A missing key reads as 0, so it counts as a failure.
bool ok_reply(const Json& body) { return body.is_object() && body.value("OK", Json(0)) == Json(1); }

std::string reply_text(const Json& body, const BiliAPIResponse& reply) {
  return body.is_discarded() ? reply.raw : body.dump();
}

// Returns a Picture by value: a held picture is copied and a path is read from disk, so the
// caller's Cover stays as it was.
Picture load_cover(Cover& cover) {
  if (auto* picture = std::get_if<Picture>(&cover)) return *picture;
  return Picture::from_file(std::get<std::string>(cover));
}

// Only an empty path means "no cover"; a Picture counts as given whatever it holds.
bool cover_given(const Cover& cover) {
  const auto* path = std::get_if<std::string>(&cover);
  return !path || !path->empty();
}

}  // namespace

// ---- commercial orders --------------------------------------------------------------------------

Json porder_type_value(VideoPorderType type) {
  if (type == VideoPorderType::FIREWORK) return {{"flow_id", 1}};
  return {{"flow_id", 1}, {"industry_id", nullptr}, {"official", nullptr}, {"brand_name", nullptr}, {"show_type", Json::array()}};
}

VideoPorderMeta::VideoPorderMeta(VideoPorderType type, std::optional<VideoPorderIndustry> industry,
                                 std::optional<std::string> brand_name, std::vector<VideoPorderShowType> show_types)
    : type(type), industry(industry), brand_name(std::move(brand_name)), show_types(std::move(show_types)) {}

// For OTHER, the industry and brand become null when absent, and these nulls stay in the body
// because to_submit_body() strips nulls at its top level only. Show types are joined as their
// numbers: LOGO and PATCH give "15,12".
Json VideoPorderMeta::to_json() const {
  Json out = porder_type_value(type);
  if (type == VideoPorderType::OTHER) {
    out["industry"] = industry ? Json(static_cast<int>(*industry)) : Json(nullptr);
    out["brand_name"] = brand_name ? Json(*brand_name) : Json(nullptr);
    std::vector<std::string> values;
    for (auto show : show_types) values.push_back(std::to_string(static_cast<int>(show)));
    out["show_types"] = utils::join(values, ",");
  }
  out["flow_id"] = 1;
  return out;
}

// ---- the description ------------------------------------------------------------------------------

VideoMeta::VideoMeta(VideoMetaArgs a) : tid(a.tid) {
  // Exactly 80 is accepted and 81 throws; the limits on desc and source include their bound in the
  // same way.
  if (utils::cp_len(a.title) > 80) throw std::invalid_argument("title 不合法或者大于 80 字");
  title = std::move(a.title);
  if (!a.tags) throw std::invalid_argument("tags 不能为空");
  if (auto* text = std::get_if<std::string>(&*a.tags)) {
    tags = text->find(',') != std::string::npos ? utils::split(*text, ",") : std::vector<std::string>{*text};
  } else {
    auto& list = std::get<std::vector<std::string>>(*a.tags);
    if (list.size() > 10) throw std::invalid_argument("tags 不合法或者多于 10 个");
    tags = std::move(list);
  }
  cover = load_cover(a.cover);
  // mission_id is taken over only together with a topic. A null Topic pointer leaves topic_id
  // empty but keeps the mission.
  if (a.topic) {
    mission_id = a.mission_id;
    if (auto* id = std::get_if<std::int64_t>(&*a.topic)) {
      topic_id = *id;
    } else if (const topic::Topic* topic = std::get<const topic::Topic*>(*a.topic)) {
      topic_id = topic->get_topic_id();
    }
  }
  if (utils::cp_len(a.desc) > 2000) throw std::invalid_argument("desc 不合法或者大于 2000 字");
  desc = std::move(a.desc);
  original = a.original;
  // A source is kept, and its length checked, only for a video that is not original; otherwise it
  // is dropped and the body has no "source".
  if (!original && a.source) {
    if (utils::cp_len(*a.source) > 200) throw std::invalid_argument("source 不合法或者大于 200 字");
    source = std::move(a.source);
  }
  recreate = a.recreate;
  no_reprint = a.no_reprint;
  open_elec = a.open_elec;
  up_selection_reply = a.up_selection_reply;
  up_close_danmu = a.up_close_danmu;
  up_close_reply = a.up_close_reply;
  lossless_music = a.lossless_music;
  dolby = a.dolby;
  // Anything but a map is dropped, and to_submit_body() then sends its closed default instead.
  if (a.subtitle && a.subtitle->is_object()) subtitle = std::move(a.subtitle);
  // A longer dynamic text is dropped without an error, as the site's own form does.
  if (a.dynamic && utils::cp_len(*a.dynamic) <= 233) dynamic = std::move(a.dynamic);
  neutral_mark = std::move(a.neutral_mark);
  if (a.delay_time) {
    if (auto* seconds = std::get_if<std::int64_t>(&*a.delay_time)) {
      delay_time = *seconds;
    } else {
      const auto moment = std::get<std::chrono::system_clock::time_point>(*a.delay_time);
      // Rounds down to whole seconds, also for moments before the epoch, so both forms of
      // delay_time end up as Unix seconds.
      delay_time = std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count();
    }
  }
  porder = std::move(a.porder);
  watermark = a.watermark;
}

// Builds the description part of the body. "cover", "videos" and "csrf" are not set here;
// VideoUploader::submit() adds them once the uploads have produced their values.
Json VideoMeta::to_submit_body() const {
  // Writes an absent optional as null, which lets every field be assigned the same way and leaves
  // the removal to the loop at the end.
  auto opt = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json body = Json::object();
  body["title"] = title;
  body["copyright"] = original ? 1 : 2;
  body["tid"] = tid;
  body["tag"] = utils::join(tags, ",");
  body["mission_id"] = opt(mission_id);
  body["topic_id"] = opt(topic_id);
  body["topic_detail"] = {{"from_topic_id", opt(topic_id)}, {"from_source", "arc.web.recommend"}};
  body["desc_format_id"] = 9999;
  body["desc"] = desc;
  body["dtime"] = opt(delay_time);
  // The off value is -1 here, unlike the 0 used by the neighbouring switches.
  body["recreate"] = recreate ? 1 : -1;
  body["dynamic"] = opt(dynamic);
  body["interactive"] = 0;
  body["act_reserve_create"] = 0;
  body["no_disturbance"] = 0;
  body["porder"] = porder ? porder->to_json() : Json(nullptr);
  body["adorder_type"] = 9;
  body["no_reprint"] = no_reprint ? 1 : 0;
  body["subtitle"] = subtitle ? *subtitle : Json{{"open", 0}, {"lan", ""}};
  body["neutral_mark"] = opt(neutral_mark);
  body["dolby"] = dolby ? 1 : 0;
  body["lossless_music"] = lossless_music ? 1 : 0;
  body["up_selection_reply"] = up_selection_reply;
  body["up_close_reply"] = up_close_reply;
  body["up_close_danmu"] = up_close_danmu;
  body["web_os"] = 1;
  body["source"] = opt(source);
  body["watermark"] = {{"state", watermark ? 1 : 0}};
  // Drops the null fields. erase() returns the following element, so the iterator must be replaced
  // by its result; stepping the erased one would be undefined. Nested nulls survive: without a
  // topic, "topic_id" goes away but "topic_detail" keeps a null "from_topic_id".
  for (auto it = body.begin(); it != body.end();) {
    it = it->is_null() ? body.erase(it) : std::next(it);
  }
  return body;
}

// Stops at the first failing group of checks, in the order tags, zone, schedule last. It is not a
// pure check: it may rewrite mission_id from the site's topic list, and it really uploads the
// cover.
awaitable<bool> VideoMeta::verify(Credential credential) {
  credential.raise_for_no_sessdata();
  std::vector<std::string> illegal;
  for (const auto& tag : tags) {
    auto api = entry_api(kTable, "check_tag_name", credential);
    api.ignore_code = true;
    api.update_params({{"t", tag}});
    const Json reply = co_await api.request_raw();
    // The reply's code is judged here: anything but an object with code 0 marks the tag as
    // illegal, and a missing code reads as -1. Bad tags are collected first so that one error
    // names them all.
    if (!reply.is_object() || reply.value("code", Json(-1)) != Json(0)) illegal.push_back(tag);
  }
  if (!illegal.empty()) throw std::invalid_argument("以下 tags 不合法: " + utils::join(illegal, ","));

  const auto zones = utils::resource("vidkit/data/video_uploader_meta_pre.json");
  if (!zones) throw std::runtime_error("video_uploader_meta_pre.json is missing");
  const Json tree = Json::parse(*zones);
  bool known = false;
  for (const auto& parent : tree.at("tid_list")) {
    // Only child zones count as a match; the id of a parent zone alone is not accepted.
    for (const auto& child : parent.value("children", Json::array())) known = known || child.value("id", Json()) == Json(tid);
  }
  if (!known) throw std::invalid_argument("tid " + std::to_string(tid) + " 不合法");

  const Json topics = co_await get_available_topics(tid, credential);
  if (topic_id && topics.is_array()) {
    for (const auto& topic : topics) {
      if (topic.value("topic_id", Json()) == Json(*topic_id)) {
        const Json mission = topic.value("mission_id", Json());
        // The mission listed for the topic replaces the stored one. If the topic is not in the
        // list, or its mission is not an integer, mission_id keeps its value.
        if (mission.is_number_integer()) mission_id = mission.get<std::int64_t>();
      }
    }
  }

  try {
    // Works on a copy, because upload_cover() converts the picture in place and the member should
    // keep its format. Whatever goes wrong in the upload is reported as an invalid cover.
    Cover picture = cover;
    co_await upload_cover(picture, credential);
  } catch (const std::exception&) {
    throw std::invalid_argument("封面不合法 " + cover.str());
  }

  if (delay_time) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The allowed window runs from 7200 seconds (2 hours) to 1296000 seconds (15 × 86400, so 15
    // days) from now, both ends included.
    if (*delay_time < now + 7200) throw std::invalid_argument("delay_time 不能小于两小时");
    if (*delay_time > now + 1296000) throw std::invalid_argument("delay_time 不能大于十五天");
  }
  co_return true;
}

// The cover is held by reference across the request, so the caller must keep it alive until the
// result arrives.
awaitable<std::string> upload_cover(Cover& cover, Credential credential) {
  credential.raise_for_no_bili_jct();
  // A path is replaced by the loaded picture in the caller's variant, so a second call with the
  // same Cover does not read the file again.
  if (auto* path = std::get_if<std::string>(&cover)) cover = Picture::from_file(*path);
  auto& picture = std::get<Picture>(cover);
  // Must come before the encoding below, since the data URL declares the bytes as PNG.
  picture.convert_format("png");
  auto api = entry_api(kTable, "cover_up", std::move(credential));
  api.update_data({{"cover", "data:image/png;base64," + base64(picture.content)}});
  const Json data = co_await api.result();
  co_return json_value_text(data.value("url", Json("")));
}

// Gives an empty array when the reply is not a map or has no "topics", so callers can loop over
// the result without a null check.
awaitable<Json> get_available_topics(std::int64_t tid, Credential credential) {
  const Json data = co_await call_entry(std::string(kTable), "available_topics",
                                        {{"type_id", tid}, {"pn", 0}, {"ps", 200}}, nullptr, std::move(credential),
                                        CredentialCheck::sessdata);
  co_return data.is_object() ? data.value("topics", Json::array()) : Json::array();
}

awaitable<Json> get_missions(std::int64_t tid, Credential credential) {
  co_return co_await call_entry(std::string(kTable), "missions", {{"tid", tid}}, nullptr, std::move(credential));
}

// ---- uploads --------------------------------------------------------------------------------------

std::string_view line_code(Lines line) {
  switch (line) {
    case Lines::BDA2: return "bda2";
    case Lines::QN: return "qn";
    case Lines::WS: return "ws";
    case Lines::BLDSA: return "bldsa";
  }
  return "";
}

// The returned text is the name handed to dispatch(), so changing a string here breaks listeners
// registered under the old one. The views point at literals and stay valid for the whole run.
std::string_view event_name(VideoUploaderEvents event) {
  using E = VideoUploaderEvents;
  switch (event) {
    case E::PREUPLOAD: return "PREUPLOAD";
    case E::PREUPLOAD_FAILED: return "PREUPLOAD_FAILED";
    case E::PRE_PAGE: return "PRE_PAGE";
    case E::PRE_CHUNK: return "PRE_CHUNK";
    case E::AFTER_CHUNK: return "AFTER_CHUNK";
    case E::CHUNK_FAILED: return "CHUNK_FAILED";
    case E::PRE_PAGE_SUBMIT: return "PRE_PAGE_SUBMIT";
    case E::PAGE_SUBMIT_FAILED: return "PAGE_SUBMIT_FAILED";
    case E::AFTER_PAGE_SUBMIT: return "AFTER_PAGE_SUBMIT";
    case E::AFTER_PAGE: return "AFTER_PAGE";
    case E::PRE_COVER: return "PRE_COVER";
    case E::AFTER_COVER: return "AFTER_COVER";
    case E::COVER_FAILED: return "COVER_FAILED";
    case E::PRE_SUBMIT: return "PRE_SUBMIT";
    case E::SUBMIT_FAILED: return "SUBMIT_FAILED";
    case E::AFTER_SUBMIT: return "AFTER_SUBMIT";
    case E::COMPLETED: return "COMPLETE";
    case E::ABORTED: return "ABORTED";
    case E::FAILED: return "FAILED";
  }
  return "";
}

std::string_view event_name(VideoEditorEvents event) {
  using E = VideoEditorEvents;
  switch (event) {
    case E::PRELOAD: return "PRELOAD";
    case E::AFTER_PRELOAD: return "AFTER_PRELOAD";
    case E::PRELOAD_FAILED: return "PRELOAD_FAILED";
    case E::PRE_COVER: return "PRE_COVER";
    case E::AFTER_COVER: return "AFTER_COVER";
    case E::COVER_FAILED: return "COVER_FAILED";
    case E::PRE_SUBMIT: return "PRE_SUBMIT";
    case E::SUBMIT_FAILED: return "SUBMIT_FAILED";
    case E::AFTER_SUBMIT: return "AFTER_SUBMIT";
    case E::COMPLETED: return "COMPLETE";
    case E::ABORTED: return "ABORTED";
    case E::FAILED: return "FAILED";
  }
  return "";
}

// Swaps the CDN code in the host so that chunks go to the chosen line: with "upcdn" set to "ws", a
// host starting "upos-cs-upcdnqn" becomes "upos-cs-upcdnws". The first pattern decides whether the
// endpoint is touched at all, the second finds the part to replace. Both are static, so they are
// built once.
std::string rewrite_endpoint(const std::string& endpoint, const Json& line) {
  static const utils::Regex pattern(R"(^//upos-(sz|cs)-upcdn(bda2|ws|qn)\.bilivideo\.com)");
  static const utils::Regex code(R"(upcdn(bda2|qn|ws))");
  if (!pattern.contains(endpoint)) return endpoint;
  const std::string replacement = "upcdn" + json_value_text(line.value("upcdn", Json("")));
  return code.replace(endpoint, [&](const utils::Regex::Match&) { return replacement; });
}

std::string filename_from_key(std::string_view key) {
  if (key.starts_with('/')) key.remove_prefix(1);
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot counts as the start of an extension only after the last slash: "/n1.mp4" gives "n1",
  // while "a.b/c" stays whole. Just the last extension goes, so "n1.tar.gz" gives "n1.tar".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) key = key.substr(0, dot);
  return std::string(key);
}

VideoUploaderPage::VideoUploaderPage(std::string page_path, std::string page_title, std::string page_description)
    : path(std::move(page_path)), title(std::move(page_title)), description(std::move(page_description)) {}

// The size is cached, so a file that changes after the first call keeps its old size for the
// pre-upload request, the chunks and the completion.
std::int64_t VideoUploaderPage::get_size() {
  if (!size_) size_ = upos::measure_file(path);
  return *size_;
}

Json VideoUploaderPage::to_json() const { return {{"path", path}, {"title", title}, {"description", description}}; }

VideoUploader::VideoUploader(std::vector<VideoUploaderPage> pages, VideoMeta meta, Credential credential,
                             std::optional<Lines> line)
    : pages_(std::move(pages)),
      meta_(std::move(meta)),
      credential_(std::move(credential)),
      cover_(meta_->cover),
      wanted_line_(line) {}

// Leaves meta_ empty and sets meta_map_ instead; the other constructor does the reverse. submit()
// tells the two apart by meta_, so one of them must hold a value.
VideoUploader::VideoUploader(std::vector<VideoUploaderPage> pages, const Json& meta, Credential credential,
                             Cover cover, std::optional<Lines> line)
    : pages_(std::move(pages)),
      meta_map_(std::make_shared<const Json>(meta)),
      credential_(std::move(credential)),
      cover_(std::move(cover)),
      wanted_line_(line) {}

void VideoUploader::emit(VideoUploaderEvents event, Json data) {
  // The payload is wrapped in an array, so listeners get it as a single positional argument.
  dispatch(event_name(event), Json::array({std::move(data)}), Json::object());
}

// Returns the wanted line without any probing if the lines map knows its code. Otherwise it times
// one upload per line, one after another, and returns the fastest, or null when no probe finishes
// within the limit. The result is a copy, as the parsed map dies with this call.
awaitable<std::shared_ptr<const Json>> VideoUploader::choose_line() {
  const Json lines = read_lines();
  if (wanted_line_) {
    const std::string code(line_code(*wanted_line_));
    if (lines.contains(code)) co_return std::make_shared<const Json>(lines.at(code));
  }
  auto client = co_await get_client();
  const double limit = utils::time_limit_seconds(kProbeLimitSeconds);
  const auto deadline = utils::time_limit(kProbeLimitSeconds);
  double best = limit;
  std::shared_ptr<const Json> winner;
  for (const auto& [code, line] : lines.items()) {
    BiliRequest probe;
    probe.method = "POST";
    probe.url = "https:" + json_value_text(line.value("probe_url", Json("")));
    probe.data = std::string(104857, '\0');
    probe.headers = {{"Content-Type", "application/octet-stream"}};
    const auto begin = std::chrono::steady_clock::now();
    // Starting at the limit makes a failed or timed-out probe unable to win, because the
    // comparison below is strict. With a limit of 30, times of 0.8, a failure and 0.5 make the
    // third line the winner; on a tie the earlier line stays.
    double elapsed = limit;
    try {
      // The probe's own deadline: other requests keep the process-wide time-out.
      if (co_await utils::with_timeout(client->request(std::move(probe)), deadline)) {
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      }
    } catch (const std::exception&) {
    }
    // The handler above swallows every standard exception, so a cancellation of the caller could
    // be taken for a failed probe and the loop would go on. The check stands after the handler
    // because co_await is not allowed inside one.
    co_await utils::throw_if_caller_cancelled();
    if (elapsed < best) {
      best = elapsed;
      winner = std::make_shared<const Json>(line);
    }
  }
  co_return winner;
}

awaitable<std::optional<Json>> VideoUploader::start() {
  try {
    // Must be set before run(), as upload_page() reads it for each page. A null line is not an
    // error yet; upload_page() reports it.
    line_ = co_await choose_line();
    co_return co_await task_.run([this] { return run(); });
  } catch (const std::exception& e) {
    emit(VideoUploaderEvents::FAILED, {{"err", what_of(e)}});
    throw;
  }
}

// Cancels first and then announces it, so listeners of ABORTED run after the cancel request. Pages
// already sent to the store are not removed here.
awaitable<void> VideoUploader::abort() {
  task_.cancel();
  emit(VideoUploaderEvents::ABORTED, nullptr);
  co_return;
}

awaitable<Json> VideoUploader::run() {
  Json videos = Json::array();
  // One page at a time, which keeps the entries in the order of pages_. An exception from any page
  // ends the run before the cover and the submit.
  for (auto& page : pages_) videos.push_back(co_await upload_page(page));

  emit(VideoUploaderEvents::PRE_COVER, nullptr);
  std::string cover_url;
  try {
    cover_url = co_await upload_cover(cover_, credential_);
  } catch (const std::exception& e) {
    emit(VideoUploaderEvents::COVER_FAILED, {{"err", what_of(e)}});
    throw;
  }
  emit(VideoUploaderEvents::AFTER_COVER, {{"url", cover_url}});

  Json result = co_await submit(std::move(videos), cover_url);
  emit(VideoUploaderEvents::COMPLETED, result);
  co_return result;
}

// Goes through four requests to the store in turn: pre-upload, opening for an upload_id, the
// chunks, and completion. The answer of the first is the shared record: later steps add to it and
// the upos helpers read from it. Returns the page's entry for the submit body.
awaitable<Json> VideoUploader::upload_page(VideoUploaderPage& page) {
  const Json page_json = page.to_json();
  auto failed = [&] { emit(VideoUploaderEvents::PREUPLOAD_FAILED, {{"page", page_json}}); };
  emit(VideoUploaderEvents::PREUPLOAD, {{"page", page_json}});
  if (!line_) {
    failed();
    throw ApiException("没有可用的上传线路");
  }
  // A reference into line_, which stays valid because only start() assigns it, before the pages
  // are sent.
  const Json& line = *line_;
  const std::string name = std::filesystem::path(page.path).filename().string();
  const std::int64_t size = page.get_size();

  BiliRequest request;
  request.url = get_api(kTable)["preupload"]["url"].get<std::string>();
  request.params = {{"profile", "ugcfx/bup"},
                    {"name", name},
                    {"size", std::to_string(size)},
                    {"r", json_value_text(line.value("os", Json("")))},
                    {"ssl", "0"},
                    {"version", "2.14.0"},
                    {"build", "2100400"},
                    {"upcdn", json_value_text(line.value("upcdn", Json("")))},
                    {"probe_version", json_value_text(line.value("probe_version", Json("")))}};
  request.cookies = co_await credential_.get_buvid_cookies();
  request.headers = {{"User-Agent", header_value("user-agent")}, {"Referer", header_value("referer")}};
  auto client = co_await get_client();
  const auto reply = co_await client->request(std::move(request));
  if (reply.code >= 400) {
    failed();
    throw NetworkException(reply.code, "");
  }
  Json answer = reply_json(reply);
  if (!ok_reply(answer)) {
    failed();
    throw ApiException(reply_text(answer, reply));
  }
  // Has to happen before the URL is built from the answer, or the upload would go to the endpoint
  // the site chose instead of the picked line.
  answer["endpoint"] = rewrite_endpoint(json_value_text(answer.value("endpoint", Json(""))), line);
  const std::string url = upos::upload_url(answer);

  BiliRequest open;
  open.method = "POST";
  open.url = url;
  open.params = {{"uploads", ""},
                 {"output", "json"},
                 {"profile", "ugcfx/bup"},
                 {"filesize", std::to_string(size)},
                 {"partsize", json_value_text(answer.value("chunk_size", Json(0)))},
                 {"biz_id", json_value_text(answer.value("biz_id", Json(0)))}};
  open.headers = {{"x-upos-auth", json_value_text(answer.value("auth", Json("")))},
                  {"user-agent", header_value("user-agent")},
                  {"referer", header_value("referer")}};
  const auto opened = co_await client->request(std::move(open));
  if (opened.code >= 400) {
    failed();
    throw ApiException("获取 upload_id 错误");
  }
  const Json id_reply = reply_json(opened);
  if (!ok_reply(id_reply)) {
    failed();
    throw ApiException("获取 upload_id 错误：" + reply_text(id_reply, opened));
  }
  // Stored in the answer because upload_chunks() and complete_upload() receive the answer and no
  // separate id.
  answer["upload_id"] = id_reply.value("upload_id", Json(""));

  emit(VideoUploaderEvents::PRE_PAGE, {{"page", page_json}});
  auto chunk_map = [&](const upos::ChunkInfo& chunk) {
    return Json{{"page", page_json}, {"offset", chunk.offset}, {"chunk_number", chunk.number},
                {"total_chunk_count", chunk.total}};
  };
  // The hooks capture locals of this coroutine by reference. That holds because upload_chunks() is
  // awaited right here, so the frame outlives their use.
  upos::ChunkHooks hooks;
  hooks.before = [&](const upos::ChunkInfo& chunk) { emit(VideoUploaderEvents::PRE_CHUNK, chunk_map(chunk)); };
  hooks.after = [&](const upos::ChunkInfo& chunk) { emit(VideoUploaderEvents::AFTER_CHUNK, chunk_map(chunk)); };
  hooks.failed = [&](const upos::ChunkInfo& chunk) {
    Json data = chunk_map(chunk);
    data["info"] = chunk.info;
    emit(VideoUploaderEvents::CHUNK_FAILED, std::move(data));
  };
  co_await upos::upload_chunks(page.path, size, answer, url, hooks);

  emit(VideoUploaderEvents::PRE_PAGE_SUBMIT, {{"page", page_json}});
  Json completion;
  try {
    // The chunk count is derived from the same size and answer that were given to upload_chunks(),
    // so the completion matches the parts sent.
    completion = co_await upos::complete_upload(url, answer, name, upos::chunk_count(size, answer));
  } catch (const std::exception& e) {
    emit(VideoUploaderEvents::PAGE_SUBMIT_FAILED, {{"page", page_json}, {"err", what_of(e)}});
    throw;
  }
  emit(VideoUploaderEvents::AFTER_PAGE_SUBMIT, {{"page", page_json}});
  // "filename" comes from the completion's key, whereas "cid" is the biz_id of the pre-upload
  // answer, or null if it had none.
  Json entry = {{"title", page.title},
                {"desc", page.description},
                {"filename", filename_from_key(json_value_text(completion.value("key", Json(""))))},
                {"cid", answer.value("biz_id", Json(nullptr))}};
  emit(VideoUploaderEvents::AFTER_PAGE, {{"page", page_json}});
  co_return entry;
}

awaitable<Json> VideoUploader::submit(Json videos, const std::string& cover_url) {
  // A ready map is copied, so the shared original stays unchanged. "cover" and "videos" are then
  // overwritten with the uploaded values, whatever the map held.
  Json body = meta_ ? meta_->to_submit_body() : *meta_map_;
  body["cover"] = cover_url;
  body["videos"] = std::move(videos);
  // Dispatched before the csrf token is added, so listeners see the body without it. Keep this
  // order.
  emit(VideoUploaderEvents::PRE_SUBMIT, body);
  const std::string csrf = credential_.bili_jct.value_or("");
  body["csrf"] = csrf;
  const double now_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  char t[40];
  // Milliseconds since the epoch with three decimals, such as "1700000000123.456"; that is 17
  // characters, well within the buffer.
  std::snprintf(t, sizeof t, "%.3f", now_ms);
  Json result;
  try {
    auto api = entry_api(kTable, "submit", credential_);
    // The token is placed by hand in both the query and the body, so the request is told not to
    // handle csrf itself.
    api.no_csrf = true;
    api.update_params({{"csrf", csrf}, {"ts", t}});
    api.update_data(std::move(body));
    result = co_await api.result();
  } catch (const std::exception& e) {
    emit(VideoUploaderEvents::SUBMIT_FAILED, {{"err", what_of(e)}});
    throw;
  }
  emit(VideoUploaderEvents::AFTER_SUBMIT, result);
  co_return result;
}

// ---- the editor -------------------------------------------------------------------------------------

VideoEditor::VideoEditor(std::string bvid, Json meta, Cover cover, std::optional<Credential> credential)
    : bvid_(std::move(bvid)),
      meta_(std::make_shared<Json>(meta.is_object() ? std::move(meta) : Json::object())),
      cover_(std::move(cover)),
      credential_(credential.value_or(Credential{})),
      settings_(std::make_shared<Json>(Json::object())) {
  (*meta_)["aid"] = bvid2aid(bvid_);
}

void VideoEditor::emit(VideoEditorEvents event, Json data) {
  dispatch(event_name(event), Json::array({std::move(data)}), Json::object());
}

awaitable<std::optional<Json>> VideoEditor::start() {
  try {
    co_return co_await task_.run([this] { return run(); });
  } catch (const std::exception& e) {
    emit(VideoEditorEvents::FAILED, {{"err", what_of(e)}});
    throw;
  }
}

awaitable<void> VideoEditor::abort() {
  task_.cancel();
  emit(VideoEditorEvents::ABORTED, nullptr);
  co_return;
}

// Changes the map behind meta() in place, so the caller can see the filled fields there. The
// settings are loaded first because videos, cover and tid come from them; the caller's values for
// these three are overwritten.
awaitable<Json> VideoEditor::run() {
  Json& meta = *meta_;
  emit(VideoEditorEvents::PRELOAD, Json::object());
  try {
    auto api = entry_api(kTable, "upload_args", credential_);
    api.update_params({{"bvid", bvid_}});
    *settings_ = co_await api.result();
  } catch (const std::exception& e) {
    emit(VideoEditorEvents::PRELOAD_FAILED, {{"err", what_of(e)}});
    throw;
  }
  const Json& settings = *settings_;
  emit(VideoEditorEvents::AFTER_PRELOAD, {{"data", settings}});

  Json videos = Json::array();
  video::Video handle(bvid_);
  int index = 0;
  for (const auto& element : settings.value("videos", Json::array())) {
    videos.push_back({{"title", element.value("title", Json(""))},
                      {"desc", element.value("desc", Json(""))},
                      {"filename", element.value("filename", Json(""))},
                      {"cid", co_await handle.get_cid(index++)}});
  }
  meta["videos"] = std::move(videos);
  const Json archive = settings.value("archive", Json::object());
  meta["cover"] = archive.value("cover", Json(nullptr));
  meta["tid"] = archive.value("tid", Json(nullptr));

  // The published cover is already in the map at this point, so skipping this block keeps it, and
  // a new cover simply replaces it.
  if (cover_given(cover_)) {
    emit(VideoEditorEvents::PRE_COVER, nullptr);
    std::string url;
    try {
      url = co_await upload_cover(cover_, credential_);
    } catch (const std::exception& e) {
      emit(VideoEditorEvents::COVER_FAILED, {{"err", what_of(e)}});
      throw;
    }
    emit(VideoEditorEvents::AFTER_COVER, {{"url", url}});
    meta["cover"] = url;
  }

  const std::string csrf = credential_.bili_jct.value_or("");
  meta["csrf"] = csrf;
  emit(VideoEditorEvents::PRE_SUBMIT, Json::object());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  Json result;
  try {
    auto api = entry_api(kTable, "edit", credential_);
    api.no_csrf = true;
    // Whole seconds here, under "t", while the uploader's submit sends milliseconds under "ts".
    api.update_params({{"csrf", csrf}, {"t", now.count()}});
    api.update_data(meta);
    api.update_headers({{"content-type", "application/json;charset=UTF-8"},
                        {"referer", std::string(MEMBER_HOST) + "/platform/home"},
                        {"user-agent", header_value("user-agent")}});
    result = co_await api.result();
  } catch (const std::exception& e) {
    emit(VideoEditorEvents::SUBMIT_FAILED, {{"err", what_of(e)}});
    throw;
  }
  emit(VideoEditorEvents::AFTER_SUBMIT, result);
  emit(VideoEditorEvents::COMPLETED, Json::object());
  // The result is just the bvid; the site's reply to the edit is passed on through AFTER_SUBMIT
  // alone.
  co_return Json{{"bvid", bvid_}};
}

namespace detail {

// Stays in force for the whole process until reset_lines_for_tests() is called. Passing a JSON
// null is not a reset: it makes read_lines() throw.
void override_lines_for_tests(Json lines) {
  std::lock_guard lock(g_lines_mutex);
  g_lines_override = std::move(lines);
}

void reset_lines_for_tests() {
  std::lock_guard lock(g_lines_mutex);
  g_lines_override.reset();
}

}  // namespace detail

}  // namespace mirawen::vidkit::video_uploader
