// The periodic review of a few random knowledge notes: a note whose summary clearly does not belong
// to its title (for example one filed from another video's subtitle track) is set apart by a prefix
// on its file name; nothing is deleted.

#include "brain/agent_brain.hpp"
#include "core/globals.hpp"
#include "corvane_bot/kb_search.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

namespace mirawen::brain {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuarantinePrefix = "[待审查] ";
constexpr std::size_t kSummaryChars = 2000;
constexpr std::size_t kMinSummaryChars = 50;
constexpr double kMarkConfidence = 0.75;

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("无法读取文件: " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return utils::fix_utf8(out.str());
}

// The note's title: its title item, else its first heading, else the name after "[BV...] - " in its
// path; a title that is only a BV id gives way to that name. Empty when there is none.
std::string note_title(const std::string& text, const std::string& relative) {
  static const utils::Regex item(R"(^-\s*\*\*标题\*\*:\s*(.*)$)", utils::Regex::kMultiline);
  static const utils::Regex heading(R"(^#\s*(.*)$)", utils::Regex::kMultiline);
  static const utils::Regex named(R"(\[BV[0-9A-Za-z]+\]\s*-\s*(.+)$)");
  std::string title;
  if (auto m = item.search(text)) {
    title = std::string(utils::strip(m->str(1)));
  } else if (auto h = heading.search(text)) {
    title = std::string(utils::strip(h->str(1)));
  }
  std::string from_path;
  if (auto n = named.search(relative)) from_path = std::string(utils::strip(n->str(1)));
  if (title.empty() || (title.starts_with("BV") && !from_path.empty())) title = from_path;
  return title;
}

// The model summary section, else everything from the first "## [BRAIN]" heading, else the end of
// the note.
std::string note_summary(const std::string& text) {
  static const utils::Regex section(R"(## \[BRAIN\] AI内容总结[\r\n]*(.*?)(?=\n##\s|\z))", utils::Regex::kDotAll);
  if (auto m = section.search(text)) return utils::cp_cut(utils::strip(m->str(1)), kSummaryChars);
  if (const auto at = text.find("## [BRAIN]"); at != std::string::npos && at > 0) {
    return utils::cp_cut(std::string_view(text).substr(at), kSummaryChars);
  }
  const std::size_t length = utils::cp_len(text);
  return length > kSummaryChars ? utils::cp_substr(text, length - kSummaryChars) : text;
}

// Copies inside folders whose names begin with "." (note versions) keep their names: the version
// history finds them by name.
bool in_hidden_folder(const fs::path& relative) {
  const fs::path folder = relative.parent_path();
  return std::any_of(folder.begin(), folder.end(), [](const fs::path& part) {
    const std::string name = part.string();
    return name.starts_with('.') && name != "." && name != "..";
  });
}

}  // namespace

awaitable<void> BrainLoopMixin::_review_knowledge_periodically() {
  const fs::path base = core::FROZEN_KNOWLEDGE_BASE_DIR();
  std::vector<fs::path> candidates;
  {
    std::error_code ec;
    if (!fs::is_directory(base, ec)) co_return;
    for (auto it = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".md") candidates.push_back(it->path());
    }
  }
  if (candidates.size() < 2) co_return;
  // Directory order differs between systems; a sorted list keeps a seeded draw repeatable.
  std::sort(candidates.begin(), candidates.end());
  const std::size_t size =
      static_cast<std::size_t>(std::clamp<std::int64_t>(loop_settings.knowledge_review_sample_size, 0,
                                                        static_cast<std::int64_t>(candidates.size())));
  std::vector<fs::path> sample;
  for (std::size_t i = 0; i < size; ++i) {
    const auto at = static_cast<std::size_t>(dice.randint(0, static_cast<std::int64_t>(candidates.size() - i) - 1));
    std::swap(candidates[i], candidates[i + at]);
    sample.push_back(candidates[i]);
  }
  utils::log("📚 知识库定期审查: 共" + std::to_string(candidates.size()) + "个归档，抽查" + std::to_string(size) + "个...",
             "KB");

  int marked = 0;
  for (const fs::path& path : sample) {
    const std::string relative = path.lexically_relative(base).string();
    try {
      const std::string text = read_text(path);
      const std::string title = note_title(text, relative);
      if (title.empty()) continue;
      const std::string summary = note_summary(text);
      if (utils::cp_len(utils::strip(summary)) < kMinSummaryChars) {
        utils::log("  ⏭️ 跳过审查（无有效内容）: " + relative, "KB");
        continue;
      }
      const api::SubtitleVerdict verdict = co_await agent()._ai_verify_subtitle_content(title, summary, "");
      const std::string shown = "conf=" + fixed2(verdict.confidence) + " | " + verdict.reason + " | ";
      if (verdict.match) {
        utils::log("  ✅ 知识库条目正常: " + shown + relative, "KB");
      } else if (verdict.confidence < kMarkConfidence) {
        utils::log("  ⚠️ 知识库可疑条目(低置信): " + shown + relative, "KB");
      } else {
        utils::log("  ❌ 知识库垃圾条目: " + shown + relative, "KB");
        const std::string name = path.filename().string();
        if (name.starts_with("[待审查]")) continue;
        if (in_hidden_folder(fs::path(relative))) {
          utils::log("    → 历史版本副本，保留原名: " + relative, "KB");
          continue;
        }
        const fs::path target = path.parent_path() / (std::string(kQuarantinePrefix) + name);
        // Never over an existing file: that would lose another note.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
          utils::log("    → 重命名失败: " + utils::failure_words(std::error_code(errno, std::generic_category())), "WARN");
          continue;
        }
        // Its search entry takes the new name too, so that deleting the note set apart removes it.
        corvane_bot::index_note_moved(path, target);
        utils::log("    → 已标记: " + target.lexically_relative(base).string(), "KB");
        ++marked;
      }
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("  ⚠️ 审查单条失败: " + utils::failure_words(e), "KB");
    }
    co_await utils::throw_if_caller_cancelled();
  }
  if (marked > 0) {
    utils::log("📚 知识库审查完成: 已标记 " + std::to_string(marked) + " 个垃圾条目（文件名前缀[待审查]），请人工复核后删除",
               "KB");
  } else {
    utils::log("📚 知识库审查完成: 抽查 " + std::to_string(size) + " 个条目全部通过", "KB");
  }
}

}  // namespace mirawen::brain
