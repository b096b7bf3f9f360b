/*
 * Exercises pictures from loading through resizing, converting, saving and uploading, and decodes
 * the resulting bytes with libvips to check them. The base fixture makes its sample images anew
 * for a case, three with libvips and an animated one with ffmpeg. The second fixture adds a fake
 * site whose upload routes store the posted bytes under the path that their reply names, so a
 * later download of that address finds them. The map of stored files is shared by the route
 * handlers and the test bodies, which reach it under one mutex.
 */
#include "vidkit/utils/picture.hpp"

#include "utils/process.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/sign.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirawen::vidkit::picture_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename T>
T run(awaitable<T> a) {
  // The awaitable can be moved but not copied, and running it uses it up.
  return test::run_coroutine(std::move(a));
}

// A width x height picture of one colour, encoded by its extension.
std::string encoded(int width, int height, const std::string& extension, int red = 200) {
  // libvips has to be started before its first use; starting it again is harmless, so the helper
  // does it on every call.
  if (VIPS_INIT("mirawen-test") != 0) throw std::runtime_error("libvips could not start");
  // black() gives zeros in three bands, and adding a vector adds one number to each band, so with
  // the default red every pixel becomes 200, 80, 40.
  vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) +
                       std::vector<double>{static_cast<double>(red), 80, 40};
  // The addition yields floating-point pixels; the cast brings them back to 8 bits a band before
  // encoding.
  image = image.cast(VIPS_FORMAT_UCHAR);
  void* data = nullptr;
  std::size_t length = 0;
  // The suffix picks the encoder, so "png" is passed as ".png". libvips allocates the buffer and
  // leaves it to the caller to free.
  image.write_to_buffer(("." + extension).c_str(), &data, &length);
  // Copied with its length because encoded images contain zero bytes, and copied before g_free
  // releases the buffer.
  std::string out(static_cast<const char*>(data), length);
  g_free(data);
  return out;
}

// What libvips reads from encoded bytes. The height is that of one frame, also for an animation.
struct Decoded {
  int width = 0;
  int height = 0;
  int pages = 1;
  std::string loader;
};

Decoded decode(const std::string& bytes) {
  // The loader is found from the bytes themselves, not from a file name, so its name tells the
  // real format. libvips reads from the caller's string without copying it, so the string must
  // outlive the image.
  vips::VImage image = vips::VImage::new_from_buffer(bytes, "");
  // Only the animated formats know the frame count option.
  const std::string loader = image.get_string("vips-loader");
  // Without n = -1 only the first frame is loaded. With it the frames come stacked in one tall
  // image.
  if (loader.starts_with("gif") || loader.starts_with("webp")) {
    image = vips::VImage::new_from_buffer(bytes, "", vips::VImage::option()->set("n", -1));
  }
  Decoded d{image.width(), image.height(), 1, image.get_string("vips-loader")};
  // A zero type means that the field is absent, as for formats without frames; pages then stays 1.
  if (image.get_typeof("n-pages") != 0) d.pages = image.get_int("n-pages");
  // Three frames of 24 rows load as an image 72 rows high, so the height of one frame is taken
  // from page-height, 24.
  if (d.pages > 1) d.height = image.get_int("page-height");
  return d;
}

class PictureTest : public testing::Test {
 protected:
  // The first three calls change state outside the fixture, so they run before each case builds
  // its files.
  void SetUp() override {
    detail::reset_request_settings_for_tests();
    refresh_buvid();
    refresh_bili_ticket();
    test::write_file(dir / "square.png", encoded(300, 300, "png"));
    test::write_file(dir / "photo.jpg", encoded(64, 48, "jpg"));
    test::write_file(dir / "still.webp", encoded(40, 30, "webp"));
    // Five frames a second for 0.6 seconds give the 3 frames that the conversion test expects.
    // ffmpeg must be on the path.
    auto made = utils::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=32x24:rate=5:duration=0.6", (dir / "moving.gif").string()},
                                   {.timeout = 60s, .input = {}, .env = {}, .cwd = {}, .merge_stderr = false});
    // A fatal failure in SetUp keeps the test body from running, so no case goes on without
    // moving.gif.
    ASSERT_TRUE(made.ok()) << made.err << made.error;
  }

  test::TempDir dir;
};

TEST_F(PictureTest, FilesOfEveryFormatLoadAndResizeExactly) {
  struct Row {
    const char* file;
    const char* type;
    int width;
    int height;
    const char* loader;
  };
  // The loader column is libvips's name for the decoder of that format. It shows that the bytes
  // are of the type the picture claims.
  const Row rows[] = {
      {"square.png", "png", 300, 300, "pngload_buffer"},
      {"photo.jpg", "jpg", 64, 48, "jpegload_buffer"},
      {"still.webp", "webp", 40, 30, "webpload_buffer"},
      {"moving.gif", "gif", 32, 24, "gifload_buffer"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    Picture p = Picture::from_file(dir / r.file);
    EXPECT_EQ(p.url, "file://" + (dir / r.file).string());
    EXPECT_EQ(p.imageType, r.type);
    EXPECT_EQ(p.width, r.width);
    EXPECT_EQ(p.height, r.height);
    // Loading keeps the file's bytes as they are, with no re-encoding.
    EXPECT_EQ(p.content, test::read_file(dir / r.file));

    // None of the samples is twice as wide as high, so 100 x 50 shows that the size is taken
    // exactly and the proportions are not kept.
    p.resize(100, 50);
    EXPECT_EQ(p.width, 100);
    EXPECT_EQ(p.height, 50);
    EXPECT_EQ(p.imageType, r.type);
    // The fields could change while the bytes stayed old, so the new content is decoded as well.
    const Decoded d = decode(p.content);
    EXPECT_EQ(d.width, 100);
    EXPECT_EQ(d.height, 50);
    EXPECT_EQ(d.loader, r.loader);
  }
}

TEST_F(PictureTest, ConversionReencodesAndFileWritingKeepsFrames) {
  Picture png = Picture::from_file(dir / "square.png");
  png.convert_format("jpg");
  EXPECT_EQ(png.imageType, "jpg");
  EXPECT_EQ(decode(png.content).loader, "jpegload_buffer");
  EXPECT_EQ(png.width, 300);

  Picture gif = Picture::from_file(dir / "moving.gif");
  // Kept for comparison, since to_file changes the picture's url but must leave its content alone.
  const std::string original = gif.content;
  // The extension of the target picks the format: the first is a GIF again, the second an animated
  // WebP.
  for (const char* target : {"copy.gif", "copy.webp"}) {
    SCOPED_TRACE(target);
    gif.to_file(dir / target);
    EXPECT_EQ(gif.url, "file://" + (dir / target).string());
    const Decoded d = decode(test::read_file(dir / target));
    EXPECT_EQ(d.pages, 3);
    EXPECT_EQ(d.width, 32);
    EXPECT_EQ(d.height, 24);
  }
  EXPECT_EQ(gif.content, original);
  // A still format takes the first frame.
  gif.to_file(dir / "frame.png");
  // The frames stacked in one still image would be 72 high; 24 means a single frame was written.
  EXPECT_EQ(decode(test::read_file(dir / "frame.png")).height, 24);
}

// 1536 bytes are 1.5 KB and round to 2, and 2560 bytes are 2.5 KB and also round to 2, where
// rounding half up would give 3. 3584 bytes are 3.5 KB and round to 4.
TEST_F(PictureTest, SizeIsKilobytesRoundedHalfToEven) {
  const std::string png = encoded(8, 8, "png");
  // Makes sure that resize() below pads the image and does not cut it, and that 3584 - png.size()
  // cannot wrap around.
  ASSERT_LT(png.size(), 1536u);
  // Bytes after the image's end are kept and counted.
  for (std::size_t length : {std::size_t{1536}, std::size_t{2560}}) {
    SCOPED_TRACE(length);
    std::string padded = png;
    padded.resize(length, '\0');
    const Picture p = Picture::from_content(padded, "png");
    ASSERT_TRUE(p.size);
    EXPECT_EQ(*p.size, 2.0);
    EXPECT_EQ(p.width, 8);
    EXPECT_TRUE(p.url.starts_with("bytes://"));
  }
  EXPECT_EQ(*Picture::from_content(png + std::string(3584 - png.size(), '\0'), "png").size, 4.0);  // 3.5
  const Json listed = Picture::from_content(png, "png").to_json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["img_width"], 8);
  // The given type does not stand in for decoding: bytes that are no image throw at construction.
  EXPECT_THROW(Picture::from_content("<html>not found</html>", "png"), vips::VError);
}

TEST_F(PictureTest, ConcurrentConversionsKeepTheirOwnBytes) {
  test::TempDir scratch;
  // Set before the threads start, because changing the environment while another thread reads it
  // is a data race. Declared after scratch, so it is destroyed before the directory.
  test::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  // An exception leaving a thread's function would end the process, so the worker turns it into a
  // recorded failure.
  auto worker = [](int width, int height, std::vector<std::string>& failures) {
    try {
      Picture p = Picture::from_content(encoded(width, height, "png"), "png");
      for (int i = 0; i < 15; ++i) {
        // Even steps go to jpg and odd ones to png. The picture starts as png, so each of the 15
        // steps changes the format.
        p.convert_format(i % 2 ? "png" : "jpg");
        const Decoded d = decode(p.content);
        // The threads use different sizes, 70x50 and 33x90, so bytes mixed up between them show as
        // a wrong size.
        if (d.width != width || d.height != height || p.width != width) {
          failures.push_back(std::to_string(width) + "x" + std::to_string(height) + " became " +
                             std::to_string(d.width) + "x" + std::to_string(d.height));
        }
      }
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  };
  // One list for each thread, read after the joins, so they need no lock.
  std::vector<std::string> first, second;
  std::thread a(worker, 70, 50, std::ref(first));
  std::thread b(worker, 33, 90, std::ref(second));
  a.join();
  b.join();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(first.empty()) << first.front();
  EXPECT_TRUE(second.empty()) << second.front();
  EXPECT_TRUE(fs::is_empty(scratch.path()));  // every scratch file removed
}

// ---- the site: downloads and uploads ------------------------------------------------------------

class PictureSiteTest : public PictureTest {
 protected:
  // The base fixture's files are needed here too, and overriding SetUp would otherwise skip making
  // them.
  void SetUp() override {
    PictureTest::SetUp();
    site.get("/bfs/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      const auto it = stored.find(req.path);
      if (it == stored.end()) {
        res.status = 404;
        res.set_content("<html>404</html>", "text/html");
        return;
      }
      // Sent as image/png even for a .webp path, so a test that sees webp knows the type did not
      // come from this header.
      res.set_content(it->second, "image/png");
    });
    site.route("POST", "/x/dynamic/feed/draw/upload_bfs", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      stored["/bfs/new_dyn/uploaded.png"] = req.get_file_value("file_up").content;
      // The size 1.23 is no whole number of kilobytes, so it cannot be mistaken for a size
      // computed from the bytes.
      res.set_content(test::FakeSite::envelope(0, "0",
                                               {{"image_url", "https://i0.hdslb.com/bfs/new_dyn/uploaded.png"},
                                                {"image_width", 300},
                                                {"image_height", 300},
                                                {"img_size", 1.23}}),
                      "application/json");
    });
    site.route("POST", "/x/note/image/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      stored["/bfs/note/noted.png"] = req.get_file_value("file").content;
      res.set_content(test::FakeSite::envelope(0, "0", {{"location", "//i0.hdslb.com/bfs/note/noted.png"}}),
                      "application/json");
    });
  }

  test::FakeSite site;
  // Members are initialised in the order they are declared, so this must stay below site, whose
  // map_hosts() it calls.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  std::mutex mutex;
  std::map<std::string, std::string> stored;
  const Credential account = Credential({.sessdata = "sess", .bili_jct = "jct", .dedeuserid = "7"});
};

TEST_F(PictureSiteTest, LoadUrlWithoutSchemeTakesHttpsAndTheExtensionBeforeTheQuery) {
  {
    // The block releases the lock before the download; the route handler takes the same mutex and
    // would otherwise wait for it.
    std::lock_guard lock(mutex);
    stored["/bfs/face/a.b.webp"] = test::read_file(dir / "still.webp");
  }
  // The name has two dots and a query, so the type has to come from the last dot before the
  // question mark.
  const Picture p = run(Picture::load_url("//i0.hdslb.com/bfs/face/a.b.webp?w=40"));
  EXPECT_EQ(p.url, "https://i0.hdslb.com/bfs/face/a.b.webp?w=40");
  EXPECT_EQ(p.imageType, "webp");
  EXPECT_EQ(p.width, 40);
  const auto sent = site.requests_to("/bfs/face/a.b.webp").at(0);
  EXPECT_EQ(sent.header("Referer"), p.url);
  EXPECT_TRUE(sent.cookies.empty());

  // An error page is taken as the content and fails to decode.
  EXPECT_THROW(run(Picture::load_url("https://i0.hdslb.com/bfs/face/missing.png")), vips::VError);
}

TEST_F(PictureSiteTest, UploadTakesTheSitesFiguresAndDownloadsTheImage) {
  Picture p = Picture::from_file(dir / "square.png");
  const std::string bytes = p.content;
  run(p.upload(account));
  EXPECT_EQ(p.url, "https://i0.hdslb.com/bfs/new_dyn/uploaded.png");
  ASSERT_TRUE(p.size);
  EXPECT_EQ(*p.size, 1.23);
  EXPECT_EQ(p.width, 300);
  // The content is now the downloaded copy. It equals the old bytes because the fake site serves
  // what was posted, so the request count below is what proves the download.
  EXPECT_EQ(p.content, bytes);
  EXPECT_EQ(site.count("/bfs/new_dyn/uploaded.png"), 1u);
  const auto sent = site.requests_to("/x/dynamic/feed/draw/upload_bfs").at(0);
  EXPECT_EQ(sent.param("biz"), "new_dyn");
  EXPECT_EQ(sent.param("category"), "daily");
  EXPECT_EQ(sent.param("csrf"), "jct");
  EXPECT_EQ(p.to_json()[0]["img_size"], 1.23);

  // No upload without the account's cookies.
  Picture other = Picture::from_file(dir / "photo.jpg");
  EXPECT_THROW(run(other.upload(Credential({.sessdata = "sess"}))), CredentialNoBiliJctException);
  // Still 1 from the first upload: the refusal came before anything was sent.
  EXPECT_EQ(site.count("/x/dynamic/feed/draw/upload_bfs"), 1u);
}

TEST_F(PictureSiteTest, NoteUploadGivesANewPictureAndLeavesThisOne) {
  const Picture p = Picture::from_file(dir / "photo.jpg");
  const Picture uploaded = run(p.upload_by_note(account));
  EXPECT_EQ(uploaded.url, "https://i0.hdslb.com/bfs/note/noted.png");
  EXPECT_EQ(uploaded.content, p.content);
  EXPECT_EQ(p.url, "file://" + (dir / "photo.jpg").string());
  // With bili_jct alone the missing sessdata is reported.
  EXPECT_THROW(run(p.upload_by_note(Credential({.bili_jct = "jct"}))), CredentialNoSessdataException);
}

}  // namespace
}  // namespace mirawen::vidkit::picture_test
