#pragma once
// Song and audio-programme uploads: the file goes to the upload store in chunks, then the lyrics,
// the cover and the song's metadata are sent to the site. `AudioUploader` runs these steps as one
// cancellable task and reports progress as named events. Also the category vocabularies of songs
// and compilations, and the single calls for lyrics, uploader search and cover upload.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/utils/async_event.hpp"
#include "vidkit/utils/cancellable_task.hpp"
#include "vidkit/utils/picture.hpp"
#include "vidkit/utils/upos.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirawen::vidkit::audio_uploader {

// Category ids of a song, sent in the submit body.
struct SongCategories {
  enum class ContentType { MUSIC = 1, AUDIO_PROGRAM = 2 };
  enum class CreationType { ORIGINAL = 1, COVER = 2, REMIX = 48 };
  enum class SongType { HUMAN_SINGING = 3, VOCALOID = 4, HUMAN_GHOST = 5, PURE_MUSIC = 6 };
  enum class Style {
    POP = 7, ANCIENT, ROCK, FOLK, ELECTRONIC, DANCE, RAP, LIGHT_MUSIC, ACAPELLA, JAZZ, COUNTRY, RNB_SOUL,
    CLASSICAL, ETHNIC, BRITISH, METAL, PUNK, BLUES, REGGAE, WORLD_MUSIC, LATIN, ALTERNATIVE_INDEPENDENT, NEW_AGE,
    POST_ROCK, BOSSA_NOVA
  };
  enum class Language { CHINESE = 32, JAPANESE = 33, ENGLISH = 34, KOREAN = 35, CANTONESE = 36, OTHER_LANGUAGES = 37 };
  enum class Theme { ANIMATION = 38, GAME = 39, FILM_AND_TELEVISION = 40, INTERNET_SONG = 41, SECOND_CREATION = 42, IDOL = 43 };
  enum class AudioType { RADIO_DRAMA = 44, AUDIO_STORY = 45, OTHER = 47 };
};

// Category ids of a compilation (for callers; the uploader does not use them).
struct CompilationCategories {
  enum class SongType { HUMAN_SINGING = 102, VOCALOID_SINGER = 103, HUMAN_KICHUKU = 104, PURE_MUSIC = 105 };
  enum class CreationType { ORIGINAL = 106, COVER = 107, REMIX = 108 };
  enum class Language { CHINESE = 109, JAPANESE = 110, ENGLISH = 111, KOREAN = 112, CANTONESE = 113, OTHER_LANGUAGES = 114 };
  enum class Theme { ANIMATION = 115, GAME = 116, FILM_AND_TELEVISION = 117, NETWORK_SONG = 118, DERIVATIVE_WORK = 119, IDOL = 120 };
  enum class Style {
    POP = 121, ANCIENT_STYLE, ROCK, FOLK_SONG, ELECTRONIC, DANCE_MUSIC, RAP, LIGHT_MUSIC, A_CAPPELLA, JAZZ,
    COUNTRY_MUSIC, R_AND_B, CLASSICAL, ETHNIC, BRITISH, METAL, PUNK, BLUES, REGGAE, WORLD_MUSIC, LATIN, ALTERNATIVE,
    NEW_AGE, POST_ROCK, BOSSA_NOVA
  };
  enum class ContentType { MUSIC = 146, AUDIO_PROGRAM = 147 };
  enum class AudioType { RADIO_DRAMA = 148, AUDIO_STORY = 149, ASMR = 150, OTHER = 151 };
};

struct AuthorInfo {
  std::string name;
  std::int64_t uid = 0;
};

struct SongMeta {
  std::string title;
  std::string desc;
  // A list, or one text whose tags are separated by ",".
  std::variant<std::vector<std::string>, std::string> tags;
  SongCategories::ContentType content_type = SongCategories::ContentType::MUSIC;
  // An `AudioType` for audio programmes.
  std::variant<SongCategories::SongType, SongCategories::AudioType> song_type = SongCategories::SongType::HUMAN_SINGING;
  SongCategories::CreationType creation_type = SongCategories::CreationType::ORIGINAL;
  std::optional<SongCategories::Language> language;
  std::optional<SongCategories::Theme> theme;
  std::optional<SongCategories::Style> style;
  std::vector<AuthorInfo> singer, player, sound_source, tuning, lyricist, arranger, composer, mixer, cover_maker;
  std::vector<std::string> instrument;
  std::optional<std::string> origin_url;
  std::optional<std::string> origin_title;
  std::optional<Picture> cover;
  std::optional<std::int64_t> aid, cid, tid;
  std::optional<std::string> lrc;
  std::optional<std::int64_t> compilation_id;
  bool is_bgm = true;

  // The tag list (a text split at every ",").
  std::vector<std::string> tag_list() const;
  // The record as a map, for event data.
  Json to_json() const;
};

enum class AudioUploaderEvents {
  PREUPLOAD, PREUPLOAD_FAILED, PRE_CHUNK, AFTER_CHUNK, CHUNK_FAILED, PRE_COVER, AFTER_COVER, COVER_FAILED,
  PRE_SUBMIT, SUBMIT_FAILED, AFTER_SUBMIT, COMPLETED, ABORTED, FAILED
};
// The name dispatched ("COMPLETE" for COMPLETED).
std::string_view event_name(AudioUploaderEvents event);

class AudioUploader : public AsyncEvent {
 public:
  // Measures the file now (an unreadable one throws the file system's error).
  AudioUploader(std::string path, SongMeta meta, Credential credential);

  // Runs the upload: the submit result, or nothing when aborted. A failure dispatches its step's
  // event, then FAILED, and is raised again. An entry the run needs without a known address (the
  // submission, and the lyrics and cover uploads when the song has them) fails it with ApiException
  // before any request.
  awaitable<std::optional<Json>> start();
  // Cancels the running upload, then dispatches ABORTED.
  awaitable<void> abort();

  const std::string& path() const { return path_; }
  const SongMeta& meta() const { return meta_; }
  std::int64_t song_id() const { return song_id_; }

 private:
  void emit(AudioUploaderEvents event, Json data);
  awaitable<Json> preupload();
  awaitable<Json> run();
  awaitable<Json> submit(const std::string& lrc_url, const std::string& cover_url);

  std::string path_;
  SongMeta meta_;
  Credential credential_;
  upos::UposFile file_;
  std::int64_t song_id_ = 0;
  CancellableTask task_;
};

// The lyrics URL of the uploaded LRC text.
awaitable<Json> upload_lrc(std::string lrc, std::int64_t song_id, Credential credential);
// Users matching a uid or a user name.
awaitable<Json> get_upinfo(std::string param, Credential credential);
// The cover URL. The picture must be under 3 MB and square (StatementException otherwise, before
// any request).
awaitable<Json> upload_cover(Picture cover, Credential credential);

}  // namespace mirawen::vidkit::audio_uploader
