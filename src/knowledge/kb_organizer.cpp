/*
 * Sorts the scanned notes by category depth into those already at three levels, shallow copies of
 * them, and the rest, then deletes the copies and moves the rest into folders the model picks.
 * Both entry points build one Organizer, await run() and read summary() afterwards. The mode
 * prompt sets per_file_, which decides whether confirm() asks before each note; classifier_ exists
 * only once that prompt has been passed, so delete_copy() and refile() may not run earlier. Errors
 * on a single note are counted by fail() and the loop goes on with the next one.
 */
#include "knowledge/kb_organizer.hpp"

#include "brain/kb_scan.hpp"
#include "core/globals.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/custom_knowledge.hpp"
#include "knowledge/kb_classifier.hpp"
#include "knowledge/kb_files.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::knowledge {
namespace {

using brain::ScannedNote;

// The uncategorised folder counts as one level whatever its name contains; any other path counts
// its parts, so "a/b" is 2 and "a/b/c" is 3.
int depth_of(const std::string& category_path) {
  if (category_path == kUncategorised) return 1;
  return static_cast<int>(utils::split(category_path, "/").size());
}

// End of input reads like a bare Enter, so both prompts then take their first option.
std::string read_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return "";
  return std::string(utils::strip(line));
}

// kReview is not an answer yet: allowed() turns it into yes or no by asking the model.
enum class Decision { kAllow, kSkip, kReview };

class Organizer {
 public:
  // Without `in` nothing is asked: everything is organised at once.
  Organizer(std::istream* in, std::ostream& out) : in_(in), out_(out) {}

  awaitable<void> run();
  // The values follow the field order of OrganizeSummary, so reordering that struct means
  // reordering this list.
  OrganizeSummary summary() const { return {moved_, deleted_, skipped_, failed_, last_failure_}; }

 private:
  Decision confirm(const std::string& action, const std::string& detail);
  awaitable<bool> review(const std::string& action, const std::string& detail);
  // Allowed by the confirmation, or by the review it asked for.
  awaitable<bool> allowed(const std::string& action, const std::string& detail, const std::string& review_action,
                          const std::string& review_detail);
  void delete_copy(const ScannedNote& note);
  awaitable<void> refile(const ScannedNote& note);
  void fail(const std::string& what);

  // Null when nobody is there to answer. confirm() dereferences it without a check, which holds
  // because per_file_ can only become true through an answer read from this stream.
  std::istream* in_;
  std::ostream& out_;
  bool per_file_ = false;
  // Set by answer 2 in confirm() and not reset, so it covers the remaining copies as well as the
  // notes to classify.
  bool allow_all_ = false;
  int moved_ = 0, deleted_ = 0, skipped_ = 0, failed_ = 0;
  std::string last_failure_;
  // The category paths offered to the model. refile() adds each new path it files under, so later
  // notes of the same run can join it.
  std::vector<std::string> known_;
  std::unique_ptr<KnowledgeBaseClassifier> classifier_;
};

// Input other than 2, 3 or 4 allows the action, an empty line included. The prompt is skipped
// entirely in whole-base mode or after "allow all".
Decision Organizer::confirm(const std::string& action, const std::string& detail) {
  if (allow_all_ || !per_file_) return Decision::kAllow;
  out_ << "  ╔ 操作确认 ╗\n";
  out_ << "  ║ " << utils::cp_cut(action, 60) << "\n";
  if (!detail.empty()) out_ << "  ║ " << utils::cp_cut(detail, 100) << "\n";
  out_ << "  ║ 1.本次允许  2.全部允许  3.跳过  4.AI审查\n";
  out_ << "  [整理] 选择 (1-4, 回车=1): " << std::flush;
  std::string choice = read_line(*in_);
  if (choice == "2") {
    allow_all_ = true;
    out_ << "  已设置: 全部自动允许\n";
    return Decision::kAllow;
  }
  if (choice == "3") return Decision::kSkip;
  if (choice == "4") return Decision::kReview;
  return Decision::kAllow;
}

// Refuses only when the reply parses and carries a "safe" value other than the boolean true; a
// reply without braces, a missing "safe" key or an exception lets the action go ahead.
awaitable<bool> Organizer::review(const std::string& action, const std::string& detail) {
  try {
    std::string prompt = "你是一个安全审查员。请判断以下操作是否合理：\n操作: " + action + "\n详情: " +
                         utils::cp_cut(detail, 300) +
                         "\n只返回JSON: {\"safe\": true/false, \"reason\": \"理由\"}";
    Json messages = Json::array({{{"role", "user"}, {"content", prompt}}});
    std::string model = core::frozen_settings().get<core::Setting::MODEL_BRAIN>();
    std::string reply = co_await _call_ai_with_retry_static(model, std::move(messages), 20.0);
    // Taking the span from the first to the last brace drops prose or code fences the model may
    // put around its JSON.
    auto open = reply.find('{');
    auto close = reply.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) co_return true;
    Json verdict = Json::parse(reply.substr(open, close - open + 1));
    auto safe = verdict.find("safe");
    std::string reason;
    if (auto r = verdict.find("reason"); r != verdict.end()) reason = r->is_string() ? r->get<std::string>() : r->dump();
    // The value must be a real boolean: the string "true" is refused just like false.
    if (safe == verdict.end() || (safe->is_boolean() && safe->get<bool>())) {
      out_ << "  AI审查通过: " << reason << "\n";
      co_return true;
    }
    out_ << "  AI审查不通过: " << reason << "\n";
    co_return false;
  } catch (const std::exception&) {
  }
  out_ << "  AI审查异常，默认通过\n";
  co_return true;
}

// The review pair is worded separately from the prompt pair, since the model and the person at the
// console are shown different texts.
awaitable<bool> Organizer::allowed(const std::string& action, const std::string& detail,
                                   const std::string& review_action, const std::string& review_detail) {
  switch (confirm(action, detail)) {
    case Decision::kAllow:
      co_return true;
    case Decision::kSkip:
      co_return false;
    case Decision::kReview:
      co_return co_await review(review_action, review_detail);
  }
  co_return false;
}

void Organizer::fail(const std::string& what) {
  out_ << "  " << what << "\n";
  ++failed_;
  last_failure_ = what;
}

// The counter rises only after the deletion succeeded. A refused deletion is turned into an
// exception so that it ends in the same catch as a thrown one.
void Organizer::delete_copy(const ScannedNote& note) {
  const fs::path& root = classifier_->kb_root();
  try {
    if (const utils::Outcome removed = classifier_->delete_note(note.path); !removed) {
      throw std::runtime_error(removed.message);
    }
    out_ << "  已删除: " << note.path.lexically_relative(root).generic_string() << "\n";
    ++deleted_;
    fs::path folder = note.path.parent_path();
    std::error_code ec;
    // On an error is_empty gives false, so a folder that cannot be checked stays. The root itself
    // is excluded even when its last note has gone.
    if (folder != root && fs::is_empty(folder, ec)) fs::remove(folder, ec);
  } catch (const std::exception& e) {
    fail(std::string("删除失败: ") + utils::failure_words(e));
  }
}

// Runs from reading the note's head, through the model's choice, to the move, the metadata entry
// and the removal of an emptied folder. An exception at any of these steps ends the work on this
// note only.
awaitable<void> Organizer::refile(const ScannedNote& note) {
  const fs::path& root = classifier_->kb_root();
  try {
    std::string head;
    // A UTF-8 character takes at most four bytes, so 12000 bytes are enough for the 3000
    // characters passed on below.
    if (!read_file_bytes(note.path, head, 3000 * 4)) {
      utils::log("非预期异常: cannot read " + note.path.string(), "WARN");
      // Drops whatever a failed read left behind; the note is then classified by its title alone.
      head.clear();
    }
    Json choice = co_await classifier_->_find_best_category(note.title, utils::cp_cut(head, 3000), known_);
    std::string selected = choice.value("selected_category", std::string(kUncategorised));
    double confidence = confidence_of(choice);
    // Checked for presence and type first, so a missing or non-boolean "is_new" means an existing
    // category instead of an exception.
    bool is_new = choice.contains("is_new") && choice["is_new"].is_boolean() && choice["is_new"].get<bool>();
    if (is_new) selected = classifier_->_create_category_structure(selected);
    auto levels = clean_category_levels(selected);
    // Fills up to three levels: a lone "a" becomes "a/子类2/子类3", while a path with three or more
    // levels passes unchanged.
    for (std::size_t k = levels.size() + 1; k <= 3; ++k) levels.push_back("子类" + std::to_string(k));
    std::string final_path = utils::join(levels, "/");
    out_ << "  AI分类: " << final_path << " (置信度: " << static_cast<long long>(std::lround(confidence * 100)) << "%)\n";
    // Leaves the note in its present folder; a confidence exactly at the minimum still goes
    // through.
    if (confidence < kMinConfidence) {
      out_ << "  置信度过低，跳过\n";
      ++skipped_;
      co_return;
    }
    fs::path folder = classifier_->get_or_create_folder(final_path);
    fs::path target = folder / note.path.filename();
    // Has to be asked before the rename, which on POSIX would silently replace the file at the
    // target. The existing file is kept and the source counts as deleted, not moved.
    if (fs::exists(target)) {
      out_ << "  目标位置已有同名文件，删除源文件\n";
      if (const utils::Outcome removed = classifier_->delete_note(note.path); !removed) {
        throw std::runtime_error(removed.message);
      }
      ++deleted_;
    } else {
      fs::rename(note.path, target);
      // Comes after the rename, so a rename that throws leaves the search index untouched.
      corvane_bot::index_note_moved(note.path, target);
      out_ << "  已移动: " << note.path.lexically_relative(root).generic_string() << " → " << final_path << "/\n";
      ++moved_;
    }
    // Covers both branches above. A failed entry does not undo them, so one note can count as
    // moved and as failed.
    if (!classifier_->record_entry(final_path, note.bvid, note.title, note.category_path)) {
      fail("已移动，但知识库元数据未能更新: [" + note.bvid + "] " + utils::cp_cut(note.title, 40));
    }
    fs::path old_folder = note.path.parent_path();
    std::error_code ec;
    if (old_folder != root && fs::is_empty(old_folder, ec) && !ec) {
      fs::remove(old_folder, ec);
      if (ec) utils::log("非预期异常: " + utils::failure_words(ec), "WARN");
    }
    if (std::find(known_.begin(), known_.end(), final_path) == known_.end()) known_.push_back(final_path);
  } catch (const std::exception& e) {
    fail(std::string("AI分类异常: ") + utils::failure_words(e));
    // A failed classification raises both failed_ and skipped_, so the counters can add up to more
    // than the number of notes.
    ++skipped_;
  }
}

awaitable<void> Organizer::run() {
  const fs::path& root = core::FROZEN_KNOWLEDGE_BASE_DIR();
  out_ << "╔══════════════════════════════════════╗\n"
       << "║  📂 一键整理知识库 - AI智能归类到3层  ║\n"
       << "╚══════════════════════════════════════╝\n";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    out_ << "[INFO] 知识库目录不存在，无需整理\n";
    co_return;
  }
  out_ << "[1/4] 扫描知识库文件...\n";
  auto notes = brain::_scan_knowledge_base_md_files(root);
  if (notes.empty()) {
    out_ << "[INFO] 知识库为空\n";
    co_return;
  }
  // Collected in a pass of its own because a shallow copy may come before its deep version in the
  // scan. With one note at "a" and the same bvid at "a/b/c", the first lands in copies and the
  // second counts as in place.
  std::set<std::string> deep_bvids;
  for (const auto& n : notes) {
    if (depth_of(n.category_path) >= 3) deep_bvids.insert(n.bvid);
  }
  std::vector<ScannedNote> copies, pending;
  int in_place = 0;
  for (const auto& n : notes) {
    if (depth_of(n.category_path) >= 3) {
      ++in_place;
    } else if (deep_bvids.count(n.bvid)) {
      copies.push_back(n);
    } else {
      pending.push_back(n);
    }
  }
  out_ << "扫描结果:\n"
       << "  ✓ 3层已到位: " << in_place << " 个\n"
       << "  ⚠ 非3层需整理: " << pending.size() << " 个\n"
       << "  🗑 重复文件(可清理): " << copies.size() << " 个\n";
  if (pending.empty() && copies.empty()) {
    out_ << "[OK] 知识库已全部整理完毕！\n";
    co_return;
  }
  if (!copies.empty()) {
    out_ << "【重复文件】(同BVID有更深层版本，建议删除):\n";
    // Only the listing stops at 20; the work below covers the whole vector.
    for (std::size_t i = 0; i < copies.size() && i < 20; ++i) {
      out_ << "  [" << copies[i].bvid << "] " << utils::cp_cut(copies[i].title, 40) << " | " << copies[i].category_path
           << "\n";
    }
  }
  if (!pending.empty()) {
    out_ << "【需要整理】(非3层，将AI归类):\n";
    for (std::size_t i = 0; i < pending.size() && i < 20; ++i) {
      out_ << "  [" << pending[i].bvid << "] " << utils::cp_cut(pending[i].title, 40) << " | 当前: "
           << pending[i].category_path << " (" << depth_of(pending[i].category_path) << "层)\n";
    }
  }
  out_ << "[整理确认]\n"
       << "将整理 " << pending.size() << " 个文件 + 清理 " << copies.size() << " 个重复文件\n"
       << "  1. 一键整理全部\n  2. 逐个确认(每文件4选1)\n  3. 取消\n"
       << "[整理] 选择 (1-3, 回车=1): " << std::flush;
  // Without a console the first option is taken and echoed, so the report reads like an answered
  // prompt.
  const std::string choice = in_ ? read_line(*in_) : "1";
  if (!in_) out_ << "1\n";
  if (choice == "3") {
    out_ << "已取消\n";
    co_return;
  }
  per_file_ = choice == "2";

  // Built after the prompt, so a cancelled run or one with nothing to do never constructs it.
  classifier_ = std::make_unique<KnowledgeBaseClassifier>();
  known_ = classifier_->_get_all_categories();
  out_ << "[3/4] 开始整理...\n";

  if (!copies.empty()) {
    out_ << "[清理重复] 删除 " << copies.size() << " 个重复文件...\n";
    for (const auto& note : copies) {
      bool ok = co_await allowed("删除重复文件: [" + note.bvid + "] " + utils::cp_cut(note.title, 30),
                                 "已有3层版本，此文件位于 " + note.category_path, "删除重复知识库文件",
                                 "[" + note.bvid + "] " + utils::cp_cut(note.title, 50));
      if (!ok) {
        ++skipped_;
        continue;
      }
      delete_copy(note);
    }
  }
  if (!pending.empty()) {
    out_ << "[归类整理] AI分类 " << pending.size() << " 个文件...\n";
    // One note at a time, because each filing may extend known_ for the next classification.
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const auto& note = pending[i];
      out_ << "  [" << i + 1 << "/" << pending.size() << "] [" << note.bvid << "] " << utils::cp_cut(note.title, 40) << "\n"
           << "  当前: " << note.category_path << " (" << depth_of(note.category_path) << "层)\n";
      bool ok = co_await allowed("AI归类: [" + note.bvid + "] " + utils::cp_cut(note.title, 30),
                                 "从 " + note.category_path + " → AI自动分类到3层", "AI归类知识库文件",
                                 "[" + note.bvid + "] " + utils::cp_cut(note.title, 50));
      if (!ok) {
        ++skipped_;
        continue;
      }
      co_await refile(note);
    }
  }
  // A save that returns false counts as a failure but the cleanup still runs; an exception from
  // either step is only logged and does not reach the summary.
  try {
    if (!classifier_->_save_metadata()) fail("知识库元数据保存失败");
    classifier_->cleanup_empty_folders();
  } catch (const std::exception& e) {
    utils::log(std::string("非预期异常: ") + utils::failure_words(e), "WARN");
  }
  out_ << "╔══════════════════════╗\n"
       << "║  📂 整理完成！\n"
       << "║  ✓ AI归类移动: " << moved_ << " 个\n"
       << "║  🗑 重复清理: " << deleted_ << " 个\n"
       << "║  ⊘ 跳过: " << skipped_ << " 个\n"
       << "║  ✓ 3层文件: " << in_place << " 个 (未动)\n"
       << "╚══════════════════════╝\n";
  try {
    classifier_->show_category_structure(out_);
  } catch (const std::exception& e) {
    utils::log(std::string("非预期异常: ") + utils::failure_words(e), "WARN");
  }
}

}  // namespace

// The organizer keeps a pointer to `in` and a reference to `out`, so both streams must outlive the
// awaited run.
awaitable<OrganizeSummary> organize_knowledge_base(std::istream& in, std::ostream& out) {
  Organizer organizer(&in, out);
  co_await organizer.run();
  co_return organizer.summary();
}

awaitable<OrganizeSummary> organize_whole_knowledge_base(std::ostream& out) {
  Organizer organizer(nullptr, out);
  co_await organizer.run();
  co_return organizer.summary();
}

}  // namespace mirawen::knowledge
