#pragma once
// The uploader-follow and bullet-comment menu (main-menu key F) with its learning-workflow menu,
// the manual bullet comment and the list of followed uploaders. Both settings menus change the
// console's document in memory and write it only on S; leaving with 0 puts the stored values back.

#include "utils/awaitable.hpp"

#include <string>

namespace mirawen::cli {

// Loops until 0; every answer is read from the console.
void show_up_danmaku_menu();

// A manual bullet comment's outcome: code 0 and "弹幕发送成功: …", else -1 and the reason.
struct [[nodiscard]] ManualDanmakuResult {
  int code;
  std::string msg;
};
// Sends `text` as typed to the first page of the video with the saved cookies, once through the
// work-item record. Throws when the cookie file is not a JSON object.
awaitable<ManualDanmakuResult> _manual_send_danmaku(std::string bvid, std::string text);

// What the agent reads while learning and how deep its agent learning goes; loops until 0.
void show_learning_workflow_menu();

}  // namespace mirawen::cli
