/*
 * Plays the storage server of a multipart upload: a POST with `uploads` hands out an upload id,
 * PUTs store numbered parts under it, and a closing POST joins them into a file under its name.
 * Tests queue chunk failures and completion answers, which are used up in order, and set delays,
 * which stay. One mutex guards all of this but is released while a reply is delayed, so parallel
 * requests really overlap. The preupload functions supply the site reply that sends a client to
 * such a host.
 */
#include "support/fake_upload_store.hpp"

#include "support/fake_site.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace mirawen::test {

FakeUploadStore::FakeUploadStore() {
  route("PUT", R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // Both numbers are required, as std::stoi throws without them. `chunk` selects the scripted
    // failure and delay, `partNumber` the place where the body is stored.
    const int number = std::stoi(req.get_param_value("chunk"));
    const int part = std::stoi(req.get_param_value("partNumber"));
    std::optional<ChunkFailure> failure;
    std::chrono::milliseconds delay{0};
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = puts_.size();
      // Starts and ends draw from one counter, so overlap can be read from the records: two
      // parallel PUTs may get 1 and 2 as starts and 3 and 4 as ends, while sequential ones get 1–2
      // and 3–4.
      puts_.push_back({number, ++counter_, 0});
      if (auto it = failures_.find(number); it != failures_.end() && !it->second.empty()) {
        failure = it->second.front();
        // Each attempt uses up one failure. After fail_chunk(2, status_500, 2) the first two PUTs
        // of chunk 2 fail and the third is stored.
        it->second.pop_front();
      }
      if (auto it = chunk_delays_.find(number); it != chunk_delays_.end()) delay = it->second;
    }
    if (delay.count() > 0) delay_reply(delay);
    {
      std::lock_guard lock(mutex_);
      // Found again by index because other PUTs may have grown the vector during the delay, which
      // would invalidate a reference.
      puts_[index].ended = ++counter_;
      // A failed chunk leaves no part behind; a repeated PUT of the same part overwrites the
      // earlier bytes.
      if (!failure) parts_[req.get_param_value("uploadId")][part] = req.body;
    }
    if (!failure) {
      res.set_content("MULTIPART_PUT_SUCCESS", "text/plain");
    } else if (*failure == ChunkFailure::status_500) {
      res.status = 500;
      res.set_content("error", "text/plain");
    } else if (*failure == ChunkFailure::wrong_body) {
      // No error status is set, so only the body tells the client that this PUT failed.
      res.set_content("PARTIAL", "text/plain");
    } else {
      // A declared length the provider never delivers: the client sees the connection cut.
      res.set_content_provider(1000, "text/plain",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }
  });;
  post(R"(/probe/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.matches[1];
    std::optional<std::chrono::milliseconds> delay;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the delay, so a probe the client gives up on is still listed.
      probes_.push_back(code);
      if (auto it = probe_delays_.find(code); it != probe_delays_.end()) delay = it->second;
    }
    if (delay) delay_reply(*delay);
    res.set_content("OK", "text/plain");
  });
  post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // The presence of `uploads` marks the start of an upload; other POSTs are completions.
    if (req.has_param("uploads")) {
      res.set_content(Json{{"OK", 1}, {"upload_id", "up" + std::to_string(next_upload_++)}, {"bucket", "ugc"}}.dump(),
                      "application/json");
      return;
    }
    // A scripted answer skips the check and leaves the parts in place, so a retried completion can
    // still succeed.
    if (!completions_.empty()) {
      const auto answer = completions_.front();
      completions_.pop_front();
      res.status = answer.status;
      res.set_content(answer.body, answer.content_type);
      return;
    }
    // The parts listed must be exactly the parts stored, numbered 1..n in order.
    const std::string upload_id = req.get_param_value("uploadId");
    const auto& stored_parts = parts_[upload_id];
    // Parsing without exceptions turns malformed JSON into a value that is not an object, which
    // ends in the mismatch reply.
    const Json body = Json::parse(req.body, nullptr, false);
    bool match = body.is_object() && body.contains("parts") && body["parts"].size() == stored_parts.size();
    std::string bytes;
    int expected = 1;
    for (const auto& [number, data] : stored_parts) {
      // The map yields parts in ascending order, so a gap shows up at once: with parts 1 and 3,
      // the second round compares 3 with 2. The sizes were compared first, and `&&` skips the
      // indexing once `match` is false, so the index stays within the list.
      match = match && number == expected &&
              body["parts"][expected - 1] == Json{{"partNumber", expected}, {"eTag", "etag"}};
      ++expected;
      bytes += data;
    }
    if (!match) {
      res.set_content(Json{{"OK", 0}, {"message", "parts mismatch"}}.dump(), "application/json");
      return;
    }
    const std::string name = req.get_param_value("name");
    stored_[name] = bytes;
    // Ends the life of `stored_parts`, so it must come after the bytes have been joined.
    parts_.erase(upload_id);
    res.set_content(Json{{"OK", 1}, {"key", "/" + name}, {"bucket", "ugc"}}.dump(), "application/json");
  });
}

void FakeUploadStore::fail_chunk(int number, ChunkFailure failure, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) failures_[number].push_back(failure);
}

void FakeUploadStore::delay_chunk(int number, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // Applies to every later PUT of this chunk, unlike a failure, which is used once.
  chunk_delays_[number] = delay;
}

void FakeUploadStore::answer_completion(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  completions_.push_back(std::move(answer));
}

void FakeUploadStore::set_probe_delay(const std::string& code, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  probe_delays_[code] = delay;
}

std::vector<FakeUploadStore::Put> FakeUploadStore::puts() const {
  std::lock_guard lock(mutex_);
  return puts_;
}

std::optional<std::string> FakeUploadStore::stored(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = stored_.find(name);
  // Separates a file that was never completed from one stored empty.
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeUploadStore::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

Json preupload_answer(std::int64_t chunk_size, int threads, std::int64_t biz_id, const std::string& host) {
  return {{"OK", 1},
          {"endpoint", "//" + host},
          {"upos_uri", "upos://ugcfx2lf/n" + std::to_string(biz_id) + ".mp4"},
          {"auth", "auth-token"},
          {"biz_id", biz_id},
          {"chunk_size", chunk_size},
          {"threads", threads}};
}

void install_preupload_route(FakeSite& site, const Json& answer) {
  site.route("GET", "/preupload", [answer](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer.dump(), "application/json");
  });
}

}  // namespace mirawen::test
