#pragma once
// Notes: a viewer's note on a video. A public note is published as an article (named by its cvid),
// a private one is named by the video's aid and the note id. The handle reads the note, converts its
// rich text into nodes rendered as Markdown or JSON, loads its pictures, and likes, favourites and
// coins public notes through the article entries. Beside it the picture upload of the note area.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/article.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/utils/picture.hpp"
#include "vidkit/utils/utils.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit::note {

// Uploads a picture for a note (file field `file`) and returns the reply's data, whose `location`
// is the image's address without scheme ("//..."). Needs SESSDATA and bili_jct.
awaitable<Json> upload_image(const Picture& image, const Credential& credential);

enum class NoteType { PUBLIC, PRIVATE };
std::string_view value(NoteType type);  // "public", "private"

// One node of a note's content; the kinds (text, bold, strike-through, underline, colour, size,
// image) derive from it.
class Node {
 public:
  virtual ~Node() = default;
  virtual std::string markdown() const = 0;
  virtual Json json() const = 0;
};
using NodeList = std::vector<std::unique_ptr<Node>>;

// The content text of a note's detail (a JSON list of insert operations with HTML character
// references) as nodes. Text that is not JSON throws the JSON decoder's error.
NodeList parse_content(std::string_view content);

class Note {
 public:
  // A private note needs a non-zero aid and note id, a public one a non-zero cvid (ArgsException).
  // Ids that do not apply are -1.
  Note(std::optional<std::int64_t> cvid, std::optional<std::int64_t> aid, std::optional<std::int64_t> note_id,
       NoteType type = NoteType::PUBLIC, Credential credential = {});

  std::int64_t get_cvid() const { return cvid_; }
  std::int64_t get_aid() const { return aid_; }
  std::int64_t get_note_id() const { return note_id_; }
  const Credential& credential() const { return credential_; }

  // Public notes only (StatementException "未满足条件" otherwise, before any request).
  article::Article turn_to_article() const;

  // A fresh request each time; the detail is kept for get_images_raw_info.
  awaitable<Json> get_info();
  awaitable<Json> get_private_note_info();
  awaitable<Json> get_public_note_info();
  // The `imageUpload` maps of the content, in order (the kept detail, fetched when there is none).
  awaitable<Json> get_images_raw_info();
  awaitable<std::vector<Picture>> get_images();
  // Public notes: the article page's state and its kind, read without the account.
  awaitable<std::pair<Json, InitialDataType>> get_all();

  // Public notes, need SESSDATA.
  awaitable<Json> set_like(bool status = true);
  awaitable<Json> set_favorite(bool status = true);
  awaitable<Json> add_coins();

  awaitable<void> fetch_content();
  // Both fail with ApiException "请先调用 fetch_content()" before fetch_content.
  std::string markdown() const;
  Json json() const;

 private:
  struct Parsed;
  const Parsed& parsed() const;
  void require(NoteType type) const;

  NoteType type_;
  std::int64_t cvid_ = -1;
  std::int64_t aid_ = -1;
  std::int64_t note_id_ = -1;
  Credential credential_;
  std::shared_ptr<const Json> detail_;
  std::shared_ptr<const Parsed> parsed_;
};

}  // namespace mirawen::vidkit::note
