#pragma once
// A fixture for the upload areas: the fake site and the fake upload store on loopback, the site's
// hosts mapped to the site and the store hosts to the store, and a scratch folder for media files.

#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include "support/fake_site.hpp"
#include "support/fake_upload_store.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string>

namespace mirawen::test {

// A square PNG of one colour.
inline std::string square_png(int side) {
  if (VIPS_INIT("mirawen-test") != 0) throw std::runtime_error("libvips could not start");
  vips::VImage image = (vips::VImage::black(side, side, vips::VImage::option()->set("bands", 3)) +
                        std::vector<double>{200, 80, 40})
                           .cast(VIPS_FORMAT_UCHAR);
  void* data = nullptr;
  std::size_t length = 0;
  image.write_to_buffer(".png", &data, &length);
  std::string out(static_cast<const char*>(data), length);
  g_free(data);
  return out;
}

class UploadTest : public testing::Test {
 protected:
  void SetUp() override { vidkit::detail::reset_request_settings_for_tests(); }

  static std::string mapped(FakeSite& site, FakeUploadStore& store) {
    std::string map = site.host_map();
    for (const auto& host : FakeUploadStore::store_hosts()) map += "," + host + "=" + store.base_url();
    return map;
  }

  // A file of `size` bytes whose every chunk differs, so a misplaced chunk shows.
  std::string media(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    write_file(dir / name, bytes);
    return (dir / name).string();
  }

  // Store requests other than chunks: the upload-id and completion requests, in order.
  std::vector<RecordedRequest> completions() const {
    std::vector<RecordedRequest> out;
    for (auto& r : store.requests()) {
      if (r.method == "POST" && r.query.count("uploads") == 0 && !r.path.starts_with("/probe/")) out.push_back(r);
    }
    return out;
  }

  FakeSite site;
  FakeUploadStore store;
  ScopedEnv hosts{"MIRAWEN_HOST_MAP", mapped(site, store)};
  TempDir dir;
};

}  // namespace mirawen::test
