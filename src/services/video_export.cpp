/*
 * Exports one video to the formats asked for and gathers a path or an error text for each.
 * export_video_content normalises the format names, builds the note once and then runs the
 * exporters one after another, each in its own try block. Word, PDF and mind map are made from the
 * note, the mind map through a temporary file; the slide deck is generated from the BV id and the
 * live model settings instead.
 */
#include "services/video_export.hpp"

#include "services/_services_ai.hpp"
#include "services/doc_export.hpp"
#include "services/video_to_ppt.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace mirawen::services {

namespace fs = std::filesystem;

namespace {

// A stat the caller left out shows as "?" in the note.
std::string stat_text(const std::map<std::string, std::string>& stats, const char* key) {
  const auto it = stats.find(key);
  return it == stats.end() ? "?" : it->second;
}

std::string error_text(const std::exception& e) { return utils::failure_words(e); }

// A temporary note that is removed however the export that reads it ends.
class TemporaryNote {
 public:
  // Creates the file and writes the full text, or throws and leaves no file behind.
  TemporaryNote(const std::string& bvid, const std::string& text) {
    utils::FileNameRule rule;
    rule.refused = utils::FileNameRule::Refused::replace_each;
    rule.fallback = "video";
    // The BV id comes from outside: it must not reach another folder through the name.
    const std::string id = bvid.empty() ? "video" : utils::clean_file_name(bvid, rule);
    // mkstemps replaces the six X in place, so name must be a writable string, and the 3 passed to
    // it is the length of ".md".
    std::string name = (fs::temp_directory_path() / ("[" + id + "] - XXXXXX.md")).string();
    const int fd = ::mkstemps(name.data(), 3);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "临时笔记创建失败");
    // Set as soon as the file exists, because remove() finds it through path_.
    path_ = name;
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      // write may be interrupted or take only part of the text, so the loop goes on from written
      // until all of it is out.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close and remove can change errno.
        const int err = errno;
        ::close(fd);
        // The destructor does not run for an object whose constructor throws, so the file is
        // removed here.
        remove();
        throw std::system_error(err, std::generic_category(), "临时笔记写入失败");
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TemporaryNote() { remove(); }
  // A copy would delete the file while the other object still points to it.
  TemporaryNote(const TemporaryNote&) = delete;
  TemporaryNote& operator=(const TemporaryNote&) = delete;
  const fs::path& path() const { return path_; }

 private:
  void remove() {
    // The error_code overload reports a failed removal without throwing, which the destructor
    // needs.
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  fs::path path_;
};

// Generates the deck and reduces its result to a path or an error. Settings are read anew on each
// call.
awaitable<Json> export_ppt(const VideoExportRequest& request) {
  const Json live = _live_config();
  // A setting that is missing or not a string becomes an empty string.
  auto text = [&](const char* key) {
    const auto it = live.find(key);
    return it != live.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  SlideDeckOptions options;
  options.bvid = request.bvid;
  options.api_key = text("api_key");
  options.base_url = text("base_url");
  options.model = text("model_brain");
  options.cookies_obj = request.cookies;
  options.theme = request.ppt_theme;
  options.detail_level = request.ppt_detail;
  options.open_browser = false;
  options.auto_save = true;
  const SlideDeckResult deck = co_await generate_ppt_from_bvid(std::move(options));
  // Success alone is not enough: without a string html_path the result is reported as an error.
  if (deck.value("success", false) && deck.contains("html_path") && deck["html_path"].is_string()) {
    co_return Json{{"path", deck["html_path"]}};
  }
  const auto error = deck.find("error");
  // An empty or non-string error falls back to the general message, so the caller gets some text.
  const bool has_error = error != deck.end() && error->is_string() && !error->get<std::string>().empty();
  co_return Json{{"error", has_error ? error->get<std::string>() : std::string("PPT 生成失败")}};
}

}  // namespace

std::string build_video_note(const VideoExportRequest& r) {
  std::string note = "# " + r.title + "\n\n> UP主: " + r.uploader + " · 链接: " + r.url + "\n";
  note += "> 播放:" + stat_text(r.stats, "view") + " 点赞:" + stat_text(r.stats, "like") + " 投币:" +
          stat_text(r.stats, "coin") + " 收藏:" + stat_text(r.stats, "favorite") + " 弹幕:" +
          stat_text(r.stats, "danmaku") + " 评论:" + stat_text(r.stats, "comment") + " 时长:" +
          stat_text(r.stats, "duration") + "\n\n";
  if (!r.description.empty()) note += "**视频简介**：" + r.description + "\n\n";
  note += "## 内容\n\n" + r.content + "\n";
  return note;
}

// Takes the request by value: the coroutine may be suspended during the deck, and export_ppt holds
// a reference to this copy meanwhile.
awaitable<ExportResults> export_video_content(VideoExportRequest request) {
  std::set<std::string> wanted;
  for (const auto& f : request.formats) {
    std::string format = utils::to_lower(utils::strip(f));
    // The set merges repeats, so " Word " and "docx" give one export. Unknown names stay in it but
    // are not looked up.
    wanted.insert(format == "word" ? "docx" : format);
  }
  const std::string note = build_video_note(request);
  ExportResults results = Json::object();
  if (wanted.contains("docx")) {
    try {
      results["docx"] = {{"path", export_docx_text(note, request.title).string()}};
    } catch (const std::exception& e) {
      results["docx"] = {{"error", error_text(e)}};
    }
  }
  if (wanted.contains("pdf")) {
    try {
      results["pdf"] = {{"path", export_pdf_text(note, request.title).string()}};
    } catch (const std::exception& e) {
      results["pdf"] = {{"error", error_text(e)}};
    }
  }
  if (wanted.contains("ppt")) {
    // Holds the deck's own result, which may itself be an error; failure is used only when the
    // call threw.
    std::optional<Json> outcome;
    std::string failure;
    try {
      outcome = co_await export_ppt(request);
    } catch (const std::exception& e) {
      failure = error_text(e);
    }
    results["ppt"] = outcome ? *outcome : Json{{"error", failure}};
  }
  if (wanted.contains("mindmap")) {
    try {
      // Lives until the end of the try block, so the file exists while export_mindmap reads it and
      // is gone afterwards, also when that throws.
      const TemporaryNote temporary(request.bvid, note);
      results["mindmap"] = {{"path", export_mindmap(temporary.path()).string()}};
    } catch (const std::exception& e) {
      results["mindmap"] = {{"error", error_text(e)}};
    }
  }
  co_return results;
}

}  // namespace mirawen::services
