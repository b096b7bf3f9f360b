/*
 * Turns a question into ranked note passages and an answer built on them. answer_question either
 * lets the model call run_note_tool, which leads to retrieve_chunks or open_note, or puts the
 * passages into one prompt; the first way falls through to the second on an AiCallError or a blank
 * answer. Retrieval splits the file list into slices, and best_of cleans each note through
 * PlainText, scores it with Query and keeps the best few. Slices share only the read-only query
 * and file list, so they need no locks. Before scoring, a PlainText must be built with lower-case
 * forms, cleaned, then given the file name, in that order.
 */
#include "services/rag_qa.hpp"

#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "knowledge/kb_files.hpp"
#include "services/_services_ai.hpp"
#include "services/learning_common.hpp"
#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

// Both lengths count characters, not bytes, because snippet_of cuts with the code-point helpers; a
// byte cut could split a Chinese character.
constexpr std::size_t kAnswerSnippetChars = 900;
constexpr std::size_t kSnippetLead = 260;
// Upper limit on the scoring tasks one question puts on the blocking pool.
constexpr std::size_t kScoringSlices = 4;

constexpr std::string_view kDisabledAnswer = "RAG 问答未启用，请在 config.json 的 rag_qa.enabled 开启。";
// Returned with ok = true and no sources, without asking the model; only the disabled answer
// carries ok = false.
constexpr std::string_view kNothingFound = "知识库中暂未检索到相关内容。";

// The tool names in this prompt must stay the same as those in get_function_tools and the branches
// of run_note_tool.
constexpr std::string_view kToolPrompt =
    "你是 mirawen_bot 的知识库问答助手，可以使用两个工具：search_note（搜索本地知识库 Markdown 笔记，"
    "返回标题、路径和片段）和 open_note（按知识库相对路径打开完整笔记）。回答问题时请先用 search_note "
    "检索相关笔记，需要完整内容时再用 open_note 打开。回答要依据笔记内容，并在末尾注明引用的来源，"
    "来源写成笔记的相对路径（例如：分类/子分类/笔记.md）。";

// Sent at the head of the single user message, before the passages and the question, not as a
// system message.
constexpr std::string_view kContextPrompt =
    "你是 mirawen_bot 的知识库问答助手。请只依据下面给出的知识片段回答用户问题，回答要结构清晰、简洁。"
    "如果这些片段不足以确定答案，请明确回答“不确定”。请在回答末尾列出引用的来源路径。";

// ---- cleaning -----------------------------------------------------------------------------------

bool is_markdown_mark(unsigned char c) { return c == '#' || c == '>' || c == '*' || c == '_' || c == '`' || c == '-'; }

// Besides the usual blanks this takes the separators 0x1C to 0x1F, so they too collapse into the
// single blank between runs.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// True for ASCII that clean can keep without a closer look. "!" and "[" are left out because they
// may open an image or a link.
bool is_plain_ascii(unsigned char c) {
  return c < 0x80 && c != '!' && c != '[' && !is_markdown_mark(c) && !is_ascii_space(c);
}

// One UTF-8 sequence at `s[i]`: its code point and length; nothing for an undecodable byte.
bool decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // The lead byte fixes the length. 0x80 to 0xC1 and 0xF5 upward cannot begin a valid sequence and
  // are refused here.
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
  else return false;
  // A sequence cut off by the end of the text must be refused before its missing bytes are read.
  if (i + len > s.size()) return false;
  // Each continuation byte adds six bits: E4 B8 AD starts with 4, becomes 0x138, then 0x4E2D.
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above U+10FFFF. E0 80 AF, for one, would decode
  // to 0x2F, which is below the 0x800 that three bytes must reach.
  return !((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)));
}

// Writes the plain text and, when asked, its lower-case form and that form without blanks, all in
// the one pass over the note. Runs of characters kept as they are go to each form in one append.
// Lower-casing is done here for ASCII and the caseless scripts of Chinese notes; a text holding
// anything else is lowered afterwards through the full rules.
class PlainText {
 public:
  explicit PlainText(bool with_lower) : with_lower_(with_lower) {}

  // Kept characters are only marked as a run and copied when something interrupts it. "## Hi
  // [docs](x)" gives the plain text "Hi docs", the lower form "hi docs" and the compact form
  // "hidocs". Output and gap_ live in the object, so the nested call for a link's text carries on
  // where the outer one stopped.
  void clean(std::string_view s) {
    std::size_t run = 0;  // start of the pending run of kept characters
    bool run_has_capitals = false;
    auto flush = [&](std::size_t upto) {
      if (upto > run) put_run(s.substr(run, upto - run), run_has_capitals);
      run_has_capitals = false;
    };
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (is_plain_ascii(c)) {
          run_has_capitals |= c >= 'A' && c <= 'Z';
          ++i;
          continue;
        }
        // The pending run has to be written before the special character is handled, since every
        // path below moves `run` past it.
        flush(i);
        if (c == '`' && s.substr(i, 3) == "```") {
          if (auto close = s.find("```", i + 3); close != std::string_view::npos) {
            // The whole fenced block is skipped without setting gap_, so only blanks or marks
            // around it separate the neighbours: "a```x```b" gives "ab". A fence with no closing
            // partner falls through and its backticks count as ordinary marks.
            run = i = close + 3;
            continue;
          }
        } else if (c == '!' && i + 1 < s.size() && s[i + 1] == '[') {
          if (auto end = link_at(s, i + 1, true)) {
            run = i = end;
            continue;
          }
        } else if (c == '[') {
          if (auto end = link_at(s, i, false)) {
            // The link text ends at the first "]" and so holds none itself; link_at finds no link
            // inside it and the recursion goes one level deep at most.
            clean(s.substr(i + 1, s.find(']', i) - i - 1));
            run = i = end;
            continue;
          }
        }
        if (is_markdown_mark(c) || is_ascii_space(c)) {
          // Only noted here; put_run writes the blank once more text follows, which merges
          // neighbouring marks and blanks and leaves none at the end.
          gap_ = true;
          run = i + 1;
        } else {
          run = i;  // a "!" or "[" that opens nothing is kept
        }
        ++i;
        continue;
      }
      char32_t cp = 0;
      std::size_t len = 0;
      if (!decode_utf8(s, i, cp, len)) {
        flush(i);
        // Just one byte is passed over, so each undecodable byte gives its own U+FFFD and decoding
        // resumes at the next byte.
        put_run("\xEF\xBF\xBD", false);
        run = ++i;
        continue;
      }
      // Chinese text lies above U+3000, where no character is white space.
      if (cp <= 0x3000 && utils::is_space(cp)) {
        flush(i);
        gap_ = true;
        run = i += len;
        continue;
      }
      // Full-width capitals can be lowered in place like ASCII. Any other character outside the
      // caseless ranges, such as "é", marks the whole note for the full lowering in
      // finish_with_name.
      if (cp >= 0xFF21 && cp <= 0xFF3A) run_has_capitals = true;
      else if (!is_caseless(cp)) needs_full_lower_ = true;
      i += len;
    }
    flush(s.size());
  }

  // Appends " <name>" to the lower-case forms only (the name is matched, not shown).
  void finish_with_name(std::string_view name) {
    // The quick forms are wrong for such a text, so both are rebuilt from plain_. This replaces
    // their contents, which is why the name may be added only afterwards and plain_ must not have
    // been moved out yet.
    if (needs_full_lower_) {
      lower_ = knowledge::lower_text(plain_);
      compact_.clear();
      // Testing for ' ' is enough, because clean has reduced all white space to that one
      // character.
      for (char ch : lower_) if (ch != ' ') compact_ += ch;
    }
    std::string lowered = knowledge::lower_text(name);
    lower_ += ' ';
    lower_ += lowered;
    for (char ch : lowered) if (ch != ' ') compact_ += ch;
  }

  // A mutable reference, so that best_of and note_plain_text can move the text out instead of
  // copying it.
  std::string& plain() { return plain_; }
  const std::string& lower() const { return lower_; }
  const std::string& compact() const { return compact_; }

 private:
  // The end of "[text](target)" starting at s[open] ("!" images may have an empty text), or 0.
  static std::size_t link_at(std::string_view s, std::size_t open, bool image) {
    // For "[a](b)" opening at 0, "]" is at 2 and ")" at 5, so the result is 6, the first position
    // after the link. A real end is never 0, which leaves 0 free to mean no link.
    auto close = s.find(']', open + 1);
    if (close == std::string_view::npos || (!image && close == open + 1)) return 0;
    if (close + 1 >= s.size() || s[close + 1] != '(') return 0;
    auto end = s.find(')', close + 2);
    if (end == std::string_view::npos || (!image && end == close + 2)) return 0;
    return end + 1;
  }

  // Ranges for which the in-place lowering suffices. The full-width block counts as caseless only
  // because clean tests for its capitals first.
  static bool is_caseless(char32_t cp) {
    return (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
           (cp >= 0xFF00 && cp <= 0xFFEF) || cp >= 0x1F000;
  }

  // Lowers ASCII capitals and full-width capitals (U+FF21..U+FF3A, three bytes either way) in place.
  static void lower_capitals(std::string& s, std::size_t from) {
    // Starts at `from`, so only the newly appended run is visited. ASCII capitals cannot occur
    // inside a multi-byte sequence, which makes the byte test exact.
    for (std::size_t k = from; k < s.size(); ++k) {
      auto b = static_cast<unsigned char>(s[k]);
      if (b >= 'A' && b <= 'Z') {
        s[k] = static_cast<char>(b - 'A' + 'a');
      } else if (b == 0xEF && k + 2 < s.size() && static_cast<unsigned char>(s[k + 1]) == 0xBC) {
        auto last = static_cast<unsigned char>(s[k + 2]);
        if (last >= 0xA1 && last <= 0xBA) {
          // The lower-case letters lie in the next block of the encoding: EF BC A1 (U+FF21)
          // becomes EF BD 81 (U+FF41).
          s[k + 1] = static_cast<char>(0xBD);
          s[k + 2] = static_cast<char>(last - 0xA1 + 0x81);
        }
        k += 2;
      }
    }
  }

  void put_run(std::string_view run, bool has_capitals) {
    // No blank is written before the first text, which trims the start. The compact form gets none
    // at all.
    if (gap_ && !plain_.empty()) {
      plain_ += ' ';
      if (with_lower_) lower_ += ' ';
    }
    gap_ = false;
    plain_ += run;
    if (!with_lower_) return;
    const std::size_t lower_at = lower_.size(), compact_at = compact_.size();
    lower_ += run;
    compact_ += run;
    if (has_capitals) {
      lower_capitals(lower_, lower_at);
      lower_capitals(compact_, compact_at);
    }
  }

  bool with_lower_;
  // White space or marks were passed since the last written run.
  bool gap_ = false;
  bool needs_full_lower_ = false;
  std::string plain_, lower_, compact_;
};

// ---- scoring ------------------------------------------------------------------------------------

bool qa_contains(std::string_view hay, std::string_view needle) {
  // An empty needle matches any text in memmem, so score tests for an empty compact query itself.
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// The question prepared once and then read by all slices. `lower` must stay the first member, as
// the constructor body builds the others from it.
struct Query {
  std::string lower;                // the whole query, for the snippet
  std::string compact;              // without white space
  std::vector<std::string> tokens;  // of at least two characters, repeats kept
  std::vector<std::string> chinese; // distinct CJK ideographs

  explicit Query(std::string_view text) : lower(knowledge::lower_text(utils::strip(text))) {
    for (auto& token : utils::split_ws(lower)) {
      compact += token;
      // One-character words are dropped here, but a single ideograph still counts through
      // `chinese`.
      if (utils::cp_len(token) >= 2) tokens.push_back(std::move(token));
    }
    for (char32_t cp : utils::to_u32(lower)) {
      if (cp < 0x4E00 || cp > 0x9FFF) continue;
      std::string ch = utils::to_utf8(cp);
      if (std::find(chinese.begin(), chinese.end(), ch) == chinese.end()) chinese.push_back(std::move(ch));
    }
  }

  // The whole query without blanks is worth 5, each word 1 and each distinct ideograph 0.08. For
  // "机器学习 GPU", a note with both words far apart gets 2 + 4 × 0.08 = 2.32; with them side by side
  // in that order it gets 7.32.
  double score(const PlainText& text) const {
    double s = 0;
    if (!compact.empty() && qa_contains(text.compact(), compact)) s += 5.0;
    for (const auto& t : tokens) s += qa_contains(text.lower(), t) ? 1.0 : 0.0;
    for (const auto& ch : chinese) s += qa_contains(text.lower(), ch) ? 0.08 : 0.0;
    // Rounding removes the error of summing 0.08, so that equal totals compare equal and the walk
    // order decides between them.
    return std::round(s * 10000.0) / 10000.0;
  }
};

struct Candidate {
  double score;
  std::size_t order;  // position in the walk: equal scores keep it
  fs::path file;
  std::string text;  // the plain text while scoring, then the snippet
};

// Never below 1, which best_of relies on when it looks at its last entry: 0 gives 5, -3 gives 1.
std::size_t result_count(int max_chunks) { return max_chunks == 0 ? 5 : static_cast<std::size_t>(std::max(1, max_chunks)); }

// The order of this list becomes Candidate::order. The ending is compared exactly, so "A.MD" is
// left out, and every kept name is long enough to lose its last three characters.
std::vector<fs::path> note_files(const fs::path& folder) {
  std::vector<fs::path> files;
  knowledge::walk_files(folder, knowledge::DotFolders::kEnter, [&](const fs::path& file) {
    if (file.filename().string().ends_with(".md")) files.push_back(file);
  });
  return files;
}

// The match is found in the lower-case text but its place is counted in characters, as lowering
// may change byte lengths. A match at character 1000 gives characters 740 to 1639; without a
// match, as when only the name or single words fit, the snippet starts at the beginning.
std::string snippet_of(const std::string& plain, const std::string& query_lower) {
  std::string lower = knowledge::lower_text(plain);
  std::size_t start = 0;
  if (auto at = lower.find(query_lower); at != std::string::npos) {
    std::size_t before = utils::cp_len(std::string_view(lower).substr(0, at));
    start = before > kSnippetLead ? before - kSnippetLead : 0;
  }
  return utils::cp_substr(plain, start, kAnswerSnippetChars);
}

// The best `keep` of files[begin, end), best first; an equal score never displaces an earlier note.
std::vector<Candidate> best_of(const Query& query, const std::vector<fs::path>& files, std::size_t begin,
                               std::size_t end, std::size_t keep) {
  std::vector<Candidate> best;
  for (std::size_t n = begin; n < end; ++n) {
    std::string bytes;
    try {
      bytes = core::detail::read_file_bytes(files[n]);
    } catch (const std::exception&) {
      continue;
    }
    PlainText text(true);
    text.clean(bytes);
    // A note with no text left after cleaning is skipped even if its name would match.
    if (text.plain().empty()) continue;
    const std::string name = files[n].filename().string();
    text.finish_with_name(std::string_view(name).substr(0, name.size() - 3));
    const double score = query.score(text);
    // Once the list is full, a note must beat the last entry: with keep = 2 and scores 5, 3, 3,
    // the third is dropped.
    if (score <= 0 || (best.size() >= keep && score <= best.back().score)) continue;
    // Inserting before the first strictly lower score keeps the list sorted and puts equals behind
    // earlier notes.
    auto at = std::find_if(best.begin(), best.end(), [&](const Candidate& c) { return c.score < score; });
    best.insert(at, Candidate{score, n, files[n], std::move(text.plain())});
    if (best.size() > keep) best.pop_back();
  }
  // Snippets are cut last, so the second lowering is spent only on the notes that were kept.
  for (auto& c : best) c.text = snippet_of(c.text, query.lower);
  return best;
}


// ---- tools --------------------------------------------------------------------------------------

std::string text_argument(const Json& arguments, const char* key) {
  // A missing or null argument reads as empty text; a value of another type is passed on as its
  // JSON text, so 42 becomes "42".
  if (!arguments.is_object() || !arguments.contains(key) || arguments[key].is_null()) return "";
  const Json& v = arguments[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Takes its arguments by value because they must outlive the references the tool handler receives
// while the coroutine is suspended.
awaitable<Json> note_tool_result(std::string name, Json arguments) {
  co_return Json(co_await run_note_tool(std::move(name), std::move(arguments)));
}

// `rag` must be a JSON object, which answer_question ensures. A bad setting falls back to 5 here,
// whereas a bad count from the model throws in run_note_tool.
int context_chunks(const Json& rag) {
  const Json v = rag.value("max_context_chunks", Json());
  if (!core::detail::truthy(v)) return 5;
  try {
    return whole_number(v, "max_chunks");
  } catch (const std::invalid_argument&) {
    return 5;
  }
}

}  // namespace

// Built without the lower-case forms, since only the plain text is wanted.
std::string note_plain_text(std::string_view markdown) {
  PlainText text(false);
  text.clean(markdown);
  return std::move(text.plain());
}

awaitable<std::vector<KnowledgeChunk>> retrieve_chunks(std::string query_text, int max_chunks, fs::path folder) {
  if (folder.empty()) folder = core::FROZEN_KNOWLEDGE_BASE_DIR();
  // A blank query would score 0 on every note, so the walk is spared.
  if (utils::strip(query_text).empty()) co_return std::vector<KnowledgeChunk>{};
  auto files = co_await utils::run_blocking([folder] { return note_files(folder); });
  if (files.empty()) co_return std::vector<KnowledgeChunk>{};

  // Reading and scoring every note is the cost of a question: slices of the walk are scored side
  // by side on the blocking pool and their best notes merged in walk order.
  const auto query = std::make_shared<const Query>(query_text);
  const auto shared_files = std::make_shared<const std::vector<fs::path>>(std::move(files));
  const std::size_t keep = result_count(max_chunks), total = shared_files->size();
  // One slice per full 256 notes, within 1 to 4: 300 notes give one, 1000 give three, 5000 give
  // four.
  const std::size_t slices = std::clamp<std::size_t>(total / 256, 1, kScoringSlices);
  std::vector<awaitable<std::vector<Candidate>>> tasks;
  for (std::size_t k = 0; k < slices; ++k) {
    // The end of each slice is the start of the next, so no note is missed or read twice: 1000
    // notes in three slices split at 333 and 666. Each slice returns up to `keep` notes, enough
    // even if all the best lie in one.
    tasks.push_back(utils::run_blocking([query, shared_files, keep, begin = total * k / slices,
                                         end = total * (k + 1) / slices] {
      return best_of(*query, *shared_files, begin, end, keep);
    }));
  }
  std::vector<Candidate> best;
  for (auto& slice : co_await utils::gather(std::move(tasks), std::vector<Candidate>{}))
    std::move(slice.begin(), slice.end(), std::back_inserter(best));
  // The scores are swapped between the two sides and the orders are not, which sorts by falling
  // score and then by rising walk position.
  std::sort(best.begin(), best.end(),
            [](const Candidate& a, const Candidate& b) { return std::tie(b.score, a.order) < std::tie(a.score, b.order); });
  if (best.size() > keep) best.resize(keep);

  std::vector<KnowledgeChunk> chunks;
  chunks.reserve(best.size());
  for (const auto& c : best) {
    std::string name = c.file.filename().string();
    chunks.push_back({c.score, name.substr(0, name.size() - 3), c.file.lexically_relative(folder).string(),
                      c.text});
  }
  co_return chunks;
}

awaitable<std::vector<KnowledgeChunk>> search_note(std::string query, int max_chunks, fs::path folder) {
  co_return co_await retrieve_chunks(std::move(query), max_chunks, std::move(folder));
}

OpenedNote open_note(const fs::path& path, fs::path folder) {
  if (folder.empty()) folder = core::FROZEN_KNOWLEDGE_BASE_DIR();
  // Checked before the disk is asked about the file, so an outside path gets this refusal whether
  // or not it exists.
  if (!utils::is_safe_path(path, folder)) return {false, "", "", "禁止访问知识库外部路径"};
  const fs::path target = folder / path;
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) return {false, "", "", "笔记不存在"};
  try {
    std::string content = utils::fix_utf8(core::detail::read_file_bytes(target));
    // Both sides are made absolute and normalised first, so a path like "a/../b.md" is reported as
    // "b.md".
    fs::path rel = fs::absolute(target).lexically_normal().lexically_relative(fs::absolute(folder).lexically_normal());
    return {true, rel.string(), std::move(content), ""};
  } catch (const std::exception& e) {
    return {false, "", "", utils::failure_words(e)};
  }
}

// Names, parameter keys and the default of 5 must agree with what run_note_tool reads.
Json get_function_tools() {
  return Json::parse(R"([
    {"type": "function", "function": {
      "name": "search_note",
      "description": "搜索本地知识库 Markdown 笔记，返回标题、路径和片段。",
      "parameters": {"type": "object", "properties": {
        "query": {"type": "string", "description": "搜索问题或关键词"},
        "max_chunks": {"type": "integer", "default": 5, "description": "最多返回片段数"}},
        "required": ["query"]}}},
    {"type": "function", "function": {
      "name": "open_note",
      "description": "按知识库相对路径打开完整 Markdown 笔记。",
      "parameters": {"type": "object", "properties": {
        "path": {"type": "string", "description": "知识库相对路径"}},
        "required": ["path"]}}}
  ])");
}

awaitable<std::string> run_note_tool(std::string name, Json arguments) {
  if (name == "search_note") {
    const int max_chunks =
        arguments.is_object() && arguments.contains("max_chunks") ? whole_number(arguments["max_chunks"], "max_chunks") : 5;
    auto chunks = co_await retrieve_chunks(text_argument(arguments, "query"), max_chunks);
    if (chunks.empty()) co_return "未找到匹配的笔记。";
    std::vector<std::string> blocks;
    // Passages are cut again, from up to 900 to 500 characters. The path in the heading is what
    // the model can hand to open_note.
    for (const auto& c : chunks) blocks.push_back("[" + c.title + "] (" + c.path + ")\n" + utils::cp_cut(c.snippet, 500));
    co_return utils::join(blocks, "\n\n");
  }
  if (name == "open_note") {
    OpenedNote note = open_note(text_argument(arguments, "path"));
    if (note.ok) co_return utils::cp_cut(note.content, 3000);
    // A failure is returned as ordinary result text, so the model can read the reason and try
    // another path.
    co_return "打开失败: " + (note.message.empty() ? std::string("未知错误") : note.message);
  }
  co_return "未知工具: " + name;
}

awaitable<QaAnswer> answer_question(std::string question, Json cfg) {
  const Json rag = cfg.is_object() && cfg.contains("rag_qa") && cfg["rag_qa"].is_object() ? cfg["rag_qa"] : Json::object();
  if (!core::detail::truthy(rag.value("enabled", Json(false)))) co_return QaAnswer{false, std::string(kDisabledAnswer), {}};

  // On this way the returned sources stay empty; the prompt asks the model to name them in its
  // text.
  if (core::detail::truthy(rag.value("enable_function_calling", Json(false)))) {
    Json messages = Json::array({{{"role", "system"}, {"content", kToolPrompt}}, {{"role", "user"}, {"content", question}}});
    AiToolOptions options;
    options.temperature = 0.3;
    options.tool_handler = [](const std::string& name, const Json& arguments) { return note_tool_result(name, arguments); };
    std::string answer;
    try {
      answer = co_await call_ai_with_tools(messages, get_function_tools(), options);
    } catch (const AiCallError& e) {
      utils::log(std::string("知识库问答改用检索片段回答: ") + utils::failure_words(e), "WARN");
    }
    // A silent model is no answer: the passages below still reach the user.
    if (!utils::strip(answer).empty()) co_return QaAnswer{true, answer, {}};
  }

  auto chunks = co_await retrieve_chunks(question, context_chunks(rag));
  if (chunks.empty()) co_return QaAnswer{true, std::string(kNothingFound), {}};
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Numbered from 1, so the first passage is headed "[来源 1]".
    blocks.push_back("[来源 " + std::to_string(i + 1) + "] " + chunks[i].title + "\n路径：" + chunks[i].path +
                     "\n片段：" + chunks[i].snippet);
  }
  const std::string context = utils::join(blocks, "\n\n");
  AiCallOptions options;
  options.temperature = 0.3;
  std::string prompt = std::string(kContextPrompt) + "\n\n【知识片段】\n" + context + "\n\n【用户问题】\n" + question;
  std::string answer = co_await call_ai(Json::array({{{"role", "user"}, {"content", prompt}}}), options);
  // A blank reply still gives ok = true, with the start of the passages as the answer. An
  // exception from call_ai is not caught here.
  if (utils::strip(answer).empty())
    answer = "已检索到相关片段，但 AI 回答失败：AI 未返回内容\n\n" + utils::cp_cut(context, 1600);
  co_return QaAnswer{true, std::move(answer), std::move(chunks)};
}

}  // namespace mirawen::services
