/*
 * Turns what the user types into a saved Markdown note. The input is first reduced to a video id,
 * directly or by resolving a short link, and write_note then takes that id through metadata,
 * subtitles, the length check, download, frame grids and the model's summary. The order is fixed,
 * because later steps use the asset filled in by the earlier ones and the downloaded file.
 * Refusals inside write_note are printed there and end it normally, while exceptions travel up to
 * manual_visual_note_analysis, which prints them.
 */
#include "cli/visual_note_menu.hpp"

#include "cli/console_io.hpp"
#include "cli/menu_kit.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "corvane_bot/grid_frames.hpp"
#include "corvane_bot/llm.hpp"
#include "corvane_bot/settings.hpp"
#include "corvane_bot/state.hpp"
#include "corvane_bot/video_modes.hpp"
#include "services/platform_adapter.hpp"
#include "utils/async.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kShortLinkDomain = "b23.tv";

// A candidate that fails is_plain_bvid counts as no id at all, so callers can put the result into
// a request or a file name without checking it again.
std::optional<std::string> bvid_in(std::string_view text) {
  std::string id = corvane_bot::extract_bvid(text);
  if (!corvane_bot::is_plain_bvid(id)) return std::nullopt;
  return id;
}

// The short link in a pasted text: the first word that names the short-link host, as an address.
std::string short_link_in(std::string_view text) {
  for (const std::string& word : utils::split_ws(text)) {
    const std::string lower = utils::to_lower(word);
    if (lower.find(kShortLinkDomain) == std::string::npos) continue;
    return lower.starts_with("http://") || lower.starts_with("https://") ? word : "https://" + word;
  }
  return "";
}

// The note's table of contents: its level-2 headings.
std::vector<std::string> contents_of(std::string_view note) {
  std::vector<std::string> headings;
  for (const std::string& line : utils::split(note, "\n")) {
    // The space is part of the test, so "### x" is left out: its third character is another #. "##
    // Intro" yields "Intro".
    if (line.starts_with("## ")) headings.emplace_back(utils::strip(std::string_view(line).substr(3)));
  }
  return headings;
}

awaitable<void> write_note(std::string bvid, std::string custom_prompt) {
  const corvane_bot::BotSettings settings = corvane_bot::load_settings();
  corvane_bot::VideoUnderstanding vu(settings, corvane_bot::ModelClient(settings, corvane_bot::BotState()));

  corvane_bot::VideoAsset asset = co_await vu.fetch_metadata(bvid);
  co_await vu.fetch_subtitles(asset);
  // A duration of 0 passes, since it gives nothing to compare. With a maximum of 1800, a video of
  // 1800 s goes through and one of 1801 s is refused.
  if (asset.duration > 0 && asset.duration > settings.video_max_duration_seconds) {
    print("[ERROR] 视频时长 " + std::to_string(asset.duration) + "s 超过上限 " +
              std::to_string(settings.video_max_duration_seconds) + "s",
          Colour::kRed);
    co_return;
  }

  const fs::path video = co_await vu.download_video(asset);
  const Json video_config = config().value("video", Json::object());
  // The lambda captures copies of the path and the settings, so the blocking work does not depend
  // on the shared configuration document.
  auto grids = co_await utils::run_blocking(
      [video, video_config] { return corvane_bot::extract_visual_note_grids(video, video_config); });
  if (grids.empty()) {
    print("[ERROR] 网格抽帧为空，无法生成图文笔记", Colour::kRed);
    co_return;
  }
  // A prompt typed for this run wins over the configured one; an empty answer falls back to the
  // setting.
  const std::string prompt = custom_prompt.empty() ? settings.custom_video_prompt : custom_prompt;
  const std::string note = co_await vu.summarize_with_grid(asset, video, std::move(grids), true, prompt);
  // Deletion has to come after the summary, which is still given the path of the video.
  if (settings.video_delete_after_understand) corvane_bot::VideoUnderstanding::delete_downloaded_video(video);

  const std::string title = asset.title.empty() ? bvid : asset.title;
  const fs::path folder = core::KNOWLEDGE_BASE_DIR() / "图文笔记";
  // The id in the name keeps two videos with the same title apart, while a second note on the same
  // video under an unchanged title gets the same path.
  const fs::path path = folder / (utils::sanitize_filename(title) + "_" + bvid + ".md");
  co_await utils::run_blocking([folder, path, note] {
    fs::create_directories(folder);
    utils::atomic_write_file(path, note);
  });

  const std::string rule(60, '=');
  print(rule, Colour::kGreen);
  print("[OK] 图文笔记生成完成: " + title, Colour::kGreen);
  print("[FILE] 已保存: " + path.string(), Colour::kGreen);
  if (const auto headings = contents_of(note); !headings.empty()) {
    print("📑 目录:", Colour::kCyan);
    for (std::size_t i = 0; i < headings.size(); ++i) print("  " + std::to_string(i + 1) + ". " + headings[i]);
  }
  print(rule, Colour::kGreen);
}

}  // namespace

awaitable<void> manual_visual_note_analysis() {
  print_box({"📝 图文学习笔记 - 目录+AI配图全过程讲解"}, Colour::kCyan);
  print("[INFO] 支持: B站视频链接 | BV号 | " + std::string(kShortLinkDomain) + " 短链接", Colour::kGrey);
  const std::string input = co_await ask_on_pool("请输入视频链接或BV号: ");
  if (input.empty()) {
    print("[WARN] 输入为空，已取消", Colour::kYellow);
    co_return;
  }
  std::optional<std::string> bvid = bvid_in(input);
  // An id found in the text itself wins; the short link is resolved only when there is none.
  if (const std::string link = short_link_in(input); !bvid && !link.empty()) {
    std::string error;
    try {
      const std::string resolved =
          co_await utils::run_blocking([link] { return services::resolve_bilibili_short_url(link); });
      bvid = bvid_in(resolved);
    } catch (const std::exception& e) {
      // The words are kept for after the handler because co_await is not allowed inside a catch
      // block.
      error = utils::failure_words(e);
    }
    if (!error.empty()) {
      // Checked before printing, so that a cancelled caller stops here instead of being told that
      // the link failed and asked for a prompt.
      co_await utils::throw_if_caller_cancelled();
      print("[WARN] 短链接解析失败: " + error, Colour::kYellow);
    }
  }
  if (!bvid) {
    print("[ERROR] 无法识别BV号，请提供完整链接或BV号", Colour::kRed);
    co_return;
  }
  const std::string custom_prompt = co_await ask_on_pool("自定义提示词（可选，回车使用默认）: ");
  print("正在生成图文笔记，请稍候...", Colour::kCyan);

  std::string error;
  try {
    co_await write_note(*bvid, custom_prompt);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    print("[ERROR] 图文学习笔记分析失败: " + error, Colour::kRed);
  }
}

}  // namespace mirawen::cli
