/*
 * Starts its thread in the constructor, passes each due reminder's text to the callback on that
 * thread, and stops through a flag guarded by the mutex that the condition variable waits on.
 */
#include "web_panel/reminder_relay.hpp"

#include "services/reminders.hpp"
#include "utils/clock.hpp"
#include "utils/net_failure.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

namespace mirawen::web_panel {

// `thread_` is declared last, so everything `run()` uses is already constructed when it starts.
ReminderRelay::ReminderRelay(std::filesystem::path data_dir, std::function<void(const std::string&)> show)
    : data_dir_(std::move(data_dir)), show_(std::move(show)), thread_([this] { run(); }) {}

ReminderRelay::~ReminderRelay() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ReminderRelay::run() {
  const auto interval = std::chrono::duration<double>(utils::scaled_seconds(10.0));
  std::unique_lock lock(mutex_);
  while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
    // Unlocked during the pass, so the destructor can set `stop_` meanwhile; its join still waits
    // for the pass to end.
    lock.unlock();
    try {
      for (const Json& reminder : services::take_due(std::nullopt, data_dir_)) {
        auto content = reminder.find("content");
        std::string text = content != reminder.end() && content->is_string() ? content->get<std::string>() : "";
        show_(text.empty() ? "你有一条待办提醒" : text);
      }
    } catch (const std::exception& e) {
      // An unwritable reminder file is tried again at the next wake-up.
      std::fprintf(stderr, "[REMINDER] 提醒读取失败: %s\n", utils::failure_words(e).c_str());
    }
    lock.lock();
  }
}

}  // namespace mirawen::web_panel
