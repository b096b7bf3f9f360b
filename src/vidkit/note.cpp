#include "vidkit/note.hpp"

#include "vidkit/utils/network.hpp"
#include "vidkit/utils/picture.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit::note {

awaitable<Json> upload_image(const Picture& image, const Credential& credential) {
  credential.raise_for_no_sessdata();
  credential.raise_for_no_bili_jct();
  // The scratch file must outlive the request that reads it.
  const PictureUploadFile upload = image._to_biliapifile();
  Api api(get_api("note", {"operate", "upload_img"}), credential);
  api.update_files({{"file", upload.file}});
  co_return co_await api.result();
}

}  // namespace mirawen::vidkit::note
