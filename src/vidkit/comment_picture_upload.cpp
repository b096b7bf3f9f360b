/*
 * Uploads one encoded picture by way of a scratch file: `_to_biliapifile` writes the bytes to
 * disk, and `upload_image` sends that file and then deletes it.
 */
#include "vidkit/comment_picture_upload.hpp"

#include "utils/text.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace mirawen::vidkit {

Picture Picture::from_content(std::string content, std::string format) {
  Picture picture;
  picture.content = std::move(content);
  picture.imageType = std::move(format);
  return picture;
}

BiliAPIFile Picture::_to_biliapifile() const {
  // A fresh name per upload: concurrent uploads and other users of the folder cannot swap the file.
  const auto path = std::filesystem::temp_directory_path() / ("mirawen-upload-" + get_deviceid("", true) + "." + imageType);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A stream reports write errors only through its state, so the flush brings out a failed write
  // here, before a truncated file could be sent.
  if (!out.flush()) throw std::filesystem::filesystem_error("cannot write the upload file", path, std::make_error_code(std::errc::io_error));
  // Only the media type is lowercased and mapped: "JPG" gives "image/jpeg", while the file name
  // keeps ".JPG".
  const std::string type = utils::ascii_lower(imageType);
  return {path.string(), "image/" + (type == "jpg" ? std::string("jpeg") : type)};
}

namespace dynamic {

awaitable<Json> upload_image(Picture image, Credential credential, Json data) {
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  Api api = entry_api("dynamic", "send.upload_img", std::move(credential));
  const BiliAPIFile file = image._to_biliapifile();
  api.update_data(data.is_null() ? Json{{"biz", "new_dyn"}, {"category", "daily"}} : std::move(data));
  api.update_files({{"file_up", file}});
  // The failure is held back so that the file is removed on success and on error alike, then
  // rethrown unchanged.
  std::exception_ptr failure;
  Json reply;
  try {
    reply = co_await api.result();
  } catch (...) {
    failure = std::current_exception();
  }
  // With an error code `remove` does not throw on a filesystem error, so a failed removal cannot
  // replace the upload's own result.
  std::error_code ignored;
  std::filesystem::remove(file.path, ignored);
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

}  // namespace dynamic

}  // namespace mirawen::vidkit
