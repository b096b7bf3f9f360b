// InteractiveVideoDownloader: the breadth-first story walk, its four output forms, the built-in
// media download and the package reader.

#include "utils/async.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/interactive_video.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <variant>

namespace mirawen::vidkit::interactive_video {
namespace fs = std::filesystem;

namespace {

// Counted in bytes, not characters: a title in Chinese uses three bytes for most of its characters
// in UTF-8.
constexpr std::size_t kMaxFileNameBytes = 255;
// The package description the downloader writes holds a BV id, a title and a node id; a member far
// larger than that is no description of ours, and reading it whole could exhaust memory.
constexpr zip_uint64_t kMaxPackageMetaBytes = 1u << 20;

// Each alternative keeps its own JSON type, so a bool stays a bool and a whole number does not
// turn into a float.
Json variable_json(const StoryValue& value) {
  return std::visit([](const auto& v) { return Json(v); }, value);
}

// Whole coordinates are stored as integers (120.0 as 120, 12.5 unchanged) and an absent one as
// null. The bound keeps the cast within std::int64_t, and it also turns away infinities, which
// pass the trunc test.
Json coordinate_json(ButtonCoordinate c) {
  if (!c) return nullptr;
  if (std::trunc(*c) == *c && std::fabs(*c) < 9.2e18) return static_cast<std::int64_t>(*c);
  return *c;
}

void write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing before the check brings out errors that appear only when the buffer is flushed; the
  // destructor would swallow them.
  file.close();
  if (!file) throw std::runtime_error("无法写入文件：" + path.string());
}

// The folder itself when it could be made now, else a sibling with a random suffix: never a folder
// that existed before, whose files would otherwise be packed and then deleted.
fs::path make_fresh_folder(const fs::path& wanted) {
  // create_directory answers false when the folder already exists, which leads to the suffixed
  // names; other failures, such as a missing parent, raise at once.
  if (fs::create_directory(wanted)) return wanted;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = wanted;
    candidate += "-" + utils::random_hex(4);
    if (fs::create_directory(candidate)) return candidate;
  }
  throw std::runtime_error("无法创建工作目录：" + wanted.string());
}

// A file-name part with every character that may not stand in a file name (path separators,
// the characters Windows reserves, control characters) replaced by an underscore.
std::string file_name_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would compare as below 0x20, and
    // every non-ASCII title would turn into underscores. As it stands "A/B: C?" becomes "A_B_ C_"
    // and UTF-8 sequences pass unchanged.
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) ? '_' : c;
  }
  return out;
}

std::string dot_escape(std::string_view label) {
  std::string out;
  for (char c : label) {
    // A quote would end the DOT string and a backslash would start an escape, so both get a
    // backslash in front. Newlines pass through as they are.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string stream_url(const video::StreamDownloadURL& stream) {
  // Works for whichever alternative is held, provided that every stream type has a url member.
  return std::visit([](const auto& s) { return s.url; }, stream);
}

// Writes every file under `folder` (relative names, sorted) into a new ZIP archive at `target`,
// deflated.
void write_archive(const fs::path& folder, const fs::path& target) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting gives the same entry order for the same
  // files.
  std::sort(files.begin(), files.end());
  int error = 0;
  // ZIP_EXCL makes an existing target an error, so an archive is never extended or overwritten
  // here; run_ivi passes a name with a random part.
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive) throw std::runtime_error("无法创建压缩包：" + target.string());
  auto fail = [&](const std::string& what) {
    // The message is copied before zip_discard because the error text belongs to the archive. The
    // lambda always throws, so nothing after a call to it touches the freed handle.
    const std::string message = what + "：" + zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error(message);
  };
  for (const auto& file : files) {
    // The source reads its file when zip_close writes the archive, so the files must stay in place
    // until then.
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, 0);
    if (!source) fail("无法读取文件 " + file.string());
    // ZIP entry names use forward slashes, which generic_string gives on every platform.
    const std::string name = fs::relative(file, folder).generic_string();
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it is still
      // ours to free.
      zip_source_free(source);
      fail("无法加入文件 " + name);
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      fail("无法压缩文件 " + name);
    }
  }
  // The compressing and writing happen here, so most I/O errors show up at this point. A failed
  // close leaves the archive open, which is why fail may still discard it.
  if (zip_close(archive) != 0) fail("无法写入压缩包 " + target.string());
}

}  // namespace

// Node records in walk order, keyed by the node id as decimal text.
struct InteractiveVideoDownloader::Walk {
  Json records = Json::object();
  std::int64_t root_id = 0;
};

std::string_view value(InteractiveVideoDownloaderMode mode) {
  switch (mode) {
    case InteractiveVideoDownloaderMode::IVI: return "ivi";
    case InteractiveVideoDownloaderMode::NODE_VIDEOS: return "videos";
    case InteractiveVideoDownloaderMode::DOT_GRAPH: return "dot";
    case InteractiveVideoDownloaderMode::NO_PACKAGING: return "no_pack";
  }
  // Reached only by a value outside the enum.
  return "";
}

std::string_view event_name(InteractiveVideoDownloaderEvents event) {
  using E = InteractiveVideoDownloaderEvents;
  switch (event) {
    case E::START: return "START";
    case E::GET: return "GET";
    case E::DOWNLOAD_START: return "DOWNLOAD_START";
    case E::DOWNLOAD_PART: return "DOWNLOAD_PART";
    case E::DOWNLOAD_SUCCESS: return "DOWNLOAD_SUCCESS";
    case E::PACKAGING: return "PACKAGING";
    case E::SUCCESS: return "SUCCESS";
    case E::ABORTED: return "ABORTED";
    case E::FAILED: return "FAILED";
  }
  return "";
}

InteractiveVideoDownloader::InteractiveVideoDownloader(std::shared_ptr<InteractiveVideo> video, std::string out,
                                                       DownloadFunction self_download_func,
                                                       InteractiveVideoDownloaderMode downloader_mode,
                                                       video::DetectOptions stream_detecting_params,
                                                       int fetching_nodes_retry_times)
    : video_(std::move(video)),
      out_(std::move(out)),
      download_func_(std::move(self_download_func)),
      mode_(downloader_mode),
      detect_options_(std::move(stream_detecting_params)),
      retry_times_(fetching_nodes_retry_times) {}

void InteractiveVideoDownloader::emit(InteractiveVideoDownloaderEvents event, Json data) {
  emit(event_name(event), std::move(data));
}

// Null data: a dispatch without values (listeners get an empty map).
void InteractiveVideoDownloader::emit(std::string_view name, Json data) {
  if (data.is_null()) return dispatch(name);
  dispatch(name, Json::array({std::move(data)}), Json::object());
}

// The task captures this, so the downloader must outlive the run. FAILED goes out before the
// rethrow, so listeners hear of the error before the awaiting caller does.
awaitable<void> InteractiveVideoDownloader::start() {
  try {
    co_await task_.run([this] { return run(); });
  } catch (const std::exception& e) {
    emit(InteractiveVideoDownloaderEvents::FAILED, {{"err", e.what()}});
    throw;
  }
}

awaitable<void> InteractiveVideoDownloader::abort() {
  task_.cancel();
  // Calls dispatch directly because emit would turn null into a dispatch without values, while
  // listeners of ABORTED get one null argument.
  dispatch(event_name(InteractiveVideoDownloaderEvents::ABORTED), Json::array({nullptr}), Json::object());
  co_return;
}

awaitable<Json> InteractiveVideoDownloader::run() {
  switch (mode_) {
    case InteractiveVideoDownloaderMode::IVI: co_await run_ivi(); break;
    case InteractiveVideoDownloaderMode::DOT_GRAPH: co_await run_dot(); break;
    case InteractiveVideoDownloaderMode::NO_PACKAGING: co_await run_no_packaging(); break;
    case InteractiveVideoDownloaderMode::NODE_VIDEOS: co_await run_node_videos(); break;
  }
  // The null only satisfies the Json return type; results reach the caller as files and events.
  co_return nullptr;
}

// Fills the records breadth first. A node's cid is written when a parent lists it and its title
// when it is visited itself, so a record with both is finished. With with_choices set, the root's
// variables and every choice are stored too, which the story files need.
awaitable<void> InteractiveVideoDownloader::walk(Walk& w, bool with_choices) {
  const bool ivi = mode_ == InteractiveVideoDownloaderMode::IVI;
  auto record = [&w](std::int64_t id) -> Json& {
    const std::string key = std::to_string(id);
    // Records appear on first mention, often from a parent and before the node's own visit, so
    // title and cid start as null.
    if (!w.records.contains(key)) w.records[key] = {{"title", nullptr}, {"cid", nullptr}, {"sub", Json::array()}};
    return w.records[key];
  };

  auto graph = co_await video_->get_graph();
  auto root = co_await graph->get_root_node();
  w.root_id = root->get_node_id();
  Json& root_record = record(root->get_node_id());
  root_record["cid"] = root->get_cid();
  if (with_choices) {
    Json vars = Json::array();
    for (const auto& v : root->get_vars()) {
      vars.push_back({{"name", v.get_name()},
                      {"id", v.get_id()},
                      {"value", variable_json(v.get_value())},
                      {"show", v.is_show()},
                      {"random", v.is_random()}});
    }
    root_record["vars"] = std::move(vars);
  }

  std::deque<std::shared_ptr<InteractiveNode>> queue{root};
  std::size_t fetched = 0;
  while (!queue.empty()) {
    const auto node = queue.front();
    queue.pop_front();
    const std::string key = std::to_string(node->get_node_id());
    // Children are queued without a check, so a node reached from several parents waits in the
    // queue more than once. If 2 and 3 both lead to 4, the first 4 is fetched and the second is
    // dropped here, before it counts toward the cap. This also ends loops in the story.
    if (w.records.contains(key) && !w.records[key]["title"].is_null() && !w.records[key]["cid"].is_null()) continue;
    if (++fetched > node_cap_) {
      throw ApiException("剧情节点超过 " + std::to_string(node_cap_) + " 个，已停止遍历");
    }

    Json info;
    std::vector<std::shared_ptr<InteractiveNode>> children;
    int jump_type = 0;
    // With retry_times_ at 3 a node gets four tries, attempts 0 to 3, before the ApiException. The
    // node keeps a non-empty reply, so a later try does not request it again.
    for (int attempt = 0;; ++attempt) {
      bool ok = true;
      try {
        info = co_await node->get_info();
        children = co_await node->get_children();
        // An ending has no questions and get_jumping_type would raise on it, using up the retries
        // of a node that is complete.
        if (with_choices && !children.empty()) jump_type = co_await node->get_jumping_type();
      } catch (const std::exception&) {
        // Only a flag is set here because co_await is not allowed inside a catch handler; the
        // cancellation check and the retry follow outside it.
        ok = false;
      }
      if (ok) break;
      // The catch above also takes a cancellation that derives from std::exception; this check
      // lets the caller's abort through instead of retrying it.
      co_await utils::throw_if_caller_cancelled();
      if (attempt >= retry_times_) throw ApiException("重试达到最大次数");
    }

    const std::int64_t edge_id = info.at("edge_id").get<std::int64_t>();
    const std::string title = info.at("title").get<std::string>();
    Json payload = {{"title", title}, {"node_id", ivi ? edge_id : node->get_node_id()}};
    if (ivi) payload["cid"] = node->get_cid();
    emit(InteractiveVideoDownloaderEvents::GET, std::move(payload));
    record(edge_id)["title"] = title;

    for (const auto& child : children) {
      record(child->get_node_id())["cid"] = child->get_cid();
      if (with_choices) {
        const auto button = child->get_self_button();
        const auto [x, y] = button.get_pos();
        // Choices are stored under the parent in the site's order. Condition and command go in as
        // their original text, not as evaluated results, so a player can apply them to its own
        // state.
        record(node->get_node_id())["sub"].push_back({{"id", child->get_node_id()},
                                                      {"text", button.get_text()},
                                                      {"align", button.get_align()},
                                                      {"pos", Json::array({coordinate_json(x), coordinate_json(y)})},
                                                      {"condition", child->get_jumping_condition().get_condition()},
                                                      {"jump_type", jump_type},
                                                      {"is_default", child->is_default()},
                                                      {"command", child->get_jumping_command().get_command()}});
      }
      queue.push_back(child);
    }
  }
}

awaitable<void> InteractiveVideoDownloader::write_story_files(const Walk& w, const std::string& folder) {
  const Json info = co_await video_->get_info();
  const std::string bvid = co_await video_->get_bvid();
  const Json meta = {{"bvid", bvid}, {"title", info.at("title")}, {"root_id", w.root_id}};
  const auto dump = [](const Json& j) { return j.dump(2, ' ', true, Json::error_handler_t::replace); };
  write_text_file(fs::path(folder) / "ivideo.json", dump(w.records));
  write_text_file(fs::path(folder) / "bilivideo.json", dump(meta));
}

// Downloads each clip once, however many nodes share it: two records with cid 77 give a single
// 77.video.mp4. With titled set, the name also carries the title of the first record that has the
// cid.
awaitable<void> InteractiveVideoDownloader::download_media(const Walk& w, const std::string& folder, bool titled) {
  std::vector<std::int64_t> done;
  for (const auto& [key, rec] : w.records.items()) {
    if (rec.at("cid").is_null()) continue;
    const auto cid = rec.at("cid").get<std::int64_t>();
    if (std::find(done.begin(), done.end(), cid) != done.end()) continue;
    done.push_back(cid);
    // This name is no member of the events enum, so it goes through the text overload of emit.
    emit("PREPARE_DOWNLOAD", {{"cid", cid}});
    const Json play = co_await video_->get_download_url(std::nullopt, cid);
    const auto streams = video::VideoDownloadURLDataDetecter(play).detect_best_streams(detect_options_);

    std::string stem = std::to_string(cid);
    if (titled) {
      const std::string title = rec.at("title").is_string() ? rec.at("title").get<std::string>() : "";
      // What the title may use after the cid, one blank and the suffix: a six-digit cid leaves 255
      // - 6 - 1 - 10 = 238 bytes. The audio suffix has the same length, so the one figure serves
      // both files. Even a 20-character cid leaves 224, so the subtraction cannot wrap.
      const std::size_t room = kMaxFileNameBytes - stem.size() - 1 - std::string_view(".video.mp4").size();
      stem += " " + utils::utf8_truncate_bytes(file_name_part(title), room);
    }
    const fs::path base = fs::path(folder) / stem;
    if (streams.empty() || !streams[0]) throw ApiException("没有可下载的视频流：cid " + std::to_string(cid));
    // The suffix is appended as text because replacing an extension would cut a title such as
    // "v1.5" at its dot.
    co_await download(stream_url(*streams[0]), base.string() + ".video.mp4");
    // A single-stream reply holds audio and video in one file.
    if (streams.size() < 2) continue;
    if (!streams[1]) throw ApiException("没有可下载的音频流：cid " + std::to_string(cid));
    co_await download(stream_url(*streams[1]), base.string() + ".audio.mp4");
  }
}

// A caller's function replaces the whole transfer, so the DOWNLOAD_START, DOWNLOAD_PART and
// DOWNLOAD_SUCCESS events come only from the built-in one.
awaitable<void> InteractiveVideoDownloader::download(std::string url, std::string out) {
  if (download_func_) {
    co_await download_func_(std::move(url), std::move(out));
  } else {
    co_await builtin_download(std::move(url), std::move(out));
  }
}

awaitable<void> InteractiveVideoDownloader::builtin_download(std::string url, std::string out) {
  using E = InteractiveVideoDownloaderEvents;
  const auto client = co_await get_client();
  const int id = co_await client->download_create(url, HEADERS());
  // A failure is parked here because download_close has to be awaited on every path and a catch
  // handler cannot await.
  std::exception_ptr failure;
  std::uint64_t done = 0, total = 0;
  try {
    const fs::path path(out);
    // Removes an older file of that name first, and then makes at most one missing folder level;
    // anything above it must exist.
    fs::remove(path);
    if (path.has_parent_path()) fs::create_directory(path.parent_path());
    emit(E::DOWNLOAD_START, {{"url", url}, {"out", out}});
    total = client->download_content_length(id);
    const auto started = std::chrono::steady_clock::now();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("无法写入文件：" + out);
    // Read to the end of the body: the announced length alone would take a short body for a whole one.
    for (;;) {
      std::string chunk;
      bool ended = false;
      try {
        chunk = co_await client->download_chunk(id);
      } catch (const EndOfStream&) {
        ended = true;
      }
      if (ended) break;
      file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!file) throw std::runtime_error("无法写入文件：" + out);
      done += chunk.size();
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
      emit(E::DOWNLOAD_PART, {{"done", done}, {"total", total}, {"time", seconds}});
    }
    file.close();
    if (!file) throw std::runtime_error("无法写入文件：" + out);
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, so the client's download id is released before anything
  // is rethrown.
  co_await client->download_close(id);
  if (failure) std::rethrow_exception(failure);
  // A total of 0 means no length to compare with, so any non-empty body passes. With a total of
  // 1000, receiving 600 bytes raises, and an empty body raises in either case.
  if (done == 0 || (total > 0 && done != total)) {
    throw ApiException("下载不完整：收到 " + std::to_string(done) + " 字节，应为 " + std::to_string(total) +
                       " 字节（" + url + "）");
  }
  emit(E::DOWNLOAD_SUCCESS, nullptr);
}

awaitable<void> InteractiveVideoDownloader::run_ivi() {
  using E = InteractiveVideoDownloaderEvents;
  emit(E::START, nullptr);
  // co_await binds tighter than +, so the suffix is added to the finished BV id.
  std::string out = out_.empty() ? co_await video_->get_bvid() + ".ivi" : out_;
  // Both "story" and "story.ivi" give the base "story", the package "story.ivi" and the working
  // folder "story.tmp". The base is stored back, so a second run of this object ends up with the
  // same names.
  if (out.ends_with(".ivi")) out.resize(out.size() - 4);
  out_ = out;
  const fs::path package = out + ".ivi";
  const fs::path folder = make_fresh_folder(out + ".tmp");

  Walk w;
  // The walk comes first because both later steps read its records: the story files write them out
  // and the downloads take their cids from them.
  co_await walk(w, true);
  co_await write_story_files(w, folder.string());
  co_await download_media(w, folder.string(), false);

  emit(E::PACKAGING, nullptr);
  // The previous package stays until the new one is whole.
  fs::path partial = package;
  // The partial file sits beside the package, so the rename stays on one file system and puts the
  // finished archive in place in one step.
  partial += "." + utils::random_hex(4) + ".part";
  try {
    write_archive(folder, partial);
    fs::rename(partial, package);
  } catch (...) {
    std::error_code ignored;
    // The error_code form cannot throw, so a failed clean-up does not hide the error being
    // rethrown.
    fs::remove(partial, ignored);
    throw;
  }
  // Reached only when the package is in place; a run that fails or is aborted earlier keeps its
  // working folder.
  fs::remove_all(folder);
  emit(E::SUCCESS, nullptr);
}

awaitable<void> InteractiveVideoDownloader::run_no_packaging() {
  emit(InteractiveVideoDownloaderEvents::START, nullptr);
  // An existing folder is accepted and files of the same names in it are overwritten; a missing
  // parent raises.
  fs::create_directory(out_);
  Walk w;
  co_await walk(w, true);
  co_await write_story_files(w, out_);
  co_await download_media(w, out_, false);
  emit(InteractiveVideoDownloaderEvents::SUCCESS, nullptr);
}

awaitable<void> InteractiveVideoDownloader::run_node_videos() {
  emit(InteractiveVideoDownloaderEvents::START, nullptr);
  fs::create_directory(out_);
  Walk w;
  // Without choices the walk collects just titles and cids, enough to name and fetch the clips; no
  // story files are written in this mode.
  co_await walk(w, false);
  co_await download_media(w, out_, true);
  emit(InteractiveVideoDownloaderEvents::SUCCESS, nullptr);
}

// Walks the story level by level on its own, without the retries of walk, and tells scenes apart
// by content instead of id. Edges and labels are collected first and turned into DOT text only
// when the walk is over.
awaitable<void> InteractiveVideoDownloader::run_dot() {
  emit(InteractiveVideoDownloaderEvents::START, nullptr);
  const std::string out = out_.ends_with(".dot") ? out_ : out_ + ".dot";

  auto graph = co_await video_->get_graph();
  auto root = co_await graph->get_root_node();
  // Two nodes with the same clip, children and title are the same scene met again.
  using Summary = std::tuple<std::int64_t, std::vector<std::int64_t>, std::string>;
  std::vector<Summary> seen;
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> edges;
  std::vector<std::int64_t> label_order;
  std::map<std::int64_t, std::string> labels;
  auto set_label = [&](std::int64_t id, std::string label) {
    // The first mention fixes an id's place in the output; a later label replaces the text but not
    // the position.
    if (!labels.contains(id)) label_order.push_back(id);
    labels[id] = std::move(label);
  };

  std::size_t fetched = 0;
  std::vector<std::shared_ptr<InteractiveNode>> level{root};
  while (!level.empty()) {
    std::vector<std::shared_ptr<InteractiveNode>> next;
    for (const auto& node : level) {
      // Counts every node taken from a level, repeats included, whereas walk skips finished nodes
      // before counting.
      if (++fetched > node_cap_) throw ApiException("剧情节点超过 " + std::to_string(node_cap_) + " 个，已停止遍历");
      const Json info = co_await node->get_info();
      const auto children = co_await node->get_children();
      const std::string title = info.at("title").get<std::string>();
      emit(InteractiveVideoDownloaderEvents::GET, {{"title", title}, {"node_id", node->get_node_id()}});

      std::vector<std::int64_t> child_ids;
      for (const auto& c : children) child_ids.push_back(c->get_node_id());
      // Sorting makes the comparison ignore the order of the choices: children 7, 5 and 5, 7 give
      // the same summary.
      std::sort(child_ids.begin(), child_ids.end());
      Summary summary{node->get_cid(), std::move(child_ids), title};
      // A scene met again is labelled as a jump and its children are not followed, which ends
      // loops. The edge leading to it is already there, because the parent added it.
      if (std::find(seen.begin(), seen.end(), summary) != seen.end()) {
        set_label(node->get_node_id(), "跳转至 " + title);
        continue;
      }
      set_label(node->get_node_id(), title);
      for (const auto& child : children) {
        const std::string& condition = child->get_jumping_condition().get_condition();
        const std::string& command = child->get_jumping_command().get_command();
        std::string label;
        if (!condition.empty()) label = "Condition: [" + condition + "]";
        // The line break inside the label separates the two parts; a choice with neither a
        // condition nor a command gets an edge without a label.
        if (!command.empty()) label += "\nNative Command: [" + command + "]";
        edges.emplace_back(node->get_node_id(), child->get_node_id(), std::move(label));
        next.push_back(child);
      }
      seen.push_back(std::move(summary));
    }
    level = std::move(next);
  }

  std::string text = "digraph {\nfontname=FangSong\nnode [fontname=FangSong]\n";
  for (const auto& [from, to, label] : edges) {
    text += "\t" + std::to_string(from) + " -> " + std::to_string(to);
    if (!label.empty()) text += " [label=\"" + dot_escape(label) + "\"]";
    text += "\n";
  }
  for (const auto id : label_order) text += "\t" + std::to_string(id) + " [label=\"" + dot_escape(labels[id]) + "\"]\n";
  std::string variables = "Variables: ";
  for (const auto& v : root->get_vars()) {
    // Random wins over the show flag, so a hidden random variable is listed as Random.
    const char* kind = v.is_random() ? "Random" : v.is_show() ? "Normal" : "Hide";
    variables += "[" + v.get_id() + " -> " + v.get_name() + " = " + story_value_text(v.get_value()) + ", " + kind + "]\n";
  }
  // The variable list becomes the label of the whole graph, and the closing brace ends the
  // digraph.
  text += "\tlabel=\"" + dot_escape(variables) + "\"}";
  write_text_file(out, text);
  emit(InteractiveVideoDownloaderEvents::SUCCESS, nullptr);
}

Json get_ivi_file_meta(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) throw std::runtime_error("无法打开压缩包：" + path);
  // The archive is only read, so discarding it loses nothing and serves as the clean-up on every
  // exit.
  const std::unique_ptr<zip_t, decltype(&zip_discard)> owned(archive, &zip_discard);
  zip_stat_t stat;
  zip_stat_init(&stat);
  zip_file_t* member = zip_fopen(archive, "bilivideo.json", 0);
  if (!member) throw std::runtime_error("压缩包中没有 bilivideo.json：" + path);
  // Declared after the archive's owner and therefore destroyed before it, so the member is closed
  // while its archive is still open.
  const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> owned_member(member, &zip_fclose);
  const auto too_large = [&] {
    return std::runtime_error("压缩包中的 bilivideo.json 过大（超过 " + std::to_string(kMaxPackageMetaBytes) +
                              " 字节）：" + path);
  };
  // The declared size may lie, so the read itself stops at the limit as well.
  if (zip_stat(archive, "bilivideo.json", 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
      stat.size > kMaxPackageMetaBytes) {
    throw too_large();
  }
  std::string content;
  char buffer[8192];
  zip_int64_t n = 0;
  while ((n = zip_fread(member, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block of at most 8192 bytes, so content never grows past 1048576 + 8192 =
    // 1056768 bytes.
    if (content.size() > kMaxPackageMetaBytes) throw too_large();
  }
  // zip_fread gives 0 at the end of the member and a negative number on an error; both end the
  // loop, and only this test tells them apart.
  if (n < 0) throw std::runtime_error("无法读取压缩包中的 bilivideo.json：" + path);
  // Text that is not valid JSON raises the JSON library's parse error, not std::runtime_error.
  return Json::parse(content);
}

}  // namespace mirawen::vidkit::interactive_video
