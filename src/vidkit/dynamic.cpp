#include "vidkit/dynamic.hpp"

#include "vidkit/utils/network.hpp"
#include "vidkit/utils/picture.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::dynamic {

awaitable<Json> upload_image(const Picture& image, const Credential& credential, Json data) {
  credential.raise_for_no_sessdata();
  credential.raise_for_no_bili_jct();
  // The scratch file must outlive the request that reads it.
  const PictureUploadFile upload = image._to_biliapifile();
  Api api(get_api("dynamic", {"send", "upload_img"}), credential);
  api.update_data(std::move(data));
  api.update_files({{"file_up", upload.file}});
  co_return co_await api.result();
}

awaitable<Json> upload_image(const Picture& image, const Credential& credential) {
  co_return co_await upload_image(image, credential, Json{{"biz", "new_dyn"}, {"category", "daily"}});
}

}  // namespace mirawen::vidkit::dynamic
