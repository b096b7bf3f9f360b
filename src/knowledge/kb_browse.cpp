/*
 * Prints and tidies the knowledge base folder straight from disk, for a console that passes in its
 * streams. Each view that writes to a stream first checks that the folder exists and returns after
 * a warning if it does not. The search and the duplicate scan walk the files, collect their
 * results in walk order and only then print them. Counting categories works on the metadata file
 * instead and may rewrite it, because stale entries are pruned before the count. Deletions go
 * through KnowledgeBaseClassifier, so that rows and search entries are handled together with the
 * file.
 */
#include "knowledge/kb_browse.hpp"

#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "knowledge/kb_classifier.hpp"
#include "knowledge/kb_files.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <vector>

namespace fs = std::filesystem;

namespace mirawen::knowledge {
namespace {

// Terminal colour sequences. A colour stays on until kReset is written, so each coloured piece of
// output has to end with it.
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kBlue = "\033[34m";
constexpr const char* kCyan = "\033[36m";
constexpr const char* kReset = "\033[0m";

const fs::path& kb_root() { return core::FROZEN_KNOWLEDGE_BASE_DIR(); }

// Doubles as the guard of the public views: true means the warning is already printed and the
// caller just returns. The error_code overload turns a failed lookup into "missing" instead of an
// exception.
bool kb_missing(std::ostream& out) {
  std::error_code ec;
  if (fs::is_directory(kb_root(), ec)) return false;
  out << kYellow << "[WARN]  知识库目录不存在！" << kReset << "\n";
  return true;
}

// The comparison is case-sensitive, so "a.md" counts and "a.MD" does not.
bool is_text_note(const fs::path& p) {
  std::string ext = p.extension().string();
  return ext == ".md" || ext == ".txt";
}

// The file as UTF-8 text; false when it cannot be read or is no valid UTF-8.
bool read_text(const fs::path& file, std::string& text) {
  return read_file_bytes(file, text) && utils::is_valid_utf8(text);
}

// Counts without overlap, since the search resumes behind each hit: "aa" in "aaaa" gives 2. The
// needle must not be empty, or the position would never advance; the search rejects empty keywords
// beforehand.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

// Entries are gathered and sorted before printing, because the directory order is unspecified and
// the branch sign depends on knowing the last entry. The prefix grows by one column per level,
// with a bar only while the parent has further siblings.
void print_tree(const fs::path& dir, const std::string& prefix, std::ostream& out) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(".")) entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    bool last = i + 1 == entries.size();
    std::string branch = last ? "└── " : "├── ";
    std::string name = e.path().filename().string();
    std::error_code type_ec;
    // Symlinked directories are not entered, so a link that points back up the tree cannot make
    // the recursion endless.
    if (e.is_directory(type_ec) && !e.is_symlink(type_ec)) {
      out << prefix << branch << kGreen << "[FILE] " << name << kReset << "\n";
      print_tree(e.path(), prefix + (last ? "    " : "│   "), out);
    } else if (is_text_note(e.path())) {
      auto size = e.file_size(type_ec);
      out << prefix << branch << "📄 " << kBlue << name << kReset << " (" << utils::readable_size(type_ec ? 0 : size) << ")\n";
    }
  }
}

// Whether a copy lives in a dot folder or is named as a backup, so a live note wins over it.
bool is_side_copy(const fs::path& file) {
  if (file.filename().string().starts_with("备份_")) return true;
  for (const auto& part : file.parent_path().lexically_relative(kb_root())) {
    if (part.string().starts_with(".") && part != "." && part != "..") return true;
  }
  return false;
}

}  // namespace

// Without a metadata file the visible top-level folders are counted. With one, the keys that still
// hold entries after pruning are counted, and each key is a full path: "a/b" and "a/c" make 2.
std::string count_knowledge_categories() {
  try {
    std::error_code ec;
    if (!fs::is_directory(kb_root(), ec)) return "0";
    fs::path file = core::USER_DATA_DIR() / "knowledge_metadata.json";
    if (!fs::exists(file)) {
      int folders = 0;
      for (fs::directory_iterator it(kb_root(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory() && !it->path().filename().string().starts_with(".")) ++folders;
      }
      return std::to_string(folders);
    }
    auto doc = utils::SharedDocument::open(file);
    std::size_t keys = 0;
    bool ok = doc->update([&](Json& d) {
      if (!d.is_object() || !d.contains("file_index") || !d["file_index"].is_object()) {
        throw std::runtime_error("knowledge_metadata.json 格式无效");
      }
      auto dropped = prune_file_index(d["file_index"], kb_root());
      for (const auto& [_, list] : d["file_index"].items()) {
        if (list.is_array() && !list.empty()) ++keys;
      }
      // Returning false leaves the document as it is, so the date changes only when something was
      // dropped.
      if (dropped.first == 0 && dropped.second == 0) return false;
      d["last_updated"] = utils::now_iso();
      return true;
    });
    // A false result is also what an unchanged index gives, so it is no error by itself. Only a
    // file that exists and yet reads as null is reported.
    if (!ok && fs::exists(file) && doc->read().is_null()) throw std::runtime_error("无法读取 " + file.string());
    return std::to_string(keys);
  } catch (const std::exception& e) {
    return std::string("ERR:") + utils::failure_words(e);
  }
}

void browse_kb_structure(std::ostream& out) {
  if (kb_missing(out)) return;
  out << "\n" << kCyan << "知识库目录结构:" << kReset << "\n";
  out << "📂 " << kb_root().string() << "\n";
  print_tree(kb_root(), "", out);
}

void search_knowledge_content(std::istream& in, std::ostream& out) {
  if (kb_missing(out)) return;
  out << "请输入搜索关键词: " << std::flush;
  std::string line;
  std::getline(in, line);
  std::string keyword(utils::strip(line));
  if (keyword.empty()) {
    out << kRed << "[ERROR] 搜索关键词不能为空！" << kReset << "\n";
    return;
  }
  out << kCyan << "正在搜索 '" << keyword << "'..." << kReset << "\n";
  // The seq member is the match's position in the walk; it settles the order among equal hit
  // counts, which std::sort alone would not keep.
  struct Match {
    std::string path, preview;
    std::size_t hits, seq;
  };
  std::vector<Match> matches;
  const std::string needle = lower_text(keyword);
  walk_files(kb_root(), DotFolders::kSkip, [&](const fs::path& file) {
    std::string text;
    if (!is_text_note(file) || !read_file_bytes(file, text)) return;
    // Taken before the text is lowered, so the preview shows the note's own capitals. The dots
    // appear only when something was cut off.
    std::string preview = utils::cp_cut(text, 200);
    if (preview.size() < text.size()) preview += "...";
    // Lowered in place: the fast path also proves the text valid, so only other texts are checked.
    if (!lower_fast_in_place(text)) {
      if (!utils::is_valid_utf8(text)) return;
      text = utils::to_lower(text);
    }
    std::size_t hits = count_occurrences(text, needle);
    if (hits == 0) return;
    matches.push_back({file.lexically_relative(kb_root()).generic_string(), std::move(preview), hits, matches.size()});
  });
  if (matches.empty()) {
    out << kYellow << "[WARN]  未找到包含 '" << keyword << "' 的内容" << kReset << "\n";
    return;
  }
  out << kGreen << "[关键词] 找到 " << matches.size() << " 个结果:" << kReset << "\n";
  // Equal counts keep the walk order.
  std::sort(matches.begin(), matches.end(),
            [](const Match& a, const Match& b) { return a.hits != b.hits ? a.hits > b.hits : a.seq < b.seq; });
  const std::string marked = std::string(kRed) + keyword + kReset;
  for (std::size_t i = 0; i < matches.size() && i < 10; ++i) {
    out << kYellow << (i + 1) << ". " << matches[i].path << kReset << "\n";
    out << "   匹配次数: " << matches[i].hits << "\n";
    out << "   内容预览: " << utils::replace_all(matches[i].preview, keyword, marked) << "\n";
  }
  if (matches.size() > 10) out << kYellow << "... 还有 " << matches.size() - 10 << " 个结果未显示" << kReset << "\n";
}

void cleanup_duplicates(std::istream& in, std::ostream& out) {
  if (kb_missing(out)) return;
  out << kYellow << "[WARN]  正在扫描重复内容..." << kReset << "\n";
  // Groups of files with the same first 1000 characters, in walk order.
  std::map<std::string, std::vector<fs::path>> groups;
  // The map sorts by text, so the order in which the heads first appeared is kept separately for
  // the report.
  std::vector<std::string> order;
  walk_files(kb_root(), DotFolders::kEnter, [&](const fs::path& file) {
    std::string text;
    if (!is_text_note(file) || !read_text(file, text)) return;
    // Only the first 1000 characters are compared. Notes that differ later still land in one
    // group, which is why the list speaks of possible duplicates and the user is asked.
    auto [it, fresh] = groups.try_emplace(utils::cp_cut(text, 1000));
    if (fresh) order.push_back(it->first);
    it->second.push_back(file);
  });
  struct Duplicate {
    fs::path file, original;
  };
  std::vector<Duplicate> duplicates;
  for (const auto& head : order) {
    const auto& files = groups[head];
    if (files.size() < 2) continue;
    // The first live note is kept. If the whole group consists of side copies, its first file is
    // kept, so one file of each group is never offered for deletion.
    auto keeper = std::find_if(files.begin(), files.end(), [](const fs::path& f) { return !is_side_copy(f); });
    if (keeper == files.end()) keeper = files.begin();
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (it != keeper) duplicates.push_back({*it, *keeper});
    }
  }
  if (duplicates.empty()) {
    out << kGreen << "[OK] 未发现重复内容" << kReset << "\n";
    return;
  }
  out << kYellow << "[WARN]  发现 " << duplicates.size() << " 个可能的重复文件:" << kReset << "\n";
  for (std::size_t i = 0; i < duplicates.size(); ++i) {
    out << (i + 1) << ". 重复文件: " << duplicates[i].file.filename().string() << "\n";
    out << "   可能重复于: " << duplicates[i].original.filename().string() << "\n";
    out << "   重复文件路径: " << duplicates[i].file.string() << "\n";
  }
  out << kRed << "是否删除重复文件？(y/N): " << kReset << std::flush;
  std::string answer;
  std::getline(in, answer);
  // Anything but "y" or "Y" means no, including an empty line or the end of input.
  if (lower_text(utils::strip(answer)) != "y") return;
  int deleted = 0;
  KnowledgeBaseClassifier classifier;
  for (const auto& d : duplicates) {
    // A failure is logged and left out of the count, and the loop goes on with the next file.
    if (const utils::Outcome removed = classifier.delete_note(d.file); removed) {
      utils::log("已删除: " + d.file.filename().string(), "KB");
      ++deleted;
    } else {
      utils::log("删除失败: " + d.file.string() + " - " + removed.message, "ERROR");
    }
  }
  out << kGreen << "[OK] 已删除 " << deleted << " 个重复文件" << kReset << "\n";
}

}  // namespace mirawen::knowledge
