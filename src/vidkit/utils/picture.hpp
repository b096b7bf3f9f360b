#pragma once
// `Picture`, the image value of the site client: encoded bytes with their size, format and address,
// loaded from a web address, a file or bytes, converted, resized, written and uploaded.
//
// The image library works on files. Every operation writes the bytes to a scratch file of its own
// (a private, uniquely named file in the temporary folder, removed when the operation ends), so
// pictures converted at the same moment, in one process or several, never see each other's bytes.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/clients/base.hpp"
#include "vidkit/credential.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::vidkit {

// A private (0600), uniquely named file in the system's temporary folder whose name ends in
// "." + `extension`, holding `content`; removed with the object.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view extension, std::string_view content = {});
  ~ScratchFile();
  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string read() const;

 private:
  std::filesystem::path path_;
};

// A picture written out for an upload form; the file lives as long as this object.
struct PictureUploadFile {
  ScratchFile scratch;
  BiliAPIFile file;
};

class Picture {
 public:
  // Downloads an image (an address without scheme gets "https:"); the HTTP status is not checked,
  // so an error page fails to decode. The extension comes from the address's last segment.
  static awaitable<Picture> load_url(std::string url);
  // The extension is the text after the last "." of the file name.
  static Picture from_file(const std::filesystem::path& path);
  static Picture from_content(std::string content, std::string format);

  // Uploads through the dynamic area and takes the site's address, size and dimensions, then
  // downloads the uploaded image as the content.
  awaitable<void> upload(const Credential& credential);
  // Uploads through the note area; a new picture loaded from the uploaded address (this one is
  // unchanged).
  awaitable<Picture> upload_by_note(const Credential& credential) const;

  // Each re-encodes the content and returns this picture. Undecodable bytes throw vips::VError.
  Picture& convert_format(const std::string& new_format);
  // Exactly `width` by `height` pixels; the aspect ratio is not kept.
  Picture& resize(int width, int height);
  // Writes the image in the format `path`'s extension names (every frame of a WebP or GIF kept
  // when the target format is one of those) and sets `url` to "file://" + path.
  Picture& to_file(const std::filesystem::path& path);

  // [{img_src, img_width, img_height, img_size}], the site's picture list.
  Json to_json() const;
  PictureUploadFile _to_biliapifile() const;

  // "Picture(height='…', width='…', imageType='…', size=…, url='…')".
  std::string str() const;

  int height = -1;
  std::string imageType;
  // Kilobytes: the content's length / 1024 rounded half to even after loading, the site's figure
  // after upload; absent before either.
  std::optional<double> size;
  std::string url;
  int width = -1;
  std::string content;

 private:
  // Size, width, height and imageType from the content decoded as `extension`.
  void read_metadata(const std::string& extension);
};

}  // namespace mirawen::vidkit
