#pragma once
// The upload store's chunked upload: a file measured once, sent in numbered chunks of the
// preupload answer's `chunk_size` (at most `threads` requests in flight, one chunk each in
// memory), then a completion request listing the parts. Store requests go straight to the
// transport of the current event loop: no cookies, default headers or reply-code processing.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mirawen::vidkit::upos {

// Tries of one chunk before the upload gives up with an error naming it.
inline constexpr int MAX_CHUNK_TRIES = 5;

// The file's length in bytes, read through once in blocks of 1024 bytes; an unreadable file throws
// std::filesystem::filesystem_error.
std::int64_t measure_file(const std::string& path);

struct UposFile {
  explicit UposFile(std::string path);
  std::string path;
  std::int64_t size = 0;
};

// "https:" + `endpoint` + "/" + `upos_uri` without its "upos://".
std::string upload_url(const Json& preupload);

// One chunk as the loop reports it; `info` says why a try failed.
struct ChunkInfo {
  int number = 0;  // 0-based
  std::int64_t offset = 0;
  int total = 0;  // number of chunks of the file
  std::string info;
};

// Called around each chunk try (any may be empty): before the file is read, after a success, and
// after a failure with `info` set ("Status <n>", "分块上传失败" or the request error's text).
struct ChunkHooks {
  std::function<void(const ChunkInfo&)> before;
  std::function<void(const ChunkInfo&)> after;
  std::function<void(const ChunkInfo&)> failed;
};

// Sends every chunk of the file to `url` in batches of up to `threads` (below 1 counts as 1); the
// next batch starts when the whole batch has ended, and a failed chunk goes to the back of the
// queue. A chunk failing MAX_CHUNK_TRIES times ends the upload with ApiException naming it; a
// failed read of the file (also one that finds fewer bytes than `size` promised) ends it with the
// file system's error.
awaitable<void> upload_chunks(const std::string& path, std::int64_t size, const Json& preupload,
                              const std::string& url, const ChunkHooks& hooks = {});

// The completion request listing parts 1..`chunks`; the reply. Status 400 or more throws
// NetworkException, `OK` other than 1 ResponseCodeException(-1).
awaitable<Json> complete_upload(const std::string& url, const Json& preupload, const std::string& name,
                                int chunks);

// The number of chunks of a file of `size` bytes.
int chunk_count(std::int64_t size, const Json& preupload);

class UposFileUploader {
 public:
  // `preupload` holds the store's answer with `upload_id` added.
  UposFileUploader(UposFile file, Json preupload);
  // Every chunk, then the completion request.
  awaitable<void> upload();

  const std::string& url() const { return url_; }

 private:
  UposFile file_;
  std::shared_ptr<const Json> preupload_;
  std::string url_;
};

}  // namespace mirawen::vidkit::upos
