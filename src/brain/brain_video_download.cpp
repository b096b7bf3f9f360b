// The agent's download of a video for speech recognition and frame vision. The play-address
// requests and the stream download and merge are the ones video understanding uses; the agent signs
// with its direct key pair, which it also hands to its site client.

#include "brain/agent_brain.hpp"
#include "corvane_bot/video_modes.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/site_get.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

namespace mirawen::brain {

namespace fs = std::filesystem;
namespace {

std::string download_one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// The error-code overload reports a missing or unreadable file through ec instead of throwing, so
// a finished download is logged as 0.0 MB rather than turned into a failure. 52428800 bytes give
// 50.0.
double megabytes(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0.0 : static_cast<double>(size) / 1048576.0;
}

// The agent's cookie map as plain name/value texts.
corvane_bot::SiteCookies cookie_jar(const Json* cookies) {
  // A null pointer or a value that is not an object gives an empty jar. Numbers are written out in
  // decimal, and members of other types are left out.
  corvane_bot::SiteCookies jar;
  if (!cookies || !cookies->is_object()) return jar;
  for (const auto& [name, value] : cookies->items()) {
    if (value.is_string()) {
      jar[name] = value.get<std::string>();
    } else if (value.is_number()) {
      jar[name] = value.dump();
    }
  }
  return jar;
}

// A folder of its own for one download: the agent and a background goal may fetch the same video
// at the same time.
fs::path new_download_folder(const std::string& bvid) {
  const fs::path root = fs::temp_directory_path() / "bilibili_asr";
  fs::create_directories(root);
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path folder = root / (bvid + "_" + utils::random_hex(6));
    // create_directory returns false when the name already exists, so a clash of the random suffix
    // leads to another try. The folder returned was therefore created by this call, which is what
    // allows it to be deleted whole later.
    if (fs::create_directory(folder)) return folder;
  }
  throw std::runtime_error("无法创建下载目录: " + root.string());
}

// Returns a copy, and null for a missing key or a parent that is not an object, so lookups can be
// chained over a malformed answer: a null data still ends in integer_of giving 0.
Json object_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

std::int64_t integer_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

}  // namespace

awaitable<std::optional<fs::path>> BrainVideoMixin::_download_video_for_asr(std::string bvid, std::string label) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // Stays empty until the folder exists; the cleanup at the end uses it to tell whether there is
  // anything to delete.
  std::optional<fs::path> folder;
  try {
    // The id becomes a folder name: only a plain id may.
    if (!corvane_bot::is_plain_bvid(bvid)) throw std::runtime_error("无效的 BV 号: " + utils::cp_cut(bvid, 40));
    const corvane_bot::SiteCookies jar = cookie_jar(cookies.get());
    const std::string api(vidkit::API_HOST);
    const std::string referer = std::string(vidkit::MAIN_HOST) + "/video/" + bvid;

    std::optional<api::DirectWbiKeys> keys;
    try {
      keys = api::parse_direct_wbi_keys(co_await vidkit::site_get_json(api + "/x/web-interface/nav", referer,
                                                                            180, jar));
      if (keys) {
        // The site client gets the same key pair together with the time it was read.
        bili._wbi_keys = keys;
        bili._wbi_keys_ts = clock->epoch_seconds();
      }
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("[WARN] " + label + " WBI密钥获取失败: " + utils::failure_words(e), "WARN");
    }
    // The keys are captured by value because the media context below keeps its own copy of this
    // lambda. Without keys the parameters go out unsigned, and the signing time is read anew on
    // each call.
    auto sign = [keys](Json params) -> Json {
      if (!keys) return params;
      return api::direct_wbi_sign(params, keys->img_key, keys->sub_key, static_cast<std::int64_t>(std::time(nullptr)));
    };

    const Json view = co_await vidkit::site_get_json(
        api::with_direct_query(api + "/x/web-interface/view", sign(Json{{"bvid", bvid}})), referer, 180, jar);
    const Json code = object_member(view, "code");
    // Leaves before the download folder is created, so there is nothing to clean up.
    if (!code.is_number_integer() || code.get<std::int64_t>() != 0) co_return std::nullopt;
    const Json data = object_member(view, "data");
    // The signer is a coroutine lambda and its captures live in the closure, so media must stay
    // alive while the downloads are awaited. As a local of this coroutine it does.
    corvane_bot::MediaRequestContext media{bvid, integer_of(object_member(data, "cid")), jar,
                                           [sign](Json params) -> awaitable<Json> { co_return sign(std::move(params)); }};

    folder = new_download_folder(bvid);
    const fs::path target = *folder / (bvid + ".mp4");
    // The search for ffmpeg runs off the coroutine's thread. When none is found the merged
    // download is skipped and the single stream is tried directly.
    if (auto ffmpeg = co_await utils::run_blocking([] { return corvane_bot::locate_ffmpeg(); })) {
      try {
        const int duration = static_cast<int>(integer_of(object_member(data, "duration")));
        if (co_await corvane_bot::download_merged_streams(media, 127, target, *ffmpeg,
                                                          corvane_bot::merge_time_limit(duration))) {
          utils::log("[" + label + "(DASH)] 耗时 " + download_one_decimal(elapsed()) + "s, 大小 " +
                         download_one_decimal(megabytes(target)) + "MB",
                     "DEBUG");
          // On success the folder is kept, since the caller still has to read the file in it.
          co_return target;
        }
      } catch (const std::exception& e) {
        // Caught here and not by the outer handler, so a failed merge falls through to the single
        // stream below.
        if (!utils::is_cancellation(e)) utils::log("[" + label + "] DASH模式失败，回退FLV: " + utils::failure_words(e), "DEBUG");
      }
    }
    if (co_await corvane_bot::download_single_stream(media, 80, target)) {
      utils::log("[" + label + "(FLV)] 耗时 " + download_one_decimal(elapsed()) + "s, 文件大小 " +
                     download_one_decimal(megabytes(target)) + "MB",
                 "DEBUG");
      co_return target;
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) {
      utils::log(label + "失败(" + download_one_decimal(elapsed()) + "s): " + utils::failure_words(e), "WARN");
    }
  }
  // Reached when neither download succeeded or something threw. Removing the folder also takes
  // away a partial file, and the error-code overload keeps the cleanup from throwing.
  if (folder) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
  }
  co_return std::nullopt;
}

}  // namespace mirawen::brain
