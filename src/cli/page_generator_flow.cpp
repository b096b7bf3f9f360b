// The page generator's dialogue stretches: the page options, the generation with its spinner,
// and the preview, layout fixes, saving and document export.

#include "cli/page_generator.hpp"

#include "cli/console_io.hpp"
#include "cli/video_export_dialog.hpp"
#include "services/video_to_ppt.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/web_launcher.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

namespace mirawen::cli {

namespace fs = std::filesystem;

namespace {

// Runs the dialogue around one page: typed answers fill a PageRequest, a model callback turns it
// into HTML, and the result is previewed, repaired, saved and exported. The options have to be
// answered before generation, because the prompts are built from the request. Model calls run
// beside a spinner coroutine, and the two share a small state object that tells the spinner when
// to stop. A failed slide attempt falls back to the general prompt, and a failed fix leaves the
// page as it was.
constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

std::mutex g_opener_mutex;
// Empty means the default browser launcher is used; it is read and written only under
// g_opener_mutex.
std::function<bool(const std::string&)> g_opener;

bool open_page(const std::string& address) {
  std::function<bool(const std::string&)> opener;
  {
    std::lock_guard lock(g_opener_mutex);
    // Copying the opener lets it run after the lock is released, so an opener that is slow, or
    // that installs another opener, does not hold this mutex.
    opener = g_opener;
  }
  return opener ? opener(address) : utils::open_in_browser(address);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first row is recognised by its address, so the loop has to bind by reference; a copied row
// would never match. An empty span is fine, since front() is reached only inside the loop.
void print_rows(std::span<const PageOptionRow> rows, bool first_in_yellow = false) {
  for (const auto& row : rows) {
    print("  " + std::string(row.key) + ". " + std::string(row.label),
          first_in_yellow && &row == &rows.front() ? Colour::kYellow : Colour::kPlain);
  }
}

// With no rows given, only the heading is shown, which serves the questions whose choices are
// written into the heading itself.
awaitable<std::string> ask_after(std::string heading, std::span<const PageOptionRow> rows = {}) {
  print();
  print(heading);
  print_rows(rows);
  co_return co_await ask_on_pool("> ");
}

// Held through a shared_ptr by both the work's wrapper and the spinner, so either can finish first
// without leaving the other a dangling reference.
struct SpinnerState {
  bool stop = false;
  // Stays false when the work threw, which keeps the closing line from announcing a success.
  bool succeeded = false;
};

// Rewrites one line with the next frame every 0.08 s until stopped; then, after a success, the
// closing line if there is one.
awaitable<void> spin(std::string text, std::shared_ptr<SpinnerState> state, std::optional<std::string> done_line) {
  for (std::size_t i = 0; !state->stop; ++i) {
    print_over(text + std::string(kFrames[i % kFrames.size()]), Colour::kCyan);
    co_await utils::async_sleep(0.08);
  }
  // Reached up to one 0.08 s pause after the work ended, because stop is tested only between
  // frames.
  if (done_line && state->succeeded) {
    print_over(*done_line, Colour::kGreen);
    print();
  }
}

// Awaits `work` while the spinner runs. The work's own failure is passed on after the spinner
// has stopped, so the caller sees that failure and not the spinner's cancellation.
awaitable<std::string> with_spinner(awaitable<std::string> work, std::string text, std::optional<std::string> done_line) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto state = std::make_shared<SpinnerState>();
  auto failure = std::make_shared<std::exception_ptr>();
  // Captures nothing and takes all it needs as parameters, which are kept in the coroutine frame;
  // captures would live in the lambda object instead.
  auto finish = [](awaitable<std::string> w, std::shared_ptr<SpinnerState> state,
                   std::shared_ptr<std::exception_ptr> failure) -> awaitable<std::string> {
    std::string value;
    try {
      // An awaitable does not start until it is awaited, so the work begins here, once the spinner
      // machinery is in place.
      value = co_await std::move(w);
      state->succeeded = true;
    } catch (...) {
      *failure = std::current_exception();
    }
    // Set after success and failure alike; otherwise the spinner would loop on and the joint await
    // below would not complete.
    state->stop = true;
    co_return value;
  };
  // The && form waits for both sides and cancels the other side if one throws. Since finish stores
  // the exception instead of throwing it, the spinner ends by its own flag.
  std::string value =
      co_await (finish(std::move(work), state, failure) && spin(std::move(text), state, std::move(done_line)));
  if (*failure) std::rethrow_exception(*failure);
  co_return value;
}

// The model supplies only a fragment here; build_full_html wraps it into the page, using the
// request's style and animation choice.
awaitable<std::string> slide_path(const PageRequest& request, const PageChat& chat) {
  const std::string fragment = _clean_code_fence(co_await chat(build_slide_path_prompt(request)));
  const std::string page = services::build_full_html(fragment, request.style, request.enhanced_animations);
  print("  [OK] Claude设计系统注入完成 (" + request.style + "模板)", Colour::kGreen);
  co_return page;
}

// An empty page is the signal for the general prompt: it covers the other styles, a slide attempt
// that threw, and one that returned nothing. A failure of the general prompt itself goes to the
// caller.
awaitable<std::string> generate_both_paths(const PageRequest& request, PageChat chat) {
  std::string page;
  if (request.style == "claude_slides") {
    try {
      page = co_await slide_path(request, chat);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      print(std::string("  [WARN] Claude管道失败: ") + utils::failure_words(e) + "，回退通用模式", Colour::kYellow);
      page.clear();
    }
  }
  if (page.empty()) page = _clean_code_fence(co_await chat(build_page_path_prompt(request)));
  co_return page;
}

}  // namespace

awaitable<void> ask_page_options(PageRequest& r) {
  print();
  print("🎨 视觉风格 (回车=auto/自动选择):");
  print_rows(page_styles(), true);
  const PageOptionRow* style = find_option(page_styles(), co_await ask_on_pool("> "));
  // An answer that matches no row, Enter included, gives a null pointer and so the automatic
  // style; the same pattern serves the format and the detail level.
  r.style = style ? std::string(style->id) : "auto";
  if (r.style == "claude_slides") {
    r.enhanced_animations =
        co_await ask_after("✨ 是否加入更多分段动画？\n  1. 是 — 卡片、列表、流程步骤依次入场\n  2. 否 — 保持轻量淡入动画（默认）") == "1";
  }
  const PageOptionRow* format = find_option(page_formats(), co_await ask_after("📄 输出格式 (回车=auto/AI自动判断):", page_formats()));
  r.format = format ? std::string(format->id) : "auto";
  // The follow-up questions depend on earlier answers; a question that is not asked leaves its
  // field at the value the request came with.
  if (r.format == "ppt_explainer") {
    r.blend = co_await ask_after(
        "🔀 融合比例/自定义描述 (回车=AI自动融合):\n  例如: 70%PPT幻灯片+30%图解动画 / 前一半PPT后一半图解 / 每页PPT配SVG示意图");
  }
  if (r.format != "webpage") {
    const std::string answer =
        co_await ask_after("📑 页数设置 (回车=AI自动):\n  输入数字指定页数，如 5 或 5-10，直接回车则AI自动决定");
    const std::optional<PageCount> count = parse_page_count(answer);
    // A rejected answer is stored as an empty PageCount, so the model decides. "5-10" arrives as
    // the pair (5, 10) and prints 5~10, "5" arrives as one number, and an accepted answer without
    // a number prints nothing.
    r.count = count.value_or(PageCount{});
    if (!count) {
      print("  ⚠ 格式无效，使用AI自动决定", Colour::kYellow);
    } else if (const auto* pair = std::get_if<std::pair<int, int>>(&r.count)) {
      print("  ✓ 页数范围: " + std::to_string(pair->first) + "~" + std::to_string(pair->second) + " 页", Colour::kGreen);
    } else if (const auto* n = std::get_if<int>(&r.count)) {
      print("  ✓ 页数: " + std::to_string(*n) + " 页", Colour::kGreen);
    }
  }
  const PageOptionRow* detail = find_option(page_details(), co_await ask_after("📏 详细程度 (默认=2):", page_details()));
  r.detail = detail ? std::string(detail->id) : "medium";
  print();
  print("✏️ 自定义提示词/系统指令 (可选, 回车跳过):");
  print("  例如: 用学术风格写 / 面向小学生 / 侧重数据分析 / 翻译成英文", Colour::kGrey);
  r.custom_prompt = co_await ask_on_pool("> ");
}

// No answer is refused: whatever comes back is stored as it is, and Enter gives the empty text
// that stands for the default pages.
awaitable<void> ask_fixed_pages(PageRequest& r) {
  r.fixed_pages = co_await ask_after(
      "📐 前后固定页设置 (回车=保留默认):\n  默认前两页=封面+数据概览，最后两页=金句+总结\n  输入 n=AI自由设计所有页面，或输入自定义描述");
}

awaitable<std::string> generate_page(const PageRequest& request, PageChat chat) {
  // The closing text takes about 17 columns and the spinner line about 22, so the 20 spaces cover
  // what the last frame would leave behind. The request is held by reference and must outlive this
  // await.
  const std::string page = co_await with_spinner(generate_both_paths(request, std::move(chat)), "[2/3] AI正在生成HTML ",
                                                 "[2/3] AI生成完成!" + std::string(20, ' '));
  print("[3/3] HTML已生成! 文件大小: " + std::to_string(utils::cp_len(page)) + " 字符", Colour::kGreen);
  co_return page;
}

// The outer handler covers everything from the preview to the export, while the preview and each
// fix also have handlers of their own, so a failure there still lets the user save.
awaitable<void> finish_page(std::string page, const PageRequest& request, PageChat chat, fs::path default_dir,
                            services::VideoExportRequest video) {
  std::string address;
  try {
    try {
      address = services::start_preview_server(page);
      print();
      print("🌐 网页预览服务已启动: " + address, Colour::kCyan);
      if (open_page(address)) {
        print("[INFO] 已在浏览器中打开预览页面", Colour::kCyan);
      } else {
        print("[WARN] 无法自动打开浏览器，请手动访问: " + address, Colour::kYellow);
      }
    } catch (const std::exception& e) {
      // The address may already be set when opening the browser is what failed; clearing it also
      // suppresses the closing hint about a running preview.
      address.clear();
      print(std::string("[WARN] 网页预览服务组件不可用，无法启动预览: ") + utils::failure_words(e), Colour::kYellow);
    }

    // Only Enter leaves this menu normally; an unknown choice or an empty description shows it
    // again without a model request.
    for (;;) {
      print();
      print("🔧 布局检测与修复:\n  1. 🤖 AI自动检测+修复 — 让AI检查并修正布局/样式问题\n"
            "  2. 💬 Agent反馈修复 — 你描述问题，AI针对性修复（可多轮迭代）\n  (直接回车跳过，继续预览/保存)");
      const std::string choice = co_await ask_on_pool("> ");
      if (choice.empty()) break;
      std::string prompt, spinner, done, hint, failure;
      if (choice == "1") {
        print();
        print("[FIX] 🤖 正在分析HTML布局...");
        prompt = auto_fix_prompt(page);
        spinner = "  [AI正在检测修复] ";
        done = "[OK] ✅ AI布局修复完成! 新文件大小: ";
        hint = "  💡 可继续选择 1/2 再次修复，或直接回车完成";
        failure = "[ERROR] AI修复失败: ";
      } else if (choice == "2") {
        print();
        const std::string feedback = co_await ask_on_pool("请描述你看到的问题 (如: 内容偏右/字体太小/颜色不对): ");
        if (feedback.empty()) continue;
        print("[FIX] 💬 正在根据反馈修复...");
        prompt = feedback_fix_prompt(feedback, page);
        spinner = "  [AI正在修复] ";
        done = "[OK] ✅ 修复完成! 新文件大小: ";
        hint = "  💡 可继续描述问题再次修复，或直接回车完成";
        failure = "[ERROR] 修复失败: ";
      } else {
        print("无效选项，直接回车跳过", Colour::kYellow);
        continue;
      }
      std::string error;
      try {
        // No closing line is given to the spinner, because a reply that arrived may still be
        // rejected by fixed_page; success is announced only after that check.
        const std::optional<std::string> fixed = fixed_page(co_await with_spinner(chat(prompt), spinner, std::nullopt));
        if (fixed) {
          // The next round builds its prompt from this page, so successive fixes add up.
          page = *fixed;
          print_over(done + std::to_string(utils::cp_len(page)) + " 字符", Colour::kGreen);
          print();
          print(hint);
        } else {
          error = "回复不是完整的HTML文档";
        }
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& e) {
        error = utils::failure_words(e);
      }
      // Both a rejected reply and a failed request end here with the page unchanged, and the menu
      // comes round again.
      if (!error.empty()) {
        print();
        print(failure + error + "，使用原始HTML", Colour::kRed);
      }
    }

    print();
    print(utils::join(std::vector<std::string>(50, "─"), ""), Colour::kCyan);
    print("💾 是否保存此网页？\n   按 Enter 保存到默认路径 | 输入 n 跳过 | 或输入自定义路径");
    fs::create_directories(default_dir);
    // Read once, so the default name shown to the user and any suffix save_page adds carry the
    // same second.
    const std::int64_t now = unix_now();
    const std::string name = default_page_name(request.title, request.style, now);
    print("   默认保存路径: " + (default_dir / name).string(), Colour::kGrey);
    print("   支持: Enter=默认保存 | n=跳过 | 完整路径 | 目录(自动命名)");
    const std::string answer = ask("> ", Colour::kGreen);
    if (utils::ascii_lower(answer) == "n") {
      print("[SKIP] 未保存文件（预览页面仍可访问）", Colour::kYellow);
    } else {
      // Prints the path save_page returns, which can differ from the one offered when that file
      // already exists.
      print("[OK] 已保存到: " + save_page(page, save_target(answer, default_dir, name), now).string(), Colour::kGreen);
    }

    // Offered whether or not the page was saved, since the export works from the video's own data
    // and not from the page.
    co_await export_video_content_interactive(std::move(video));
    if (!address.empty()) print("   💡 网页预览服务将持续运行 (" + address + ")，退出程序时自动停止", Colour::kGrey);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("[ERROR] HTML生成失败: ") + utils::failure_words(e), Colour::kRed);
  }
}

namespace detail {
// Passing an empty function brings the default browser launcher back.
void set_page_browser_opener_for_tests(std::function<bool(const std::string&)> opener) {
  std::lock_guard lock(g_opener_mutex);
  g_opener = std::move(opener);
}
}  // namespace detail

}  // namespace mirawen::cli
