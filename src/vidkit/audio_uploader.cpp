/*
 * Uploads a song to the site and submits it with its details. start() hands run() to a task, which
 * checks the needed entries, reserves the upload, sends the file, then the lyrics and cover if
 * present, and finally submits. The reservation sets `song_id_`, which the lyrics and the
 * submission both use, so it has to come first. Listeners are told of progress and failures
 * through emit(), and failures are also rethrown to the caller.
 */
#include "vidkit/audio_uploader.hpp"

#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/transport.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace mirawen::vidkit::audio_uploader {

namespace {

constexpr std::string_view kTable = "audio_uploader";

// The site is sent the enumerators' numbers, so changing an enum's values changes what is
// submitted.
template <typename E>
int value_of(E e) {
  return static_cast<int>(e);
}

Json authors(const std::vector<AuthorInfo>& list) {
  Json out = Json::array();
  for (const auto& a : list) out.push_back({{"name", a.name}, {"mid", a.uid}});
  return out;
}

// An id of a related item: the number, or empty text when absent or 0.
Json optional_id(const std::optional<std::int64_t>& id) {
  if (!id || *id == 0) return "";
  return *id;
}

// Every entry a song's upload will use, looked up before its first request: an entry without a
// known address would otherwise fail only after the whole file went to the store.
void require_entries(const SongMeta& meta) {
  // These conditions mirror the ones in run(): a new optional step there needs its entry added
  // here as well.
  std::vector<std::string_view> needed = {"preupload", "submit_single_song"};
  if (meta.lrc && !meta.lrc->empty()) needed.push_back("lrc");
  if (meta.cover) needed.push_back("image");
  // Called only for the exception it throws on an unusable entry; the result is dropped.
  for (const std::string_view entry : needed) entry_api(kTable, entry);
}

std::string unix_seconds_text() {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buffer[32];
  // Three decimals, as text: 12.5 seconds would read "12.500".
  std::snprintf(buffer, sizeof buffer, "%.3f", now);
  return buffer;
}

}  // namespace

// These texts are the keys listeners are dispatched by. They match the enumerator names except for
// COMPLETED, whose text is "COMPLETE".
std::string_view event_name(AudioUploaderEvents event) {
  switch (event) {
    case AudioUploaderEvents::PREUPLOAD: return "PREUPLOAD";
    case AudioUploaderEvents::PREUPLOAD_FAILED: return "PREUPLOAD_FAILED";
    case AudioUploaderEvents::PRE_CHUNK: return "PRE_CHUNK";
    case AudioUploaderEvents::AFTER_CHUNK: return "AFTER_CHUNK";
    case AudioUploaderEvents::CHUNK_FAILED: return "CHUNK_FAILED";
    case AudioUploaderEvents::PRE_COVER: return "PRE_COVER";
    case AudioUploaderEvents::AFTER_COVER: return "AFTER_COVER";
    case AudioUploaderEvents::COVER_FAILED: return "COVER_FAILED";
    case AudioUploaderEvents::PRE_SUBMIT: return "PRE_SUBMIT";
    case AudioUploaderEvents::SUBMIT_FAILED: return "SUBMIT_FAILED";
    case AudioUploaderEvents::AFTER_SUBMIT: return "AFTER_SUBMIT";
    case AudioUploaderEvents::COMPLETED: return "COMPLETE";
    case AudioUploaderEvents::ABORTED: return "ABORTED";
    case AudioUploaderEvents::FAILED: return "FAILED";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// Tags come either as a list or as one comma-separated text; "a,b" gives the two tags a and b.
std::vector<std::string> SongMeta::tag_list() const {
  if (const auto* list = std::get_if<std::vector<std::string>>(&tags)) return *list;
  return utils::split(std::get<std::string>(tags), ",");
}

// The description sent with the reservation events, not the body that is submitted. Optional
// fields appear only when set, and the singers, other contributors and instruments are left out.
Json SongMeta::to_json() const {
  Json out = {{"title", title},
              {"desc", desc},
              {"tags", tag_list()},
              {"content_type", value_of(content_type)},
              {"song_type", std::visit([](auto t) { return value_of(t); }, song_type)},
              {"creation_type", value_of(creation_type)},
              {"is_bgm", is_bgm}};
  if (language) out["language"] = value_of(*language);
  if (theme) out["theme"] = value_of(*theme);
  if (style) out["style"] = value_of(*style);
  if (origin_url) out["origin_url"] = *origin_url;
  if (origin_title) out["origin_title"] = *origin_title;
  if (cover) out["cover"] = cover->str();
  if (aid) out["aid"] = *aid;
  if (cid) out["cid"] = *cid;
  if (tid) out["tid"] = *tid;
  if (compilation_id) out["compilation_id"] = *compilation_id;
  return out;
}

// `file_` is built from the member `path_`, because the parameter of the same meaning has already
// been moved from. This relies on `path_` being declared before `file_` in the class.
AudioUploader::AudioUploader(std::string path, SongMeta meta, Credential credential)
    : path_(std::move(path)), meta_(std::move(meta)), credential_(std::move(credential)), file_(path_) {}

void AudioUploader::emit(AudioUploaderEvents event, Json data) {
  // Listeners receive `data` as their single positional argument, with no named ones.
  dispatch(event_name(event), Json::array({std::move(data)}), Json::object());
}

awaitable<std::optional<Json>> AudioUploader::start() {
  try {
    co_return co_await task_.run([this] { return run(); });
  } catch (const std::exception& e) {
    // Comes on top of the event of the step that failed: a refused submission emits SUBMIT_FAILED
    // first and then FAILED. The exception still goes on to the caller.
    emit(AudioUploaderEvents::FAILED, {{"err", e.what()}});
    throw;
  }
}

awaitable<void> AudioUploader::abort() {
  task_.cancel();
  emit(AudioUploaderEvents::ABORTED, nullptr);
  co_return;
}

// Two requests: the first reserves a place for the file, the second opens the upload there and
// yields its id. Each has to pass both the HTTP status and an "OK" of 1, and each failure emits
// PREUPLOAD_FAILED before throwing.
awaitable<Json> AudioUploader::preupload() {
  emit(AudioUploaderEvents::PREUPLOAD, {{"song", meta_.to_json()}});
  // Only the last path component is sent, not the local directories.
  const std::string name = std::filesystem::path(file_.path).filename().string();
  BiliRequest request;
  request.url = get_api(kTable)["preupload"]["url"].get<std::string>();
  request.params = {{"profile", "uga/bup"}, {"name", name},    {"size", std::to_string(file_.size)},
                    {"r", "upos"},          {"ssl", "0"},      {"version", "2.6.0"},
                    {"build", "2060400"}};
  request.cookies = co_await credential_.get_buvid_cookies();
  request.headers = HEADERS();
  auto client = co_await get_client();
  const auto reply = co_await client->request(std::move(request));
  if (reply.code >= 400) {
    emit(AudioUploaderEvents::PREUPLOAD_FAILED, {{"song", meta_.to_json()}});
    throw NetworkException(reply.code, "");
  }
  // With exceptions switched off, text that is not JSON parses to a discarded value. That is no
  // object, so it takes the same refusal branch as a bad answer.
  Json answer = Json::parse(reply.raw, nullptr, false);
  if (!answer.is_object() || answer.value("OK", Json(0)) != Json(1)) {
    emit(AudioUploaderEvents::PREUPLOAD_FAILED, {{"song", meta_.to_json()}});
    // A discarded value has no JSON text of its own, so the raw reply is reported instead.
    throw ApiException(answer.is_discarded() ? reply.raw : answer.dump());
  }

  BiliRequest open;
  open.method = "POST";
  open.url = upos::upload_url(answer);
  // Chunk size, biz_id and the auth header below all come from the first answer, so this request
  // cannot be prepared earlier.
  open.params = {{"uploads", ""},
                 {"output", "json"},
                 {"profile", "uga/bup"},
                 {"filesize", std::to_string(file_.size)},
                 {"partsize", json_value_text(answer.value("chunk_size", Json(0)))},
                 {"biz_id", json_value_text(answer.value("biz_id", Json(0)))}};
  open.headers = HEADERS();
  set_header(open.headers, "x-upos-auth", json_value_text(answer.value("auth", Json(""))));
  const auto opened = co_await client->request(std::move(open));
  if (opened.code >= 400) {
    emit(AudioUploaderEvents::PREUPLOAD_FAILED, {{"song", meta_.to_json()}});
    throw ApiException("获取 upload_id 错误");
  }
  const Json id_reply = Json::parse(opened.raw, nullptr, false);
  if (!id_reply.is_object() || id_reply.value("OK", Json(0)) != Json(1)) {
    emit(AudioUploaderEvents::PREUPLOAD_FAILED, {{"song", meta_.to_json()}});
    throw ApiException("获取 upload_id 错误：" + (id_reply.is_discarded() ? opened.raw : id_reply.dump()));
  }
  // The id is added to the first answer because the file uploader gets that one object for
  // everything it needs.
  answer["upload_id"] = id_reply.value("upload_id", Json(""));
  // Set only once both requests have succeeded; it stays 0 if the answer carries no biz_id.
  song_id_ = answer.value("biz_id", std::int64_t{0});
  co_return answer;
}

awaitable<Json> AudioUploader::run() {
  require_entries(meta_);
  Json answer = co_await preupload();
  // The whole file is sent before anything else that depends on it; an exception here means
  // nothing is submitted.
  co_await upos::UposFileUploader(file_, answer).upload();

  std::string lrc_url;
  // Empty lyrics count as none, and the address is then submitted as empty text.
  if (meta_.lrc && !meta_.lrc->empty()) {
    lrc_url = json_value_text(co_await upload_lrc(*meta_.lrc, song_id_, credential_));
  }

  // Emitted even when the song has no cover; AFTER_COVER follows only when one was uploaded.
  emit(AudioUploaderEvents::PRE_COVER, Json::object());
  std::string cover_url;
  if (meta_.cover) {
    try {
      cover_url = json_value_text(co_await upload_cover(*meta_.cover, credential_));
    } catch (const std::exception& e) {
      emit(AudioUploaderEvents::COVER_FAILED, {{"err", e.what()}});
      throw;
    }
    emit(AudioUploaderEvents::AFTER_COVER, cover_url);
  }

  emit(AudioUploaderEvents::PRE_SUBMIT, Json::object());
  Json result;
  try {
    result = co_await submit(lrc_url, cover_url);
  } catch (const std::exception& e) {
    emit(AudioUploaderEvents::SUBMIT_FAILED, {{"err", e.what()}});
    throw;
  }
  emit(AudioUploaderEvents::AFTER_SUBMIT, result);
  co_return result;
}

awaitable<Json> AudioUploader::submit(const std::string& lrc_url, const std::string& cover_url) {
  // The account's own id and name are needed for the body: the id as "mid", and both together in
  // the last member group.
  const Json self = co_await user::get_self_info(credential_);
  const Json mid = self.value("mid", Json(0));
  const auto& m = meta_;
  Json instruments = Json::array();
  // Instruments have a name but no account id, so they do not go through authors().
  for (const auto& name : m.instrument) instruments.push_back({{"name", name}});
  const Json members = Json::array({
      {{"m_type", 1}, {"members", authors(m.singer)}},
      {{"m_type", 2}, {"members", authors(m.lyricist)}},
      {{"m_type", 3}, {"members", authors(m.composer)}},
      {{"m_type", 4}, {"members", authors(m.arranger)}},
      {{"m_type", 5}, {"members", authors(m.mixer)}},
      {{"m_type", 6}, {"members", authors(m.cover_maker)}},
      {{"m_type", 7}, {"members", authors(m.cover_maker)}},
      {{"m_type", 8}, {"members", authors(m.sound_source)}},
      {{"m_type", 9}, {"members", authors(m.tuning)}},
      {{"m_type", 10}, {"members", authors(m.player)}},
      {{"m_type", 11}, {"members", instruments}},
      {{"m_type", 127}, {"members", Json::array({{{"name", self.value("name", Json(""))}, {"mid", mid}}})}},
  });
  Json tags = Json::array();
  for (const auto& tag : m.tag_list()) tags.push_back({{"tagName", tag}});
  // Absent choices are sent with a neutral value, not left out: 0 for style, theme and language,
  // empty text for the origin and the related ids.
  Json body = {
      {"lyric_url", lrc_url},
      {"cover_url", cover_url},
      {"song_id", song_id_},
      {"mid", mid},
      {"cr_type", value_of(m.content_type)},
      {"creation_type_id", value_of(m.creation_type)},
      {"music_type_id", std::visit([](auto t) { return value_of(t); }, m.song_type)},
      {"style_type_id", m.style ? value_of(*m.style) : 0},
      {"theme_type_id", m.theme ? value_of(*m.theme) : 0},
      {"language_type_id", m.language ? value_of(*m.language) : 0},
      {"origin_title", m.origin_title.value_or("")},
      {"origin_url", m.origin_url.value_or("")},
      {"avid", optional_id(m.aid)},
      {"tid", optional_id(m.tid)},
      {"cid", optional_id(m.cid)},
      {"compilation_id", optional_id(m.compilation_id)},
      {"title", m.title},
      {"intro", m.desc},
      {"member_with_type", members},
      {"song_tags", tags},
      {"create_time", unix_seconds_text()},
      {"activity_id", 0},
      {"is_bgm", m.is_bgm ? 1 : 0},
      {"source", 0},
      {"album_id", 0},
  };
  auto api = entry_api(kTable, "submit_single_song", credential_);
  api.no_csrf = true;
  api.update_data(std::move(body));
  co_return co_await api.result();
}

// `song_id` is the id obtained by the reservation. The parameters are taken by value so that the
// coroutine owns them while it is suspended.
awaitable<Json> upload_lrc(std::string lrc, std::int64_t song_id, Credential credential) {
  co_return co_await call_entry(std::string(kTable), "lrc", nullptr, {{"song_id", song_id}, {"lrc", lrc}},
                                std::move(credential));
}

awaitable<Json> get_upinfo(std::string param, Credential credential) {
  co_return co_await call_entry(std::string(kTable), "upinfo", nullptr, {{"param", param}}, std::move(credential));
}

awaitable<Json> upload_cover(Picture cover, Credential credential) {
  // 3145728 is 3 * 1024 * 1024 and the comparison is strict, so a cover of exactly that size is
  // refused. Both checks run before any request.
  raise_for_statement(cover.content.size() < 3145728, "3MB size limit");
  // Only equal sides are enforced; the 600 by 600 in the message is advice.
  raise_for_statement(cover.width == cover.height, "width == height, 600 * 600 recommended");
  const auto file = cover._to_biliapifile();
  auto api = entry_api(kTable, "image", std::move(credential));
  api.update_files({{"file", file.file}});
  co_return co_await api.result();
}

}  // namespace mirawen::vidkit::audio_uploader
