/*
 * Tells a running role's coroutine that its session has to end, and with which single line of
 * text. begin() installs a storage watch and watch_login() a login watch; both callbacks share one
 * Signal, where the first news sets the cause, says its line and wakes wait(). begin() has to come
 * first, since it creates the Signal the other methods read. rate_limit_outlasted() stands apart:
 * it is asked for, and keeps no state here.
 */
#include "brain/session_ends.hpp"

#include "api/throttle.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/write_guard.hpp"
#include "vidkit/utils/login_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

namespace mirawen::brain {
namespace fs = std::filesystem;

namespace {

// The folder that a write which found no room went to, as the user knows it.
fs::path unwritable_folder(const fs::path& file) {
  for (const fs::path& folder : {core::USER_DATA_DIR(), core::FROZEN_KNOWLEDGE_BASE_DIR()}) {
    // The test is on path text alone, without touching the disk. For the folder /data,
    // /data/a/b.json gives a/b.json and matches, while /data2/x gives ../data2/x and does not;
    // paths with no relation give an empty result.
    const fs::path rel = file.lexically_normal().lexically_relative(folder.lexically_normal());
    if (!rel.empty() && *rel.begin() != "..") return folder;
  }
  return file.parent_path();
}

std::string unwritable_cause(int error) {
  const std::string system = std::strerror(error);
  if (error == ENOSPC) return "磁盘空间已满（" + system + "）";
  if (error == EDQUOT) return "磁盘配额已用完（" + system + "）";
  if (error == EROFS) return "文件系统为只读（" + system + "）";
  return system;
}

}  // namespace

struct SessionEnd::Signal {
  Signal(const boost::asio::any_io_executor& ex, std::string who, FailureLine say)
      : timer(ex, boost::asio::steady_timer::time_point::max()), who(std::move(who)), say(std::move(say)) {}

  // Called on the thread of the request or write that met the news, which may be another than the
  // role's loop.
  void happen(Cause news, const std::string& line) {
    Cause none = Cause::kNone;
    // Only the change from kNone succeeds, so of two threads arriving together one says its line
    // and the other returns.
    if (!cause.compare_exchange_strong(none, news)) return;
    if (say) say(line);
    // The timer is touched on its own executor, since news may arrive on another thread and a
    // timer allows no concurrent use.
    boost::asio::post(timer.get_executor(), [this] { timer.cancel(); });
  }

  boost::asio::steady_timer timer;
  const std::string who;
  const FailureLine say;
  std::atomic<Cause> cause{Cause::kNone};
};

struct SessionEnd::Watches {
  std::optional<utils::StorageWatch> storage;
  std::optional<vidkit::LoginWatch> login;
};

std::string login_expired_line(std::string_view who) {
  return "登录已失效：B站不再接受本账号的登录（-101，登录检查确认已退出）。" + std::string(who) +
         "已停止在B站上的一切操作并结束本次会话；请在网页面板“🔑 B站登录”或控制台按键 3 重新扫码登录后再启动。"
         "登录文件保持原样。";
}

SessionEnd::SessionEnd() : watches_(std::make_unique<Watches>()) {}

SessionEnd::~SessionEnd() = default;

awaitable<std::shared_ptr<SessionEnd>> SessionEnd::begin(std::string who, FailureLine say) {
  std::shared_ptr<SessionEnd> end(new SessionEnd());
  auto signal = std::make_shared<Signal>(co_await boost::asio::this_coro::executor, std::move(who), std::move(say));
  end->signal_ = signal;
  end->watches_->storage.emplace([signal](const fs::path& file, int error) {
    // The hold comes before the news, which the role acts on only later, from its own loop.
    vidkit::hold_login_requests();
    signal->happen(Cause::kFolderUnwritable,
                   "无法写入数据文件夹 " + unwritable_folder(file).string() + "：" + unwritable_cause(error) + "。" + signal->who +
                       "已停止在B站上的一切操作并结束本次会话；请腾出空间或恢复写入权限后再启动。");
  });
  co_return end;
}

void SessionEnd::watch_login() {
  auto signal = signal_;
  watches_->login.emplace([signal] { signal->happen(Cause::kLoginExpired, login_expired_line(signal->who)); });
  // News that came before the login was watched already holds what carries it.
  if (signal->cause == Cause::kFolderUnwritable) vidkit::hold_login_requests();
}

SessionEnd::Cause SessionEnd::cause() const { return signal_->cause; }

awaitable<void> SessionEnd::wait() {
  // The copy keeps the timer alive for this wait even when the SessionEnd goes first. News that
  // came earlier skips the loop, so nothing suspends.
  auto signal = signal_;
  while (signal->cause == Cause::kNone) {
    // Woken by the news or a cancellation.
    (void)co_await signal->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (signal->cause == Cause::kNone) co_await utils::throw_if_caller_cancelled();
  }
}

bool rate_limit_outlasted(std::string_view who, const FailureLine& say) {
  if (api::rate_limited_for() < RATE_LIMITED_SESSION_END) return false;
  if (say) {
    say("⏰ B站持续限流（-799）已超过 " + std::to_string(std::llround(RATE_LIMITED_SESSION_END / 60)) +
        " 分钟仍未解除，本次会话结束；请稍后再启动" + std::string(who));
  }
  return true;
}

}  // namespace mirawen::brain
