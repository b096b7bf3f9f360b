#pragma once
// The uploader-follow and bullet-comment menu (main-menu key F) with its learning-workflow menu,
// the manual bullet comment and the list of followed uploaders. Both settings menus change the
// console's document in memory and write it only on S; leaving with 0 puts the stored values back.

namespace mirawen::cli {

// Loops until 0; every answer is read from the console.
void show_up_danmaku_menu();

// What the agent reads while learning and how deep its agent learning goes; loops until 0.
void show_learning_workflow_menu();

}  // namespace mirawen::cli
