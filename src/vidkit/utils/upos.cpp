#include "vidkit/utils/upos.hpp"

#include "utils/async.hpp"
#include "utils/net_failure.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/transport.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

namespace mirawen::vidkit::upos {

namespace {

namespace asio = boost::asio;

[[noreturn]] void throw_unreadable(const std::string& path) {
  throw std::filesystem::filesystem_error("cannot read the file", std::filesystem::path(path),
                                          std::make_error_code(std::errc::io_error));
}

std::int64_t chunk_size_of(const Json& preupload) {
  const auto size = preupload.value("chunk_size", std::int64_t{0});
  if (size < 1) throw ApiException("上传参数错误：chunk_size 无效");
  return size;
}

// A chunk shorter than measured is a failed read: the file changed since it was measured, and
// sending what is left would store a broken file reported as uploaded.
std::string read_chunk(const std::string& path, std::int64_t offset, std::int64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_unreadable(path);
  in.seekg(offset);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  in.read(bytes.data(), length);
  if (in.bad() || in.gcount() != length) throw_unreadable(path);
  return bytes;
}

// One try of one chunk: the failure's text, or empty on success. Request errors are failures;
// a read error is not and propagates.
awaitable<std::string> put_chunk(const std::string& path, std::int64_t size, const Json& preupload,
                                 const std::string& url, const ChunkInfo& chunk, const ChunkHooks& hooks) {
  if (hooks.before) hooks.before(chunk);
  const std::int64_t chunk_size = chunk_size_of(preupload);
  std::string bytes = read_chunk(path, chunk.offset, std::min(chunk_size, size - chunk.offset));
  const auto length = static_cast<std::int64_t>(bytes.size());
  BiliRequest request;
  request.method = "PUT";
  request.url = url;
  request.params = {{"partNumber", std::to_string(chunk.number + 1)},
                    {"uploadId", json_value_text(preupload.value("upload_id", Json("")))},
                    {"chunk", std::to_string(chunk.number)},
                    {"chunks", std::to_string(chunk.total)},
                    {"size", std::to_string(length)},
                    {"start", std::to_string(chunk.offset)},
                    {"end", std::to_string(chunk.offset + length)},
                    {"total", std::to_string(size)}};
  request.headers = {{"x-upos-auth", json_value_text(preupload.value("auth", Json("")))}};
  request.data = std::move(bytes);
  std::string failure;
  try {
    auto client = co_await get_client();
    const auto reply = co_await client->request(std::move(request));
    if (reply.code >= 400) {
      failure = "Status " + std::to_string(reply.code);
    } else if (!reply.raw.empty() && reply.raw != "MULTIPART_PUT_SUCCESS") {
      failure = "分块上传失败";
    }
  } catch (const std::exception& e) {
    failure = utils::failure_words(e);
    if (failure.empty()) failure = "分块上传失败";
  }
  ChunkInfo reported = chunk;
  reported.info = failure;
  if (failure.empty()) {
    if (hooks.after) hooks.after(reported);
  } else if (hooks.failed) {
    hooks.failed(reported);
  }
  co_return failure;
}

}  // namespace

std::int64_t measure_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_unreadable(path);
  char block[1024];
  std::int64_t size = 0;
  while (in.read(block, sizeof block) || in.gcount() > 0) size += in.gcount();
  if (in.bad()) throw_unreadable(path);
  return size;
}

UposFile::UposFile(std::string file_path) : path(std::move(file_path)), size(measure_file(path)) {}

std::string upload_url(const Json& preupload) {
  std::string uri = json_value_text(preupload.value("upos_uri", Json("")));
  if (uri.starts_with("upos://")) uri.erase(0, 7);
  return "https:" + json_value_text(preupload.value("endpoint", Json(""))) + "/" + uri;
}

int chunk_count(std::int64_t size, const Json& preupload) {
  if (size <= 0) return 0;
  const std::int64_t chunk_size = chunk_size_of(preupload);
  return static_cast<int>((size + chunk_size - 1) / chunk_size);
}

awaitable<void> upload_chunks(const std::string& path, std::int64_t size, const Json& preupload,
                              const std::string& url, const ChunkHooks& hooks) {
  const int total = chunk_count(size, preupload);
  if (total == 0) co_return;
  const std::int64_t chunk_size = chunk_size_of(preupload);
  const auto threads = static_cast<std::size_t>(std::max<std::int64_t>(1, preupload.value("threads", 1)));
  std::deque<ChunkInfo> queue;
  for (int n = 0; n < total; ++n) queue.push_back({n, n * chunk_size, total, ""});
  std::map<int, int> failures;
  auto ex = co_await asio::this_coro::executor;
  while (!queue.empty()) {
    std::vector<ChunkInfo> batch;
    while (!queue.empty() && batch.size() < threads) {
      batch.push_back(queue.front());
      queue.pop_front();
    }
    using Op = decltype(asio::co_spawn(ex, std::declval<awaitable<std::string>>(), asio::deferred));
    std::vector<Op> ops;
    for (const auto& chunk : batch) {
      ops.push_back(asio::co_spawn(ex, put_chunk(path, size, preupload, url, chunk, hooks), asio::deferred));
    }
    auto [order, errors, outcomes] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_await utils::throw_if_caller_cancelled();
    for (const auto& error : errors) {
      if (error) std::rethrow_exception(error);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (outcomes[i].empty()) continue;
      if (++failures[batch[i].number] >= MAX_CHUNK_TRIES) {
        throw ApiException("分块 " + std::to_string(batch[i].number) + " 上传失败 " +
                           std::to_string(MAX_CHUNK_TRIES) + " 次，最后一次: " + outcomes[i]);
      }
      queue.push_back(batch[i]);
    }
  }
}

awaitable<Json> complete_upload(const std::string& url, const Json& preupload, const std::string& name,
                                int chunks) {
  Json parts = Json::array();
  for (int n = 1; n <= chunks; ++n) parts.push_back({{"partNumber", n}, {"eTag", "etag"}});
  BiliRequest request;
  request.method = "POST";
  request.url = url;
  request.params = {{"output", "json"},
                    {"name", name},
                    {"profile", "ugcfx/bup"},
                    {"uploadId", json_value_text(preupload.value("upload_id", Json("")))},
                    {"biz_id", json_value_text(preupload.value("biz_id", Json("")))}};
  request.headers = {{"x-upos-auth", json_value_text(preupload.value("auth", Json("")))},
                     {"content-type", "application/json; charset=UTF-8"}};
  request.data = Json{{"parts", parts}}.dump();
  auto client = co_await get_client();
  const auto reply = co_await client->request(std::move(request));
  if (reply.code >= 400) throw NetworkException(reply.code, reply.raw);
  Json body = Json::parse(reply.raw, nullptr, false);
  if (!body.is_object() || body.value("OK", Json(0)) != Json(1)) {
    const Json message = body.is_object() ? body.value("message", Json("")) : Json(reply.raw);
    throw ResponseCodeException(-1, "提交分 P 失败，原因: " + json_value_text(message),
                                body.is_discarded() ? Json(reply.raw) : body);
  }
  co_return body;
}

UposFileUploader::UposFileUploader(UposFile file, Json preupload)
    : file_(std::move(file)), preupload_(std::make_shared<const Json>(std::move(preupload))), url_(upload_url(*preupload_)) {}

awaitable<void> UposFileUploader::upload() {
  co_await upload_chunks(file_.path, file_.size, *preupload_, url_);
  co_await complete_upload(url_, *preupload_, std::filesystem::path(file_.path).filename().string(),
                           chunk_count(file_.size, *preupload_));
}

}  // namespace mirawen::vidkit::upos
