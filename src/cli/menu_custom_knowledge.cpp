/*
 * Runs the console loop for hand-written knowledge entries. Each round reads the entry list afresh
 * and hands it to the chosen action, which turns the number the user types into an entry of that
 * same list. An entry is a note file in the store's folder plus a metadata row, so adding and
 * editing write the file first, then the row, and update the agent's vector search last.
 * Unreadable metadata surfaces as MetadataUnreadable, which ends the current action and brings the
 * menu back.
 */
#include "cli/menu_custom_knowledge.hpp"

#include "brain/agent_brain.hpp"
#include "cli/console_io.hpp"
#include "cli/menu_custom_knowledge_detail.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/kb_classifier.hpp"
#include "knowledge/kb_files.hpp"
#include "services/learning_common.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace mirawen::cli {
namespace fs = std::filesystem;
using knowledge::CustomEntry;
using knowledge::CustomKnowledgeStore;

namespace {

constexpr const char* kSummarySystem = "你是一个知识总结助手。请用简洁markdown格式总结以下用户提供的内容，提取核心知识点和关键信息。";
constexpr const char* kResummarySystem = "你是一个知识总结助手。请用简洁markdown格式总结以下内容。";
// Written as the summary of an edited note when the model gives no reply and the old note held no
// summary either.
constexpr const char* kKeepSummary = "(待AI重新生成)";

// Lines after the first until one whose trimmed text is ".end", joined and trimmed.
std::string read_text(std::vector<std::string> lines = {}) {
  for (;;) {
    std::string line = ask_line();
    // Only the comparison is trimmed: "  .end " ends the input too, while other lines are stored
    // with their indentation.
    if (utils::strip(line) == ".end") break;
    lines.push_back(std::move(line));
  }
  return std::string(utils::strip(utils::join(lines, "\n")));
}

// The entry whose number the user types, after `line`; nothing for 0, a number out of range or a
// refused answer.
std::optional<CustomEntry> select_entry(const std::vector<CustomEntry>& entries, std::string_view line) {
  if (entries.empty()) {
    say("[INFO] 暂无条目");
    return std::nullopt;
  }
  print(line);
  const std::optional<long long> n = parse_int(ask("编号: "));
  if (!n) {
    say("[ERROR] 无效编号");
    return std::nullopt;
  }
  // The number is a position in the list, so 3 selects entries[2]. Testing the signed value first
  // keeps 0 and negative input from becoming a huge index in the cast.
  if (*n <= 0 || *n > static_cast<long long>(entries.size())) return std::nullopt;
  return entries[static_cast<std::size_t>(*n - 1)];
}

// Each inner pair list starts with a string, so nlohmann reads it as an object; Json::array keeps
// the outer list an array of the two messages.
Json chat(const char* system, const std::string& user) {
  return Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
}

// Both callers test for a regular file before they come here, so a missing note is reported by
// them and not by this read.
std::string read_note(const fs::path& path) {
  std::string text;
  knowledge::read_file_bytes(path, text);
  return text;
}

}  // namespace

// ---- shared with the AI search ----------------------------------------------------------------

void say(std::string_view line) {
  // The mark counts only at the very start of the line; a line without one is printed plain.
  Colour colour = Colour::kPlain;
  if (line.starts_with("[OK]")) colour = Colour::kGreen;
  if (line.starts_with("[WARN]")) colour = Colour::kYellow;
  if (line.starts_with("[ERROR]")) colour = Colour::kRed;
  if (line.starts_with("[INFO]")) colour = Colour::kCyan;
  print(line, colour);
}

// Text lines get no right border, so the varying display width of Chinese text and emoji needs no
// calculation.
void print_box(const std::vector<std::string>& lines) {
  const std::string bar = utils::join(std::vector<std::string>(44, "═"), "");
  print("╔" + bar + "╗", Colour::kCyan);
  for (const auto& line : lines) print("║  " + line, Colour::kCyan);
  print("╚" + bar + "╝", Colour::kCyan);
}

// The width counts copies, not bytes: pieces such as "─" take several bytes, which the fill
// constructor of std::string cannot repeat.
std::string rule(std::size_t width, std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < width; ++i) out += piece;
  return out;
}

std::optional<long long> parse_int(std::string_view text) {
  text = utils::strip(text);
  // std::from_chars accepts a minus but no plus, so the plus is dropped by hand: " +7 " gives 7.
  // "7a" stops short of the end and gives nothing, as does a number too large for long long.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

awaitable<void> update_vector_index(brain::AgentBrain& agent, const fs::path& note, bool report) {
  const auto engine = agent.vector_search();
  // An agent without vector search is no failure, so nothing is printed even when a report was
  // asked for.
  if (!engine) co_return;
  std::string error;
  try {
    if (co_await engine->update_entry(note)) {
      if (report) say("[OK] 向量索引已更新");
      co_return;
    }
    // Reached when the update returned false. An exception puts its own words in the same
    // variable, so the one line at the end reports both kinds of failure.
    error = "笔记为空或向量生成失败";
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (report) say("[WARN] 向量索引更新失败: " + error);
}

namespace detail {

// A factory in the seams replaces the whole construction, including the cookie file lookup.
// Otherwise the agent gets its credential first, and its cookies are set only when the file
// yielded some.
std::unique_ptr<brain::AgentBrain> make_action_agent(const CustomKnowledgeSeams& seams) {
  if (seams.make_agent) return seams.make_agent();
  auto agent = std::make_unique<brain::AgentBrain>();
  agent->bili.credential = agent->bili._load_credential();
  if (Json cookies = services::_load_bili_cookies(); !cookies.empty()) agent->cookies = std::make_unique<Json>(cookies);
  return agent;
}

}  // namespace detail

// ---- the actions ------------------------------------------------------------------------------

awaitable<void> _add_custom_knowledge(CustomKnowledgeSeams seams) {
  CustomKnowledgeStore store;
  print("[新增知识条目]");
  const std::string title = ask("标题: ");
  if (title.empty()) {
    say("[WARN] 标题不能为空，取消");
    co_return;
  }
  print("内容 (输入 .end 单独一行结束):");
  const std::string content = read_text();
  // The length is in code points of the trimmed text, so ten Chinese characters are enough
  // although they take more than ten bytes.
  if (utils::cp_len(content) < 10) {
    say("[WARN] 内容太少（至少10字），取消");
    co_return;
  }
  std::string category = ask("分类 (直接回车默认'自定义知识'): ");
  if (category.empty()) category = knowledge::kCustomCategory;

  const std::string id = knowledge::custom_entry_id(title);
  say("[INFO] AI正在生成摘要...");
  std::string summary =
      co_await knowledge::_ai_chat(chat(kSummarySystem, "标题: " + title + "\n\n内容:\n" + content), "", 30.0);
  // An empty reply is how a failed model call shows here. The first 500 code points then serve as
  // the summary, while the note still receives the full content.
  if (summary.empty()) {
    say("[WARN] AI总结失败: " + std::string(kEmptyReply) + "，使用原始内容");
    summary = utils::cp_cut(content, 500);
  }

  // The id comes from the title alone. Testing it before the write means that a title already
  // registered leaves both its note and its row untouched.
  if (store.has_row(id)) {
    say("[WARN] 条目已存在: " + title);
    co_return;
  }
  const fs::path path = store.folder() / knowledge::custom_note_name(id, title);
  utils::atomic_write_file(path, knowledge::render_handwritten_note(
                                     {title, category, knowledge::note_time_text(), std::nullopt, id, summary, content}));
  // The row follows the file: if the write throws, no row is left pointing at a note that does not
  // exist.
  store.add_row(id, title);
  say("[OK] 知识条目已添加！");
  print("  文件: " + path.string());

  // The entry is complete by now. This handler covers building the agent, since a failed update is
  // already handled inside update_vector_index; either way the entry stays.
  try {
    auto agent = detail::make_action_agent(seams);
    co_await update_vector_index(*agent, path, true);
  } catch (const std::exception& e) {
    say(std::string("[WARN] 向量索引更新失败: ") + utils::failure_words(e));
  }
}

awaitable<void> _list_custom_knowledge(std::vector<CustomEntry> entries) {
  if (entries.empty()) {
    say("[INFO] 暂无自定义知识条目");
    co_return;
  }
  const std::string line = rule(80, "─");
  print("\n📋 自定义知识列表 (" + std::to_string(entries.size()) + " 条):");
  print(line);
  print(utils::cp_pad_left("#", 4) + " | " + utils::cp_pad_right("标题", 40) + " | " + utils::cp_pad_right("创建时间", 20));
  print(line);
  for (const auto& e : entries) {
    // An added text that begins like 2024-05-01 is cut to just that date.
    const std::string added = e.added.empty() ? "未知" : utils::cp_cut(e.added, 10);
    // Cutting at 38 and padding to 40 leaves at least two blanks after even the longest title.
    print(utils::cp_pad_left(std::to_string(e.number), 4) + " | " + utils::cp_pad_right(utils::cp_cut(e.title, 38), 40) +
          " | " + utils::cp_pad_right(added, 20));
  }
  print(line);
}

awaitable<void> _view_custom_knowledge(std::vector<CustomEntry> entries) {
  const auto entry = select_entry(entries, "输入条目编号查看详情（输入 0 取消）:");
  if (!entry) co_return;
  // With an error code the test does not throw: a path that cannot be examined counts as missing.
  std::error_code ec;
  if (!fs::is_regular_file(entry->path, ec)) {
    say("[ERROR] 文件不存在: " + entry->path.string());
    co_return;
  }
  const std::string line = rule(60, "=");
  print(line);
  print("[" + std::to_string(entry->number) + "] " + entry->title);
  print(line);
  print(read_note(entry->path));
  print(line);
  // The answer is ignored; the prompt only holds the note on the screen until the menu is printed
  // again.
  ask("按 Enter 返回...");
}

// Replaces content, title or both, keeping the entry's id. New content costs a model call for a
// fresh summary, a new title alone patches the old text, and neither ends the action before
// anything is written. The list is taken by value, so the coroutine owns its copy while it waits
// for the model.
awaitable<void> _edit_custom_knowledge(std::vector<CustomEntry> entries, CustomKnowledgeSeams seams) {
  CustomKnowledgeStore store;
  const auto entry = select_entry(entries, "输入要编辑的条目编号（输入 0 取消）:");
  if (!entry) co_return;
  std::error_code ec;
  if (!fs::is_regular_file(entry->path, ec)) {
    say("[ERROR] 文件不存在");
    co_return;
  }
  // Read up front because both branches below need the old text: one for its summary, the other as
  // the base of the retitled note.
  const std::string old_text = read_note(entry->path);

  print("\n编辑条目: " + entry->title);
  print("直接回车保持原值");
  std::string new_title = ask("新标题 (" + entry->title + "): ");
  if (new_title.empty()) new_title = entry->title;
  print("新内容 (输入 .end 单独一行结束，直接回车保持原样):");
  std::string first = ask_line();
  std::optional<std::string> new_content;
  // A blank first line means "keep the content", and no end marker is awaited. Any other first
  // line already belongs to the new text, so it is passed on as the start of the list.
  if (!utils::strip(first).empty()) new_content = read_text({std::move(first)});

  std::string note;
  const std::string now = knowledge::note_time_text();
  if (new_content) {
    const std::string old_summary = knowledge::summary_of_handwritten_note(old_text);
    say("[INFO] AI正在重新生成摘要...");
    std::string summary =
        co_await knowledge::_ai_chat(chat(kResummarySystem, "标题: " + new_title + "\n\n内容:\n" + *new_content), "", 30.0);
    if (summary.empty()) {
      say("[WARN] AI摘要失败: " + std::string(kEmptyReply));
      // The previous summary is preferred over the placeholder, so a failed model call does not
      // lose it.
      summary = old_summary.empty() ? kKeepSummary : old_summary;
    }
    // The time the entry was added and its id carry over; the fourth field, left empty for a new
    // entry, holds the time of this edit.
    note = knowledge::render_handwritten_note({new_title, std::string(knowledge::kCustomCategory), entry->added, now,
                                               entry->id, summary, *new_content});
  } else if (new_title != entry->title) {
    note = knowledge::retitled_note(old_text, entry->title, new_title, now);
  } else {
    say("[INFO] 无修改");
    co_return;
  }

  // The metadata is checked before any file changes, so an unreadable one leaves everything as it was.
  store.init();
  // The file name contains the title's contribution as well as the id's, so a new title can mean a
  // new path.
  const fs::path new_path = store.folder() / knowledge::custom_note_name(entry->id, new_title);
  utils::atomic_write_file(new_path, note);
  // The old file goes only after the new one is written, so a failed write leaves the old note in
  // place. With an unchanged path the write has already replaced the note, and removing it here
  // would delete the new text.
  if (new_path != entry->path) {
    fs::remove(entry->path, ec);
    corvane_bot::index_note_moved(entry->path, new_path);
  }
  store.retitle_row(entry->id, new_title);
  say("[OK] 条目已更新！");

  try {
    auto agent = detail::make_action_agent(seams);
    co_await update_vector_index(*agent, new_path, false);
  } catch (const std::exception&) {
    // An edit never fails for the vector index: the next rebuild catches the note up.
  }
}

awaitable<void> _delete_custom_knowledge(std::vector<CustomEntry> entries) {
  CustomKnowledgeStore store;
  const auto entry = select_entry(entries, "输入要删除的条目编号（输入 0 取消）:");
  if (!entry) co_return;
  print("⚠️  确认删除: [" + std::to_string(entry->number) + "] " + entry->title);
  // Only the exact capitals confirm; "yes" or Enter cancels.
  if (ask("输入 YES 确认删除: ") != "YES") {
    say("[INFO] 已取消");
    co_return;
  }
  // Unreadable metadata throws here, before the classifier is built on that file and before the
  // note is deleted.
  store.init();
  std::error_code ec;
  if (fs::exists(entry->path, ec)) {
    knowledge::KnowledgeBaseClassifier classifier(store.folder().parent_path(), store.metadata_file());
    // A refused deletion returns at once, so the closing success line is never printed for it.
    if (const utils::Outcome deleted = classifier.delete_note(entry->path); !deleted) {
      say("[ERROR] 删除失败: " + deleted.message);
      co_return;
    }
    say("[OK] 文件已删除");
  } else {
    // With the file already gone there is nothing for the classifier to delete; dropping the rows
    // directly still lets such an entry leave the list.
    store.remove_rows(entry->id, entry->path);
  }
  say("[OK] 条目已删除");
}

awaitable<void> _search_custom_knowledge() {
  CustomKnowledgeStore store;
  const std::string query = ask("🔍 搜索关键词: ");
  if (query.empty()) co_return;
  std::error_code ec;
  if (!fs::is_directory(store.folder(), ec)) {
    say("[INFO] 暂无自定义知识");
    co_return;
  }
  const auto hits = store.search(query);
  if (hits.empty()) {
    say("[INFO] 未找到匹配 '" + query + "' 的条目");
    co_return;
  }
  const std::string line = rule(60, "─");
  print("\n🔍 找到 " + std::to_string(hits.size()) + " 个匹配条目:");
  print(line);
  for (std::size_t i = 0; i < hits.size(); ++i) print("  " + std::to_string(i + 1) + ". " + hits[i].title);
  print(line);
  const std::string answer = ask("输入编号查看详情（回车跳过）: ");
  const auto n = parse_int(answer);
  // Stricter than parse_int alone: "+2" is skipped like any other text. The test for an empty
  // answer is needed because all_of is true for an empty range, and !n must come before *n is
  // read.
  if (answer.empty() || !std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; }) || !n ||
      *n < 1 || *n > static_cast<long long>(hits.size())) {
    co_return;
  }
  const auto& hit = hits[static_cast<std::size_t>(*n - 1)];
  const std::string bar = rule(60, "=");
  print(bar);
  print(hit.title);
  print(bar);
  // The text comes with the search hit, so the note is not read a second time.
  print(hit.text);
  print(bar);
  ask("按 Enter 返回...");
}

// ---- the menu ---------------------------------------------------------------------------------

awaitable<void> custom_knowledge_menu(CustomKnowledgeSeams seams) {
  for (;;) {
    // Loaded anew each round, so the numbers reflect what the last action added or removed. When
    // loading fails the list stays empty and the menu still appears, with a count of 0.
    std::vector<CustomEntry> entries;
    try {
      entries = CustomKnowledgeStore().entries();
    } catch (const knowledge::MetadataUnreadable& e) {
      say(std::string("[ERROR] ") + utils::failure_words(e));
    }
    print("");
    print_box({"📝 自定义知识管理"});
    print("📊 当前条目数: " + std::to_string(entries.size()) + " 个");
    print("");
    print("  1. ➕ 新增知识条目");
    print("  2. 📋 浏览所有条目");
    print("  3. 👁️  查看条目详情");
    print("  4. ✏️  编辑条目");
    print("  5. 🗑️  删除条目");
    print("  6. 🔍 搜索知识内容");
    print("  7. 🤖 AI搜索B站并整理入库");
    print("  0. ↩️  返回主菜单");
    const std::string choice = ask("请输入选项 (0-7): ");
    // Only unreadable metadata is caught here and returns to the menu; other exceptions that an
    // action lets out end the loop and reach the caller.
    try {
      if (choice == "0") co_return;
      if (choice == "1") {
        co_await _add_custom_knowledge(seams);
      } else if (choice == "2") {
        co_await _list_custom_knowledge(entries);
      } else if (choice == "3") {
        co_await _view_custom_knowledge(entries);
      } else if (choice == "4") {
        co_await _edit_custom_knowledge(entries, seams);
      } else if (choice == "5") {
        co_await _delete_custom_knowledge(entries);
      } else if (choice == "6") {
        co_await _search_custom_knowledge();
      } else if (choice == "7") {
        co_await _ai_search_bilibili_and_add(seams);
      } else {
        say("[ERROR] 无效选项");
      }
    } catch (const knowledge::MetadataUnreadable& e) {
      say(std::string("[ERROR] ") + utils::failure_words(e));
    }
  }
}

}  // namespace mirawen::cli
