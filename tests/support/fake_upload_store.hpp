#pragma once
// A loopback fake of the site's upload store: the upload-id request, chunk PUTs (recorded and
// reassembled per upload id), the completion request (checked against the stored parts) and the
// line probes (POST /probe/<line> with a set delay). Chunk failures are scripted per chunk number.
// Store hosts reach it through the host map (FakeSite::map_hosts with store_hosts()).

#include "support/fake_server.hpp"
#include "utils/json.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::test {

class FakeSite;

class FakeUploadStore : public FakeServer {
 public:
  // The store host of the preupload answers, and the line probe hosts (probe URL
  // "//<host>/probe/<code>").
  static constexpr const char* kStoreHost = "upos-cs-upcdnbda2.bilivideo.com";
  static constexpr const char* kQnHost = "upos-cs-upcdnqn.bilivideo.com";
  static constexpr const char* kProbeHost = "upos-probe.bilivideo.com";
  static std::vector<std::string> store_hosts() { return {kStoreHost, kQnHost, kProbeHost}; }

  enum class ChunkFailure { status_500, wrong_body, cut_connection };

  FakeUploadStore();
  ~FakeUploadStore() override { stop(); }  // its handlers use its members

  // The next `times` tries of chunk `number` (0-based) fail this way.
  void fail_chunk(int number, ChunkFailure failure, int times = 1);
  // Every try of chunk `number` answers only after `delay`.
  void delay_chunk(int number, std::chrono::milliseconds delay);
  // The next completion answers this instead of its check.
  void answer_completion(ScriptedAnswer answer);
  // The probe of line `code` answers after `delay` (at once by default).
  void set_probe_delay(const std::string& code, std::chrono::milliseconds delay);

  // One chunk try: its number and the store's event counter when it arrived and when it was
  // answered, so tests can see which tries overlapped.
  struct Put {
    int chunk = 0;
    std::uint64_t started = 0;
    std::uint64_t ended = 0;
  };
  std::vector<Put> puts() const;
  // The bytes stored by the completed upload of `name` (the completion's "name"), in part order.
  std::optional<std::string> stored(const std::string& name) const;
  // The probes, in arrival order (line codes).
  std::vector<std::string> probes() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  int next_upload_ = 1;
  std::map<int, std::deque<ChunkFailure>> failures_;
  std::map<int, std::chrono::milliseconds> chunk_delays_;
  std::deque<ScriptedAnswer> completions_;
  std::map<std::string, std::chrono::milliseconds> probe_delays_;
  std::vector<Put> puts_;
  std::map<std::string, std::map<int, std::string>> parts_;  // upload id -> part number -> bytes
  std::map<std::string, std::string> stored_;
  std::vector<std::string> probes_;
};

// A preupload answer whose store object lives on `host` (without scheme).
Json preupload_answer(std::int64_t chunk_size, int threads, std::int64_t biz_id = 4242,
                      const std::string& host = FakeUploadStore::kStoreHost);
// The site's preupload route (GET /preupload) answering `answer` as it is.
void install_preupload_route(FakeSite& site, const Json& answer);

}  // namespace mirawen::test
