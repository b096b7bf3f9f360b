/*
 * Turns a watched video into a filed knowledge note, distils its comments into a supplement, and
 * checks notes that are already filed. Learning first applies its refusals, then finds category
 * and path, then asks for the summary, and then files in steps that are undone when a later one
 * fails; exports and the highlights copy follow once the filing holds. Mining the comments writes
 * no file and returns text that a filing can take in. A claim per video id and the ids filed so
 * far keep one video from being filed twice.
 */
#include "brain/brain_learn.hpp"

#include "api/subtitles.hpp"
#include "brain/agent_brain.hpp"
#include "brain/chapter_lock.hpp"
#include "brain/knowledge_note.hpp"
#include "brain/note_exports.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/kb_classifier.hpp"
#include "knowledge/kb_files.hpp"
#include "knowledge/web_verify.hpp"
#include "persona/psycho_profile.hpp"
#include "services/note_versions.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "utils/write_guard.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace fs = std::filesystem;

namespace mirawen::brain {
namespace {

using S = core::Setting;

// Measured in characters of the stripped subtitle, not in bytes.
constexpr std::size_t kMinLearnChars = 100;
// A mismatch is refused from this confidence on. One reported with 0.65 is logged as a warning and
// the video is still filed.
constexpr double kMismatchRefusal = 0.7;
// When it runs out, the note goes to the uncategorised folder instead of holding up the filing.
constexpr auto kClassifyLimit = std::chrono::seconds(15);
constexpr std::size_t kClassifyDescChars = 500;
constexpr std::size_t kMinComments = 5;
constexpr std::size_t kMinCommentChars = 150;
constexpr std::size_t kCommentContextChars = 5000;

std::string learn_fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The score as a whole percentage, rounded half to even.
std::string even_percent(double score) {
  // 0.125 is 12.5 percent and gives 12%, while 0.375 is 37.5 percent and gives 38%.
  return std::to_string(static_cast<long long>(std::nearbyint(score * 100))) + "%";
}

// The entry of a note the agent has just written, when the agent has a vector search; a failure
// only warns.
awaitable<void> refresh_vector_entry(corvane_bot::KBSearchEngine* engine, fs::path note) {
  if (!engine) co_return;
  try {
    // update_entry reports a failed embedding itself; the note stays written either way.
    (void)co_await engine->update_entry(std::move(note));
  } catch (const std::exception& e) {
    // A cancellation is no failed update and has to reach the caller.
    if (utils::is_cancellation(e)) throw;
    utils::log("向量索引更新失败: " + utils::failure_words(e), "WARN");
  }
}

// The videos whose note is being filed in this process: a second learning of the same video (the
// main loop's and a background goal's agent) files nothing.
class FilingClaim {
 public:
  // insert() reports whether the id was new, so of two claims on one video only the first is held.
  explicit FilingClaim(std::string bvid) : bvid_(std::move(bvid)) {
    std::lock_guard lock(mutex());
    held_ = claimed().insert(bvid_).second;
  }
  ~FilingClaim() {
    // A claim that was refused must not erase the entry of the one that holds it.
    if (!held_) return;
    std::lock_guard lock(mutex());
    claimed().erase(bvid_);
  }
  FilingClaim(const FilingClaim&) = delete;
  FilingClaim& operator=(const FilingClaim&) = delete;
  bool held() const { return held_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Read and changed only while mutex() is locked.
  static std::set<std::string>& claimed() {
    static std::set<std::string> ids;
    return ids;
  }
  std::string bvid_;
  bool held_ = false;
};

// The note file of a filing: written in place of the note that stood there, which is kept aside
// (a second name of the same file, so that taking back needs no room on the disk) until the
// filing holds.
class NoteFile {
 public:
  explicit NoteFile(fs::path path) : path_(std::move(path)) {}
  NoteFile(const NoteFile&) = delete;
  NoteFile& operator=(const NoteFile&) = delete;
  // Leaving the scope lets the older note go just as keep() does, so a filing that is to be undone
  // must call take_back() first.
  ~NoteFile() { drop_aside(); }

  // Throws when the note cannot be written; nothing is changed then.
  void write(const std::string& content) {
    std::error_code ec;
    if (fs::exists(path_, ec)) {
      aside_ = utils::temporary_file_for(path_);
      // Made before the new text is written, and it throws on failure while the old note is still
      // untouched. The link keeps the old text only if the write below puts a new file at the
      // path, since writing into the existing file would change both names.
      fs::create_hard_link(path_, aside_);
    }
    try {
      utils::atomic_write_file(path_, content);
    } catch (...) {
      drop_aside();
      throw;
    }
  }
  // The user deleted the note meanwhile: what the filing wrote goes, and what stood before stays
  // gone.
  void discard() {
    std::error_code ec;
    fs::remove(path_, ec);
    drop_aside();
  }
  // Puts back what stood before the write.
  void take_back() {
    std::error_code ec;
    // No aside file means that nothing stood at the path before the write, so undoing is removing.
    // Otherwise the rename puts the old note over the new one.
    if (aside_.empty()) {
      fs::remove(path_, ec);
    } else {
      fs::rename(aside_, path_, ec);
      // After the rename the aside name no longer exists, and clearing it leaves the destructor
      // nothing to remove.
      if (!ec) aside_.clear();
    }
    if (ec) utils::log("知识笔记未能撤回 " + path_.string() + ": " + utils::failure_words(ec), "ERROR");
  }
  // The filing holds: the note that stood before is let go.
  void keep() { drop_aside(); }

 private:
  void drop_aside() {
    std::error_code ec;
    if (!aside_.empty()) fs::remove(aside_, ec);
    aside_.clear();
  }
  fs::path path_;
  fs::path aside_;
};

// Returns a copy, so one filing works with one state of the configuration and holds no lock while
// it waits for the model.
Json live_config() {
  std::shared_lock lock(core::config_mutex());
  return core::config();
}

// A missing key or a non-object gives a shared null, so lookups can be chained. Otherwise the
// reference points into `obj`.
const Json& learn_member(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

bool switch_on(const Json& cfg, const char* section, const char* key, bool fallback) {
  const Json& v = learn_member(learn_member(cfg, section), key);
  return v.is_null() ? fallback : utils::truthy(v);
}

// A value that is no string counts as empty text and is not dumped as JSON, so a malformed field
// reads like a missing one.
std::string learn_text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The style demand appended to the summary request, or "".
std::string style_suffix(const Json& cfg) {
  const Json& style = learn_member(cfg, "note_style");
  if (!switch_on(cfg, "note_style", "enabled", true)) return "";
  std::string active = learn_text_of(learn_member(style, "active_style"));
  if (active.empty()) active = "balanced";
  // Follows note_style, styles, the active style and prompt_suffix. A gap at any step gives empty
  // text, and the summary request then goes out without a style demand.
  return learn_text_of(learn_member(learn_member(learn_member(style, "styles"), active.c_str()), "prompt_suffix"));
}

std::string version_summary(const services::NoteVersionInfo& info) {
  std::vector<std::string> parts;
  for (const auto& [kind, path] : info) parts.push_back(kind + ": " + path.string());
  return utils::join(parts, ", ");
}

// A number of the verdict, or `fallback` when it is none.
double verdict_number(const Json& verdict, const char* key, double fallback) {
  const Json& v = learn_member(verdict, key);
  // Accepts a number or a string that begins with one: "0.8" and "0.8 of 1" both give 0.8, while
  // "good" makes stod throw and yields the fallback.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

}  // namespace

// ---- learn_from_video ---------------------------------------------------------------------------

awaitable<utils::Outcome> BrainLearnMixin::learn_from_video(std::string bvid, std::string title, std::string up,
                                                            std::string url, std::string subtitle_text,
                                                            std::string topic_suggestion, std::string video_desc,
                                                            std::optional<double> score,
                                                            std::optional<std::string> comment_summary,
                                                            bool skip_auto_export, knowledge::Filing by) {
  // A copy, so that a change of settings during the waits below does not alter the rules halfway
  // through.
  const LearnSettings s = learn_settings;
  AgentBrain& self = agent();
  // Applies only when a score was given. A call without one skips this check.
  if (score && *score < s.learn_min_score) {
    utils::log("📭 learn_from_video 拒绝低分归档: score=" + learn_fixed(*score, 1) + "<" + score_text(s.learn_min_score) +
                   " | 《" + title + "》",
               "LEARN");
    co_return utils::Outcome::failed();
  }
  const std::size_t length = utils::cp_len(utils::strip(subtitle_text));
  if (length < kMinLearnChars) {
    utils::log("📭 learn_from_video 拒绝内容不足归档: " + std::to_string(length) + "字<100 | 《" + title + "》", "LEARN");
    co_return utils::Outcome::failed();
  }
  if (s.subtitle_verify && !title.empty() && !subtitle_text.empty()) {
    const api::SubtitleVerdict v = co_await self._ai_verify_subtitle_content(title, subtitle_text, video_desc);
    const std::string shown = "conf=" + learn_fixed(v.confidence, 2) + " | " + v.reason + " | 《" + title + "》";
    if (!v.match && v.confidence >= kMismatchRefusal) {
      utils::log("📭 learn_from_video 拒绝归档（AI语义不匹配）: " + shown, "LEARN");
      co_return utils::Outcome::failed();
    }
    if (!v.match) {
      utils::log("⚠️ AI语义验证低置信不匹配(" + shown + ")，继续归档", "WARN");
    } else {
      utils::log("✅ AI语义验证通过: " + shown, "LEARN");
    }
  }
  // The id names the note file: anything else could lead the note out of its folder.
  if (!is_note_bvid(bvid)) {
    utils::log("📭 learn_from_video 拒绝归档（BV号无效）: '" + bvid + "' | 《" + title + "》", "WARN");
    co_return utils::Outcome::failed();
  }

  utils::log("触发学习机制！主题建议: '" + topic_suggestion + "'", "LEARN");
  // Lives until the coroutine ends, so it covers all the waits below and is released on every way
  // out, exceptions included.
  const FilingClaim claim(bvid);
  if (!claim.held()) {
    utils::log("该视频的笔记正在归档中，不再重复归档: 《" + title + "》", "KB");
    co_return utils::Outcome::failed();
  }
  try {
    const Json cfg = live_config();
    const bool versions = switch_on(cfg, "version_history", "enabled", false);

    // Asked before any model call; the filing step asks again under the metadata's lock.
    const bool by_agent = by == knowledge::Filing::kByAgent;
    if (by_agent && classifier->deleted_by_user(bvid)) {
      utils::log("该视频的笔记已被用户删除，不再重新归档: 《" + title + "》", "KB");
      co_return utils::Outcome::failed();
    }
    // One video, one note: a note already in the knowledge base is rewritten where it stands (with
    // version history) or left alone, never filed a second time beside it.
    const std::optional<fs::path> existing = classifier->find_note(bvid);
    if (existing && !versions) {
      utils::log("知识已存在: " + existing->string(), "KB");
      co_return utils::Outcome::failed();
    }
    // An id filed earlier whose note can no longer be found means the note was removed since. Only
    // filings by the agent are stopped by this.
    if (by_agent && !existing && _filed_bvids.contains(bvid)) {
      utils::log("该视频的笔记已在本次运行中删除，不再重新归档: 《" + title + "》", "KB");
      co_return utils::Outcome::failed();
    }

    std::string category;
    fs::path path;
    if (existing) {
      // The category follows from where the note stands now, and the classifier is not asked
      // again.
      category = classifier->note_category_path(*existing);
      path = *existing;
      utils::log("知识已存在，将启用多版本记录并重新生成: " + path.string(), "KB");
    } else {
      std::string classify_text = subtitle_text;
      if (!video_desc.empty()) {
        classify_text = "[视频简介] " + utils::cp_cut(video_desc, kClassifyDescChars) + "\n\n[视频内容] " + subtitle_text;
      }
      try {
        // An expired limit gives an empty optional, which is turned into an exception so that a
        // timeout and a failed classification share one fallback.
        auto chosen = co_await utils::with_timeout(
            classifier->classify_content(title, classify_text, bvid, topic_suggestion), kClassifyLimit);
        if (!chosen) throw std::runtime_error("分类超时");
        category = std::move(*chosen);
      } catch (const std::exception& e) {
        if (utils::is_cancellation(e)) throw;
        category = std::string(knowledge::kUncategorised);
        utils::log("智能分类不可用，15秒内降级到未分类: " + utils::failure_words(e), "WARN");
      }
      utils::log("智能分类结果: '" + category + "'", "KB");
      path = classifier->get_or_create_folder(category) / knowledge_note_file_name(bvid, title);
    }
    const std::string file_name = path.filename().string();

    utils::log("正在调用AI总结视频核心内容...", "BRAIN");
    const std::string model = core::frozen_settings().get_text(S::MODEL_BRAIN);
    // Used for the single-call summary. The chapter method gets title, subtitle and description
    // separately and builds its own requests.
    std::string request = "视频标题: " + title + "\nUP主: " + up + "\n链接: " + url + "\n\n";
    if (!video_desc.empty()) request += "【视频简介】\n" + video_desc + "\n\n";
    request += "【视频字幕全文】:\n" + subtitle_text;
    if (const std::string suffix = style_suffix(cfg); !suffix.empty()) request += "\n\n【笔记风格要求】\n" + suffix;

    KnowledgeNote note;
    note.heading = std::string(kModelSummaryHeading);
    // Carries the reason out of the try block, so that an empty reply and an exception lead to the
    // same fallback.
    std::string failure;
    try {
      if (should_use_chapter_lock(subtitle_text, cfg)) {
        utils::log("长视频触发章节锁定 + 内容追加算法", "BRAIN");
        // The request holds a pointer to `cfg` and a reference to the agent. Both must stay valid
        // until the note is complete, and `cfg` does because it lives in this coroutine's frame.
        note.body = co_await generate_chapter_locked_note(ChapterNoteRequest{
            [&self](Json kwargs) { return self._call_ai_with_retry(std::move(kwargs)); }, model,
            std::string(api::SYSTEM_PROMPT_SUMMARY), title, up, url, subtitle_text, video_desc, &cfg});
      } else {
        const Json completion = co_await self._call_ai_with_retry(
            Json{{"model", model},
                 {"messages", Json::array({Json{{"role", "system"}, {"content", api::SYSTEM_PROMPT_SUMMARY}},
                                           Json{{"role", "user"}, {"content", request}}})}});
        note.body = persona::completion_text(completion);
      }
      note.body = std::string(utils::strip(note.body));
      if (note.body.empty()) failure = "AI返回空总结";
    } catch (const std::exception& e) {
      if (utils::is_cancellation(e)) throw;
      failure = utils::failure_words(e);
    }
    // Without a summary the note is still filed, with an excerpt of the subtitle under a heading
    // of its own.
    if (!failure.empty()) {
      note.heading = std::string(kLocalSummaryHeading);
      note.body = build_local_subtitle_note(subtitle_text, video_desc);
      utils::log("AI总结不可用，已改为保存原始字幕摘录: " + failure, "WARN");
    }

    note.title = title;
    note.up = up;
    note.url = url;
    note.video_desc = video_desc;
    note.archived_at = utils::replace_all(utils::local_iso(now(), utils::IsoPrecision::kSeconds), "T", " ");
    note.category = category;
    note.bvid = bvid;
    note.supplement = comment_summary;
    // Rendered once, so that the version record and the note file receive the same text.
    const std::string content = render_knowledge_note(note);
    if (has_supplement(note.supplement)) utils::log("评论区补充已合并到归档", "LEARN");

    // The summary took its time: the knowledge base may have changed meanwhile.
    if (!existing && fs::exists(path)) {
      // Filed by another process: that note stands.
      utils::log("知识已存在: " + path.string(), "KB");
      co_return utils::Outcome::failed();
    }
    if (existing && !fs::exists(path)) {
      // Deleted by the user: it stays deleted.
      utils::log("该视频的笔记已在归档期间删除，不再重新归档: 《" + title + "》", "KB");
      co_return utils::Outcome::failed();
    }

    // Stays empty when version history is off or saving failed. The undo paths hand it to
    // drop_note_version in either case.
    services::NoteVersionInfo version_files;
    if (versions) {
      try {
        version_files = services::save_note_version(path, content, cfg, now());
        if (!version_files.empty()) utils::log("笔记版本已记录: " + version_summary(version_files), "KB");
      } catch (const std::exception& e) {
        utils::log("笔记版本记录失败: " + utils::failure_words(e), "WARN");
      }
    }

    // Filing is one step after another: the note file with its entry in the metadata (one step
    // under the metadata's lock, where a deletion by the user is recorded), its vector, the
    // learning-log line. A step that fails takes back what the earlier ones did, and the note
    // counts as not filed.
    NoteFile note_file(path);
    const std::string key = classifier->note_category_path(path);
    knowledge::FiledNote filed;
    try {
      // The file is written through the callback, so that file and metadata entry change within
      // one step of the classifier.
      filed = classifier->file_note(key, bvid, title, by, [&] { note_file.write(content); });
    } catch (...) {
      // If the write threw, NoteFile has already left the old note in place, and only the version
      // record remains to be dropped.
      services::drop_note_version(version_files);
      throw;
    }
    if (filed.state == knowledge::FiledNote::State::kDeletedByUser) {
      services::drop_note_version(version_files);
      utils::log("该视频的笔记已在归档期间被用户删除，不再重新归档: 《" + title + "》", "KB");
      co_return utils::Outcome::failed();
    }
    if (filed.state == knowledge::FiledNote::State::kUnrecorded) {
      // The file was written but has no metadata entry, so the file is restored directly and
      // unfile_note is not needed.
      note_file.take_back();
      services::drop_note_version(version_files);
      throw std::runtime_error("知识库元数据未能写入，笔记已撤回: " + path.string());
    }
    utils::log("知识已总结并保存到: " + path.string(), "SUCCESS");
    // True when the note that stood before came back; false when the user deleted it meanwhile.
    auto take_back = [&] {
      bool deleted = false;
      // The files change inside the callback, which learns whether the user deleted the note since
      // it was filed. If so, both the new and the older text go. If not, the older note returns,
      // or the path is emptied when there was none.
      if (!classifier->unfile_note(key, bvid, filed, [&](bool deleted_since) {
            deleted = deleted_since;
            if (deleted_since) {
              note_file.discard();
            } else {
              note_file.take_back();
            }
          })) {
        utils::log("知识库元数据未能恢复: " + file_name, "ERROR");
      }
      services::drop_note_version(version_files);
      return !deleted;
    };

    // Holding the shared pointer keeps the engine alive across the waits below.
    const std::shared_ptr<corvane_bot::KBSearchEngine> engine = vector_search();
    bool indexed = false;
    if (engine) {
      // Stores any exception, a cancellation included: a filing stopped at this point is undone
      // too, and then the same exception travels on.
      std::exception_ptr index_failure;
      try {
        // An embedding that cannot be had leaves the note without a vector, as an unreachable model
        // leaves it without a summary; an index that cannot be written takes the note back.
        indexed = (co_await engine->update_entry(path)).ok;
      } catch (...) {
        index_failure = std::current_exception();
      }
      if (index_failure) {
        (void)take_back();  // a failed update left the index as it was
        std::rethrow_exception(index_failure);
      }
    }

    // The last step that can undo the filing, so here the file, its metadata and its vector may
    // all have to go back.
    if (!self.write_learning_log(category, title, path)) {
      const bool restored = take_back();
      if (indexed) {
        // The index now holds the text that was just withdrawn. If an older note came back, its
        // text is embedded again; for a new or deleted note the entry is removed.
        if (existing && restored) {
          co_await refresh_vector_entry(engine.get(), path);  // the entry of the note put back
        } else {
          try {
            (void)engine->remove_entry(path.string());
          } catch (const std::exception& e) {
            utils::log("向量索引更新失败: " + utils::failure_words(e), "WARN");
          }
        }
      }
      throw std::runtime_error("学习日志未能写入，笔记已撤回: " + path.string());
    }
    // From here on nothing is taken back, and a failure in pruning, exporting or copying only
    // warns.
    note_file.keep();
    if (versions) {
      try {
        // Old versions are thinned out only after the filing holds, so that an undone filing does
        // not cost any of them.
        services::prune_note_versions(path, cfg);
      } catch (const std::exception& e) {
        utils::log("笔记旧版本清理失败: " + utils::failure_words(e), "WARN");
      }
    }
    // Remembered so that a later filing by the agent can tell a removed note from one that never
    // existed.
    _filed_bvids.insert(bvid);

    if (!skip_auto_export) {
      const auto exporter = note_exporter();
      // The mind map needs both its general switch and the automatic one, the Word document only
      // its own.
      if (s.mindmap && s.mindmap_auto) {
        try {
          utils::log("思维导图已生成: " + exporter->export_mindmap(path, cfg).string(), "SUCCESS");
        } catch (const std::exception& e) {
          utils::log("思维导图生成失败: " + utils::failure_words(e), "WARN");
        }
      }
      if (s.document_export) {
        try {
          utils::log("Word 文档已导出: " + exporter->export_docx(path, classifier->kb_root()).string(), "SUCCESS");
        } catch (const std::exception& e) {
          utils::log("Word 文档导出失败: " + utils::failure_words(e), "WARN");
        }
      }
    }

    classifier->show_category_structure();

    // Without a score there is no highlights copy, even though the note itself was filed.
    if (s.highlights && score && *score >= s.highlights_min_score) {
      try {
        const fs::path highlights = highlights_folder(core::HIGHLIGHTS_DIR(), category);
        fs::create_directories(highlights);
        const fs::path copy = highlights / file_name;
        // A copy filed earlier is the user's: never replaced.
        if (!fs::exists(copy)) {
          utils::atomic_write_file(copy, render_highlights_note(note, *score));
          utils::log("[GOLD] Highlights archived! Score " + score_text(*score) + "/10 -> " + copy.string(), "SUCCESS");
        }
      } catch (const std::exception& e) {
        utils::log("Highlights archive failed: " + utils::failure_words(e), "WARN");
      }
    }
    co_return utils::Outcome::done();
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    utils::log("学习与归档过程中发生错误: " + utils::failure_words(e), "ERROR");
  }
  co_return utils::Outcome::failed();
}

// ---- learn_from_comments ------------------------------------------------------------------------

awaitable<CommentSupplement> BrainLearnMixin::learn_from_comments(std::string, std::string title, std::string up,
                                                                  std::string video_url, std::string comment_text,
                                                                  Json c_list, std::string,
                                                                  std::optional<double> score) {
  // Score, number of comments and total length are checked in this order before a model call is
  // made. A refusal returns no text together with its reason.
  const LearnSettings s = learn_settings;
  if (score && *score < s.learn_min_score) {
    co_return CommentSupplement{std::nullopt, "视频评分过低(" + learn_fixed(*score, 1) + "<" + score_text(s.learn_min_score) +
                                                  ")，跳过评论收集"};
  }
  // Anything but an array counts as no comments and is refused below, so the later loops see only
  // arrays.
  const std::size_t count = c_list.is_array() ? c_list.size() : 0;
  if (count < kMinComments) {
    co_return CommentSupplement{std::nullopt, "评论数不足(" + std::to_string(count) + "<5)"};
  }
  std::size_t total = 0;
  // Counts characters, and a comment without text adds nothing. Five comments of 20 characters
  // make 100 and are refused, five of 30 make 150 and pass.
  for (const auto& c : c_list) total += utils::cp_len(learn_text_of(learn_member(c, "content")));
  if (total < kMinCommentChars) {
    co_return CommentSupplement{std::nullopt,
                                "评论总字数太少(" + std::to_string(total) + "<150)，信息密度必然低"};
  }
  utils::log("从评论区挖掘知识... (" + std::to_string(count) + "条评论, " + std::to_string(total) + "字)", "LEARN");

  try {
    std::string context = "【视频信息】\n标题: " + title + "\nUP主: " + up + "\n链接: " + video_url + "\n\n【评论区内容】:";
    std::size_t position = 0;
    for (const auto& c : c_list) {
      std::string user = learn_text_of(learn_member(c, "user"));
      if (user.empty()) user = "?";
      context += "\n#" + std::to_string(++position) + " [" + user + "]: " + learn_text_of(learn_member(c, "content"));
      if (const std::string pic = learn_text_of(learn_member(c, "pic_info")); !pic.empty()) context += "\n    [附图]: " + pic;
    }
    // The text is added only when it carries the heading that the comment context begins with, so
    // placeholder texts are not passed on as an analysis.
    if (!comment_text.empty() && comment_text != "[未读取评论]" && comment_text.find("【热门评论】") != std::string::npos) {
      context += "\n\n【AI预分析】:\n" + comment_text;
    }
    // Cut after everything was joined, so in a long context the part appended last is lost first.
    context = utils::cp_cut(context, kCommentContextChars);

    const Json completion = co_await agent()._call_ai_with_retry(
        Json{{"model", core::frozen_settings().get_text(S::MODEL_BRAIN)},
             {"messages", Json::array({Json{{"role", "system"}, {"content", api::SYSTEM_PROMPT_COMMENT_SUMMARY}},
                                       Json{{"role", "user"}, {"content", context}}})}});
    std::string reply(utils::strip(persona::completion_text(completion)));
    // Compares the first four characters without regard to case, so "SKIP" and "Skip." both count
    // as a refusal.
    if (reply.empty() || utils::ascii_lower(reply.substr(0, 4)) == "skip" ||
        reply.find("无实质") != std::string::npos) {
      co_return CommentSupplement{std::nullopt, "AI判断评论区无实质知识内容"};
    }
    // The text becomes a section of the video's note, so its heading is changed to that of a
    // supplement.
    reply = utils::replace_all(reply, "## 💬 评论区知识精华", "## 💬 评论区补充");
    utils::log("评论区知识提炼成功 (" + std::to_string(utils::cp_len(reply)) + "字)，将合并到视频归档", "LEARN");
    co_return CommentSupplement{reply, ""};
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    co_return CommentSupplement{std::nullopt, "评论区知识收集出错: " + utils::failure_words(e)};
  }
}

// ---- verify_knowledge_file ----------------------------------------------------------------------

awaitable<KnowledgeCheck> BrainLearnMixin::verify_knowledge_file(std::string bvid, std::string video_title) {
  const LearnSettings s = learn_settings;
  // All the ways of not checking a note, such as a missing file or a failure, give the same true
  // and 0 as a passed check. Only the text tells them apart.
  if (!s.verify) co_return KnowledgeCheck{true, 0, "知识验证未启用"};
  try {
    // Every file name contains the empty id: only a real one selects a note.
    fs::path found;
    if (is_note_bvid(bvid)) {
      // The folder walk is handed to run_blocking, with root and id captured by value so that the
      // work does not depend on this frame.
      found = co_await utils::run_blocking([root = classifier->kb_root(), bvid] {
        fs::path first;
        knowledge::walk_files(root, knowledge::DotFolders::kEnter, [&](const fs::path& file) {
          const std::string name = file.filename().string();
          // Keeps the first match and passes over the rest. Backups carry the same id in their
          // name, so their prefix is excluded.
          if (first.empty() && name.ends_with(".md") && name.find(bvid) != std::string::npos &&
              !name.starts_with("备份_")) {
            first = file;
          }
        });
        return first;
      });
    }
    if (found.empty()) co_return KnowledgeCheck{true, 0, "未找到对应知识文件"};

    utils::log("🔍 开始验证知识文件: " + found.filename().string(), "KB");
    std::string note_text;
    if (!knowledge::read_file_bytes(found, note_text)) throw std::runtime_error("无法读取 " + found.string());

    // An empty optional means the web was not asked, an empty list that it was asked and gave
    // nothing. The verifier receives this difference.
    std::optional<std::vector<knowledge::SearchHit>> web;
    if (s.verify_use_web) {
      utils::log("[NET] 联网搜索验证关键词: " + utils::cp_cut(video_title, 40), "KB");
      web = co_await knowledge::web_search(utils::cp_cut(video_title, 60), 5);
      if (!web->empty()) {
        utils::log("[NET] 获取到 " + std::to_string(web->size()) + " 条搜索结果", "KB");
      } else {
        utils::log("[NET] 联网搜索未获取到结果，仅使用AI知识库验证", "KB");
      }
    }

    const Json verdict = co_await knowledge::verify_knowledge_with_ai(note_text, video_title, web);
    // A verdict without a readable score counts as 0.7, which is then measured against the
    // configured minimum like any other.
    const double overall = verdict_number(verdict, "overall_score", 0.7);
    const Json& issues = learn_member(verdict, "issues");
    const Json& supplements = learn_member(verdict, "supplements");
    // Either the model's advice or a score below the minimum is enough, so a note with a good
    // score can still be marked for rewriting.
    const bool rewrite = utils::truthy(learn_member(verdict, "recommend_rewrite")) || overall < s.verify_min_score;
    const std::string corrected = learn_text_of(learn_member(verdict, "corrected_content"));

    int problems = 0;
    if (issues.is_array()) {
      for (const auto& issue : issues) {
        const std::string v = learn_text_of(learn_member(issue, "verdict"));
        if (v != "存疑" && v != "错误" && v != "过时") continue;
        // Every problem is counted but only three are logged: with five, the result says 5 and the
        // log shows three.
        if (++problems <= 3) {
          utils::log("  [WARN] 问题: " + utils::cp_cut(learn_text_of(learn_member(issue, "claim")), 50) + " → " + v, "WARN");
        }
      }
    }
    if (supplements.is_array() && !supplements.empty()) {
      utils::log("  [NOTE] 建议补充 " + std::to_string(supplements.size()) + " 条知识", "KB");
    }

    const std::string pct = even_percent(overall);
    // The file is changed only if a rewrite is wanted, corrected text was supplied and automatic
    // correction is on.
    if (rewrite && !utils::strip(corrected).empty() && s.verify_auto_fix) {
      utils::log("🚨 知识可靠性不足(评分:" + pct + ")，备份原文件并重写...", "WARN");
      bool rewritten = false;
      // The rewrite runs only if the classifier does not know the note as deleted. `ran` tells
      // whether it was started, `rewritten` whether it succeeded.
      const bool ran = classifier->unless_deleted_by_user(
          bvid, [&] { rewritten = knowledge::backup_and_rewrite_knowledge(found, corrected, verdict); });
      // A note the user deleted while it was checked is not written back.
      if (!ran && classifier->deleted_by_user(bvid)) {
        utils::log("知识文件已被用户删除，不再修正: " + found.filename().string(), "KB");
        co_return KnowledgeCheck{true, 0, "未找到对应知识文件"};
      }
      // Also covers a rewrite that never ran although the user had not deleted the note.
      if (!rewritten) co_return KnowledgeCheck{false, problems, "修正失败，保留原文件（评分" + pct + "）"};
      // The stored vector still describes the old text, so the entry is renewed after the file.
      co_await refresh_vector_entry(vector_search().get(), found);
      co_return KnowledgeCheck{false, problems, "已修正（评分" + pct + "）"};
    }
    if (rewrite) {
      utils::log("[WARN] 知识存疑(评分:" + pct + ")，但AI未提供修正内容，保留原文件", "WARN");
      co_return KnowledgeCheck{false, problems, "存疑但无修正内容（评分" + pct + "）"};
    }
    utils::log("[OK] 知识验证通过（可靠性评分: " + pct + "）", "KB");
    co_return KnowledgeCheck{true, 0, "验证通过（评分" + pct + "）"};
  } catch (const std::exception& e) {
    // A cancellation goes on to the caller, while any other error ends as a skipped check and does
    // not count against the note.
    if (utils::is_cancellation(e)) throw;
    utils::log("知识验证过程出错: " + utils::failure_words(e), "WARN");
    co_return KnowledgeCheck{true, 0, "验证失败跳过: " + utils::failure_words(e)};
  }
}

}  // namespace mirawen::brain
