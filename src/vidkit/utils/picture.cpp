/*
 * Holds a picture as encoded bytes and goes through libvips whenever it must decode or re-encode
 * them. The loaders fill content and url first, then call read_metadata, which decodes that
 * content to set size, dimensions and imageType. convert_format and resize write content to one
 * scratch file, save the result to a second, read it back and refresh the metadata the same way.
 * The uploads hand the picture to the dynamic or note area and download the result through
 * load_url.
 */
#include "vidkit/utils/picture.hpp"

#include "utils/text.hpp"
#include "vidkit/dynamic.hpp"
#include "vidkit/note.hpp"
#include "vidkit/utils/transport.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace mirawen::vidkit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDownloadUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/116.0.0.0 "
    "Safari/537.36 Edg/116.0.1938.54";

// Every decode passes through here by way of open_image. If the start throws, call_once leaves the
// flag unset, so the next call tries again.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("mirawen") != 0) throw std::runtime_error("libvips could not start");
  });
}

// The scratch name's suffix: the extension when it is a plain word the library can read as a
// format, else a neutral one (loading goes by content, not by name).
std::string scratch_suffix(std::string_view extension) {
  // "jpg" gives ".jpg"; an empty text, "a/b" or a word of 17 letters gives ".img". For a file to
  // be written, libvips picks the encoder from this suffix.
  const bool plain = !extension.empty() && extension.size() <= 16 &&
                     extension.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") ==
                         std::string_view::npos;
  return "." + (plain ? std::string(extension) : std::string("img"));
}

// A fresh decode of the file. Loading through a source of its own keeps the library's operation
// cache (keyed by file name) from answering with an earlier scratch file that had the same name.
vips::VImage open_image(const fs::path& path, bool all_frames = false) {
  ensure_vips();
  auto options = vips::VImage::option();
  // -1 asks for every page, which libvips stacks vertically into one tall image, so height() is
  // then the sum over the frames. Without it the loader's default of one page applies.
  if (all_frames) options->set("n", -1);
  return vips::VImage::new_from_source(vips::VSource::new_from_file(path.c_str()), "", options);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("无法读取文件: " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "a.tar.gz" gives "gz", "a." gives an empty text, and a name without a dot comes back whole.
std::string extension_of_name(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// The address's last "/"-segment, the text after its last ".", cut at the first "?".
std::string extension_of_url(std::string_view url) {
  // "/a/b.png?w=1" is narrowed to "b.png?w=1", then "png?w=1", then "png".
  const auto slash = url.rfind('/');
  std::string segment(slash == std::string_view::npos ? url : url.substr(slash + 1));
  std::string ext = extension_of_name(segment);
  return ext.substr(0, ext.find('?'));
}

bool animated_format(std::string_view ext) {
  const std::string lower = utils::ascii_lower(ext);
  return lower == "gif" || lower == "webp";
}

// Matches by prefix because libvips loader names carry an ending, as in "pngload_source".
std::string mime_of_loader(const std::string& loader) {
  if (loader.starts_with("png")) return "image/png";
  if (loader.starts_with("jpeg")) return "image/jpeg";
  if (loader.starts_with("webp")) return "image/webp";
  if (loader.starts_with("gif")) return "image/gif";
  if (loader.starts_with("tiff")) return "image/tiff";
  if (loader.starts_with("heif")) return "image/heif";
  if (loader.starts_with("svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The content with undecodable bytes dropped.
std::string utf8_dropping_invalid(std::string_view bytes) {
  std::string text = utils::fix_utf8(bytes);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // After an erase the following text has moved to the same index, so the search resumes there and
  // finds adjacent marks too.
  for (auto at = text.find(kReplacement); at != std::string::npos; at = text.find(kReplacement, at)) {
    text.erase(at, kReplacement.size());
  }
  return text;
}

std::string number_text(double value) {
  // 12.0 prints as "12" and 12.5 as "12.5". The bound keeps the cast within long long; NaN and
  // infinity fall through to the JSON form, "null".
  if (std::nearbyint(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  return Json(value).dump();
}

}  // namespace

// ---- ScratchFile ------------------------------------------------------------------------------

ScratchFile::ScratchFile(std::string_view extension, std::string_view content) {
  const std::string suffix = scratch_suffix(extension);
  // mkstemps replaces the six X's in place and must be told the suffix length, 4 for ".png", to
  // find them.
  std::string name = (fs::temp_directory_path() / "mirawen-picture-XXXXXX").string() + suffix;
  // mkstemps creates the file 0600 with O_EXCL, so the name is ours alone.
  const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "无法创建临时文件");
  path_ = name;
  std::size_t written = 0;
  // write may take fewer bytes than offered, so each round continues after those already written.
  // Empty content skips the loop and leaves an empty file, which is how the target files start.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and remove may overwrite errno.
      const int error = errno;
      ::close(fd);
      // The destructor does not run for an object whose constructor throws, so the file is removed
      // here.
      std::error_code ec;
      fs::remove(path_, ec);
      throw std::system_error(error, std::generic_category(), "无法写入临时文件");
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

ScratchFile::~ScratchFile() {
  // An empty path marks a moved-from object, which owns no file.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

// A moved-from path has unspecified content; exchange makes it empty for certain, so only the new
// owner removes the file.
ScratchFile::ScratchFile(ScratchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  // Without this test, self-assignment would delete the file the object still owns.
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::string ScratchFile::read() const { return read_bytes(path_); }

// ---- Picture ----------------------------------------------------------------------------------

void Picture::read_metadata(const std::string& extension) {
  ScratchFile scratch(extension, content);
  vips::VImage image = open_image(scratch.path());
  // 2560 bytes are 2.5 and become 2; 3584 bytes are 3.5 and become 4.
  const auto bytes = static_cast<double>(fs::file_size(scratch.path()));
  // nearbyint rounds halves to even in the default rounding mode.
  size = std::nearbyint(bytes / 1024.0);
  height = image.height();
  width = image.width();
  // The caller's label is stored as given, not the format libvips detected.
  imageType = extension;
}

awaitable<Picture> Picture::load_url(std::string url) {
  if (url.starts_with("//")) url = "https:" + url;
  BiliRequest request;
  request.url = url;
  request.headers = {{"User-Agent", kDownloadUserAgent}, {"Referer", url}};
  const BiliAPIResponse reply = co_await site_request(std::move(request));
  Picture picture;
  picture.content = reply.raw;
  picture.url = url;
  picture.read_metadata(extension_of_url(url));
  co_return picture;
}

Picture Picture::from_file(const fs::path& path) {
  Picture picture;
  picture.content = read_bytes(path);
  picture.url = "file://" + path.string();
  picture.read_metadata(extension_of_name(path.filename().string()));
  return picture;
}

Picture Picture::from_content(std::string content, std::string format) {
  Picture picture;
  // Must come before the move below, which empties the parameter. The whole remaining text goes
  // into url, so it grows with the image.
  picture.url = "bytes://" + utf8_dropping_invalid(content);
  picture.content = std::move(content);
  picture.read_metadata(format);
  return picture;
}

awaitable<void> Picture::upload(const Credential& credential) {
  const Json reply = co_await dynamic::upload_image(*this, credential);
  height = reply.at("image_height").get<int>();
  width = reply.at("image_width").get<int>();
  url = reply.at("image_url").get<std::string>();
  size = reply.at("img_size").get<double>();
  // Only the bytes are taken from the reloaded picture: size stays the site's figure and imageType
  // keeps its earlier value.
  content = (co_await load_url(url)).content;
}

awaitable<Picture> Picture::upload_by_note(const Credential& credential) const {
  const Json reply = co_await note::upload_image(*this, credential);
  // The scheme is put directly in front, so location has to begin with "//".
  co_return co_await load_url("https:" + reply.at("location").get<std::string>());
}

Picture& Picture::convert_format(const std::string& new_format) {
  ScratchFile source(imageType, content);
  vips::VImage image = open_image(source.path());
  ScratchFile target(new_format);
  image.write_to_file(target.path().c_str());
  // Content is replaced only after the write succeeded, so a failed decode or encode leaves the
  // picture as it was.
  content = target.read();
  read_metadata(new_format);
  return *this;
}

Picture& Picture::resize(int new_width, int new_height) {
  if (new_width <= 0 || new_height <= 0) throw std::invalid_argument("图片尺寸必须为正数");
  ScratchFile source(imageType, content);
  vips::VImage image = open_image(source.path());
  // The first factor is horizontal, and vscale sets the vertical one, which would otherwise equal
  // it. Taking 200x100 to 100x100 gives 0.5 and 1.0.
  vips::VImage scaled =
      image.resize(static_cast<double>(new_width) / image.width(),
                   vips::VImage::option()->set("vscale", static_cast<double>(new_height) / image.height()));
  ScratchFile target(imageType);
  scaled.write_to_file(target.path().c_str());
  content = target.read();
  read_metadata(imageType);
  return *this;
}

Picture& Picture::to_file(const fs::path& path) {
  ScratchFile source(imageType, content);
  // Both ends must be animated formats; a PNG target would otherwise receive the frames stacked in
  // one tall image.
  const bool frames = animated_format(imageType) && animated_format(extension_of_name(path.filename().string()));
  vips::VImage image = open_image(source.path(), frames);
  image.write_to_file(path.c_str());
  url = "file://" + path.string();
  return *this;
}

Json Picture::to_json() const {
  Json item = {{"img_src", url}, {"img_width", width}, {"img_height", height}};
  // An absent size is sent as an empty string, not null.
  item["img_size"] = size ? Json(*size) : Json("");
  return Json::array({item});
}

PictureUploadFile Picture::_to_biliapifile() const {
  ScratchFile scratch(imageType, content);
  vips::VImage image = open_image(scratch.path());
  const char* loader = nullptr;
  std::string mime = "application/octet-stream";
  // The type follows the loader that recognised the content, not imageType. The name belongs to
  // the image, so it is used while the image is alive.
  if (vips_image_get_string(image.get_image(), "vips-loader", &loader) == 0 && loader) mime = mime_of_loader(loader);
  BiliAPIFile file{scratch.path().string(), mime};
  // Moving the scratch file hands over its path without touching the disk, so the path copied into
  // file stays valid while the returned object lives.
  return PictureUploadFile{std::move(scratch), std::move(file)};
}

// An absent size leaves nothing after "size=".
std::string Picture::str() const {
  return "Picture(height='" + std::to_string(height) + "', width='" + std::to_string(width) + "', imageType='" +
         imageType + "', size=" + (size ? number_text(*size) : std::string()) + ", url='" + url + "')";
}

}  // namespace mirawen::vidkit
