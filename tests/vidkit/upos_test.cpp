/*
 * Uploads small media files through the chunk uploader to a fake store and compares the requests
 * and bytes the store recorded with the expected ones. Each upload is a coroutine run to its end
 * inside the test, so its exceptions surface at the call. Data goes from the file through one PUT
 * per chunk to a completion request listing the parts. The tests follow that path with whole,
 * short and missing chunks, with retries, with a refused completion and with a file that changes
 * or is absent.
 */
#include "vidkit/utils/upos.hpp"

#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/upload_fixture.hpp"

#include <algorithm>
#include <set>

namespace mirawen::vidkit::upos {
namespace {

using test::FakeUploadStore;

// Runs an upload synchronously: the helper returns only once the coroutine has ended, so the
// store's records are complete when a test reads them.
class UposTest : public test::UploadTest {
 protected:
  // Uploads `path` with the answer of the fake store and an upload id.
  void upload(const std::string& path, Json answer) {
    // `answer` is the helper's own copy, so the caller's object stays without an id. The chunk
    // requests must repeat this value as `uploadId`.
    answer["upload_id"] = "up-1";
    test::run_coroutine(UposFileUploader(UposFile(path), answer).upload());
  }
};

TEST_F(UposTest, ChunksCoverTheFileAndTheStoreGetsItsBytes) {
  struct Row {
    const char* name;
    std::size_t size;
    int threads;
    int chunks;
    std::int64_t last_size;
  };
  // All rows use chunks of 100 bytes: 301 bytes split into 100, 100, 100 and 1, and 250 into 100,
  // 100 and 50.
  const Row rows[] = {
      {"three whole chunks", 300, 2, 3, 100},
      {"one byte more gives a fourth chunk of 1", 301, 3, 4, 1},
      {"an empty file sends no chunk", 0, 2, 0, 0},
      {"threads below 1 counts as 1", 250, 0, 3, 50},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one store, so without this the counts below would include the requests of
    // earlier rows.
    store.clear_requests();
    // Gives names such as `three300.mp4` and `one b301.mp4`; the space in the latter must survive
    // up to the completion's `name`.
    const std::string file = std::string(row.name).substr(0, 5) + std::to_string(row.size) + ".mp4";
    const std::string path = media(file, row.size);
    upload(path, test::preupload_answer(100, row.threads));

    auto puts = store.requests();
    std::erase_if(puts, [](const auto& r) { return r.method != "PUT"; });
    ASSERT_EQ(puts.size(), static_cast<std::size_t>(row.chunks));
    // Parallel chunks may arrive in any order. They are compared as numbers, since as text chunk
    // 10 would come before chunk 2.
    std::sort(puts.begin(), puts.end(),
              [](const auto& a, const auto& b) { return std::stoi(a.param("chunk")) < std::stoi(b.param("chunk")); });
    for (int n = 0; n < row.chunks; ++n) {
      const auto& put = puts[n];
      // The last chunk takes the rest and `end` is exclusive: for 301 bytes, chunk 3 has start
      // 300, end 301 and size 1.
      const std::int64_t size = n + 1 == row.chunks ? row.last_size : 100;
      EXPECT_EQ(put.param("partNumber"), std::to_string(n + 1));
      EXPECT_EQ(put.param("uploadId"), "up-1");
      EXPECT_EQ(put.param("chunks"), std::to_string(row.chunks));
      EXPECT_EQ(put.param("size"), std::to_string(size));
      EXPECT_EQ(put.param("start"), std::to_string(n * 100));
      EXPECT_EQ(put.param("end"), std::to_string(n * 100 + size));
      EXPECT_EQ(put.param("total"), std::to_string(row.size));
      EXPECT_EQ(put.header("x-upos-auth"), "auth-token");
      EXPECT_EQ(put.header("Cookie"), "");
    }
    const auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].param("profile"), "ugcfx/bup");
    EXPECT_EQ(done[0].param("name"), file);
    EXPECT_EQ(done[0].param("biz_id"), "4242");
    Json parts = Json::array();
    // Parts count from 1 although chunks count from 0. For the empty file the list stays empty,
    // yet one completion is still expected.
    for (int n = 1; n <= row.chunks; ++n) parts.push_back({{"partNumber", n}, {"eTag", "etag"}});
    EXPECT_EQ(Json::parse(done[0].body), Json({{"parts", parts}}));
    EXPECT_EQ(store.stored(file), test::read_file(path));
  }
}

// 450 bytes make five chunks, sent two at a time. Chunk 1 fails once and goes to the end of the
// queue, so the batches are {0, 1}, {2, 3} and {4, 1}: six tries.
TEST_F(UposTest, AFailedChunkIsRetriedInALaterBatchBehindTheUntried) {
  for (auto failure : {FakeUploadStore::ChunkFailure::status_500, FakeUploadStore::ChunkFailure::wrong_body,
                       FakeUploadStore::ChunkFailure::cut_connection}) {
    SCOPED_TRACE(static_cast<int>(failure));
    test::FakeUploadStore fresh;
    // Declared after `fresh`, so the mapping is undone before the store it points to is destroyed.
    test::ScopedEnv hosts_here("MIRAWEN_HOST_MAP", mapped(site, fresh));
    fresh.fail_chunk(1, failure);
    // A slow first chunk: a sliding window would start chunk 2 before chunk 0 ended.
    fresh.delay_chunk(0, std::chrono::milliseconds(150));
    const std::string path = media("five.mp4", 450);
    upload(path, test::preupload_answer(100, 2));

    const auto puts = fresh.puts();
    ASSERT_EQ(puts.size(), 6u);
    const std::vector<std::set<int>> batches = {{0, 1}, {2, 3}, {4, 1}};
    for (std::size_t b = 0; b < batches.size(); ++b) {
      // Compared as sets, because the two tries of one batch may start in either order.
      EXPECT_EQ((std::set<int>{puts[2 * b].chunk, puts[2 * b + 1].chunk}), batches[b]) << "batch " << b;
      if (b == 0) continue;
      // Each try of the earlier batches must have ended before this batch's first recorded try
      // began.
      for (std::size_t earlier = 0; earlier < 2 * b; ++earlier) {
        EXPECT_LT(puts[earlier].ended, puts[2 * b].started) << "batch " << b << " began before try " << earlier
                                                            << " ended";
      }
    }
    EXPECT_EQ(fresh.stored("five.mp4"), test::read_file(path));
  }
}

TEST_F(UposTest, AChunkThatKeepsFailingEndsTheUploadNamingIt) {
  // As many failures as there are tries allowed, so chunk 2 can never succeed.
  store.fail_chunk(2, FakeUploadStore::ChunkFailure::status_500, MAX_CHUNK_TRIES);
  const std::string path = media("stuck.mp4", 300);
  try {
    upload(path, test::preupload_answer(100, 3));
    FAIL() << "no error";
  } catch (const ApiException& e) {
    // The message counts chunks from 0, like the store: 300 bytes give chunks 0 to 2, so this is
    // the last one.
    EXPECT_NE(std::string(e.what()).find("分块 2"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Status 500"), std::string::npos) << e.what();
  }
  // No completion may be sent while a chunk is missing.
  EXPECT_TRUE(completions().empty());
  const auto puts = store.puts();
  EXPECT_EQ(std::count_if(puts.begin(), puts.end(), [](const auto& p) { return p.chunk == 2; }), MAX_CHUNK_TRIES);
}

TEST_F(UposTest, ACompletionRefusedRaisesTheStoreError) {
  const std::string path = media("done.mp4", 120);
  store.answer_completion({.status = 500, .body = "oops", .content_type = "text/plain", .delay = {}, .headers = {}});
  try {
    upload(path, test::preupload_answer(100, 2));
    FAIL() << "no error";
  } catch (const NetworkException& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()), "B 站服务器暂时出错（状态码 500）");
  }
  // A refusal can also come with status 200. The body then says `OK` 0 and holds no code, and the
  // exception carries -1.
  store.answer_completion(
      {.status = 200, .body = R"({"OK":0,"message":"分块缺失"})", .content_type = "application/json", .delay = {}, .headers = {}});
  try {
    upload(path, test::preupload_answer(100, 2));
    FAIL() << "no error";
  } catch (const ResponseCodeException& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_NE(std::string(e.what()).find("提交分 P 失败，原因: 分块缺失"), std::string::npos) << e.what();
  }
}

TEST_F(UposTest, AFileThatShrinksDuringTheUploadEndsItWithoutSendingShortChunks) {
  const std::string path = media("cut.mp4", 3000);
  // With one thread the chunks go one after another, so chunk 0 is done before the hook for chunk
  // 1 cuts the file.
  Json answer = test::preupload_answer(1000, 1);
  answer["upload_id"] = "up-1";
  ChunkHooks hooks;
  hooks.before = [&](const ChunkInfo& chunk) {
    // Leaves exactly the bytes of chunk 0, so chunk 1 would start at the new end of the file.
    if (chunk.number == 1) std::filesystem::resize_file(path, 1000);
  };
  // 3000 is the size from before the cut; the upload has to notice by itself that the file no
  // longer matches it.
  EXPECT_THROW(test::run_coroutine(upload_chunks(path, 3000, answer, upload_url(answer), hooks)),
               std::filesystem::filesystem_error);
  const auto puts = store.puts();
  ASSERT_EQ(puts.size(), 1u) << "nothing is sent once the file has changed";
  EXPECT_EQ(puts[0].chunk, 0);
  EXPECT_TRUE(completions().empty());
}

TEST_F(UposTest, AnUnreadableFileFailsWhenMeasured) {
  // The constructor itself throws, so a missing file is reported before an upload can start.
  EXPECT_THROW(UposFile((dir / "missing.mp4").string()), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace mirawen::vidkit::upos
