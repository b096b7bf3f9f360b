/*
 * Fills one QuizRequest from the typed answers, step by step, then hands it to
 * services::generate_quiz and prints the quiz or the error. Only the source step can end the
 * dialogue early, by returning false; in the later steps an unusable answer leaves the request as
 * it was or takes a fallback. The menus share two helpers that turn text into a checked number or
 * table row, so bad input reaches them as an empty optional and not as an exception.
 */
#include "cli/quiz_menu.hpp"

#include "cli/console_io.hpp"
#include "services/quiz_generator.hpp"
#include "utils/display.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace {

const std::string kQuizRule(50, '=');

// A whole number typed by the user, or nothing.
std::optional<long long> number(std::string_view text) {
  long long n = 0;
  // The whole text has to be used up: "12a", "+3" and " 3" give nothing, and so does a number too
  // large for long long. "-3" is read, so callers check the range themselves.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The 0-based row that the answer "1".."count" picks, or nothing.
std::optional<std::size_t> row(std::string_view answer, std::size_t count) {
  auto n = number(answer);
  // With a count of 5, "5" gives row 4, while "0" and "6" give nothing. The lower bound is tested
  // before the cast to unsigned and keeps the subtraction below from going under zero.
  if (!n || *n < 1 || static_cast<std::size_t>(*n) > count) return std::nullopt;
  return static_cast<std::size_t>(*n - 1);
}

// Shows the options as numbered rows; the key of the row picked, else `current`.
template <std::size_t N>
awaitable<std::string> choose(std::string heading, const std::array<services::QuizOption, N>& options,
                              std::string prompt, std::string current) {
  // The heading, prompt and current key are copies owned by the coroutine and stay valid while it
  // waits for the answer. `options` is only a reference, so the table must outlive the call. Enter
  // or an unknown row returns `current`.
  print(heading);
  for (std::size_t i = 0; i < N; ++i) print("  " + std::to_string(i + 1) + ". " + std::string(options[i].text));
  if (auto picked = row(co_await ask_on_pool(std::move(prompt)), N)) co_return std::string(options[*picked].key);
  co_return current;
}

void error(const std::string& text) { print("[ERROR] " + text, Colour::kRed); }

// Asks for the source; false when the dialogue ends here.
awaitable<bool> ask_source(services::QuizRequest& q) {
  print(kQuizRule, Colour::kCyan);
  print("  📝 出题考试 — AI 智能出题", Colour::kCyan);
  print(kQuizRule, Colour::kCyan);
  print("请选择题目的内容来源：");
  print("  1. 📹 指定 B站视频（BV号）");
  print("  2. 📚 从知识库中选择已有内容");
  print("  0. ↩️ 返回");
  const std::string source = co_await ask_on_pool("请选择 (1/2/0): ");
  if (source == "0") co_return false;
  if (source == "1") {
    const std::string answer = co_await ask_on_pool("请输入 BV 号: ");
    if (answer.empty()) {
      error("BV 号不能为空");
      co_return false;
    }
    static const utils::Regex bv("BV[0-9A-Za-z]{10}");
    // The id is searched for inside the answer, so surrounding text does no harm:
    // "BV1234567890?p=2" gives "BV1234567890".
    auto m = bv.search(answer);
    if (!m) {
      error("无效的 BV 号格式");
      co_return false;
    }
    q.bvid = std::string(m->str());
  } else if (source == "2") {
    const auto files = services::scan_kb_files();
    if (files.empty()) {
      print("[INFO] 知识库为空，请先学习一些视频", Colour::kCyan);
      co_return false;
    }
    // The list, the prompt and the check of the answer all use this count, so a file beyond the 30
    // listed cannot be picked.
    const std::size_t shown = std::min<std::size_t>(30, files.size());
    print("知识库文件列表：");
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& f = files[i];
      char line[64];
      std::snprintf(line, sizeof line, "%2zu", i + 1);
      std::string text = "  " + std::string(line) + ". [" + f.category_path + "] " + utils::cp_cut(f.name, 60);
      std::error_code ec;
      // The error code form does not throw when the size cannot be read, for instance because the
      // file has gone since the scan; such a file is listed with size 0.
      const auto bytes = std::filesystem::file_size(f.file_path, ec);
      print(text + " (" + utils::readable_size(ec ? 0 : bytes) + ")");
    }
    const std::string answer = co_await ask_on_pool("请选择文件编号 (1-" + std::to_string(shown) + "): ");
    // Tested apart from the row so that "abc" and an unlisted number such as "99" get different
    // messages.
    if (!number(answer)) {
      error("请输入数字");
      co_return false;
    }
    auto picked = row(answer, shown);
    if (!picked) {
      error("无效编号");
      co_return false;
    }
    q.source_type = "knowledge";
    q.kb_file_path = files[*picked].file_path;
  }
  // Any other answer goes on as a video without an id; the generator then asks for one.
  co_return true;
}

awaitable<void> ask_question_settings(services::QuizRequest& q) {
  print("题目数量：");
  for (std::size_t i = 0; i < 4; ++i)
    print("  " + std::to_string(i + 1) + ". " + std::to_string(services::DEFAULT_QUESTION_OPTIONS[i]) + " 题");
  print("  5. 自定义");
  const std::string count = co_await ask_on_pool("请选择 (1-5, 默认2=5题): ");
  // Answers 1 to 4 index the table, and 5 lies just past it and so reaches the custom branch.
  // Anything else, Enter included, keeps the count that QuizRequest starts with.
  if (auto picked = row(count, 4)) {
    q.question_count = services::DEFAULT_QUESTION_OPTIONS[*picked];
  } else if (count == "5") {
    auto typed = number(co_await ask_on_pool("自定义题目数量: "));
    // 0 becomes 1, 200 becomes 50 and "abc" becomes 5. The clamp works on long long, before the
    // cast, so a huge number is not cut down to an arbitrary int.
    q.question_count = typed ? static_cast<int>(std::clamp<long long>(*typed, 1, 50)) : 5;
  }
  q.difficulty = co_await choose("难度级别：", services::DIFFICULTY_OPTIONS, "请选择 (1-3, 默认2=中等): ", q.difficulty);
  q.question_type = co_await choose("题型：", services::QUESTION_TYPES, "请选择 (1-5, 默认1=混合): ", q.question_type);
  q.style = co_await choose("出题风格：", services::QUIZ_STYLES, "请选择 (1-5, 默认1=标准): ", q.style);
}

awaitable<void> ask_quiz_prompt(services::QuizRequest& q) {
  print("预设提示词模板：");
  for (std::size_t i = 0; i < services::QUIZ_SYSTEM_PROMPTS.size(); ++i)
    print("  " + std::to_string(i + 1) + ". " + std::string(services::QUIZ_SYSTEM_PROMPTS[i].name));
  print("  5. 完全自定义");
  const std::string answer = co_await ask_on_pool("请选择 (1-5): ");
  // Presets are tried first, so the fixed "5" for free text relies on the table holding no more
  // than four of them.
  if (auto picked = row(answer, services::QUIZ_SYSTEM_PROMPTS.size())) {
    q.custom_prompt = std::string(services::QUIZ_SYSTEM_PROMPTS[*picked].prompt);
  } else if (answer == "5") {
    print("请输入自定义提示词（输入 END 结束）：");
    std::vector<std::string> lines;
    // Only a line that is exactly "END" closes the input; empty lines are kept as part of the
    // prompt. "END" as the first line leaves the custom prompt empty.
    for (std::string line = co_await ask_on_pool(""); line != "END"; line = co_await ask_on_pool(""))
      lines.push_back(std::move(line));
    q.custom_prompt = utils::join(lines, "\n");
  }
}

}  // namespace

awaitable<void> quiz_menu_cli() {
  services::QuizRequest q;
  if (!co_await ask_source(q)) co_return;

  print("选择题型配置：");
  print("  1. ⚡ 使用默认配置（5题/中等/混合/标准风格）");
  print("  2. 🎛️ 自定义配置");
  print("  3. 📝 使用自定义提示词");
  const std::string mode = co_await ask_on_pool("请选择 (1/2/3): ");
  // The two branches exclude each other, and any answer other than 2 or 3 generates with the
  // request's defaults.
  if (mode == "2") co_await ask_question_settings(q);
  if (mode == "3") co_await ask_quiz_prompt(q);

  print("[QUIZ] 正在生成考题...", Colour::kGreen);
  const services::QuizResult result = co_await services::generate_quiz(q);
  if (result.success) {
    print(kQuizRule, Colour::kGreen);
    print(result.quiz_content);
    print(kQuizRule, Colour::kGreen);
    print("[OK] 考题已保存至: " + result.saved_path, Colour::kGreen);
  } else {
    error(result.error.value_or("出题失败"));
  }
  // Reached after success and failure alike; the text typed here is dropped.
  co_await ask_on_pool("按 Enter 继续...");
}

}  // namespace mirawen::cli
