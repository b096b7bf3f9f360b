#include "brain/session_ends.hpp"

#include "api/throttle.hpp"
#include "utils/async.hpp"
#include "vidkit/utils/login_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cmath>
#include <utility>

namespace mirawen::brain {

struct LoginLoss::Signal {
  explicit Signal(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
  std::atomic<bool> lost{false};
};

std::string login_expired_line(std::string_view who) {
  return "登录已失效：B站不再接受本账号的登录（-101，登录检查确认已退出）。" + std::string(who) +
         "已停止在B站上的一切操作并结束本次会话；请在网页面板“🔑 B站登录”或控制台按键 3 重新扫码登录后再启动。"
         "登录文件保持原样。";
}

awaitable<std::shared_ptr<LoginLoss>> LoginLoss::watch(std::string line, FailureLine say) {
  std::shared_ptr<LoginLoss> loss(new LoginLoss());
  auto signal = std::make_shared<Signal>(co_await boost::asio::this_coro::executor);
  loss->signal_ = signal;
  // Called on the loop of the request that met the refusal, which may be another than the role's.
  loss->watch_ = std::make_unique<vidkit::LoginWatch>([signal, line = std::move(line), say = std::move(say)] {
    if (say) say(line);
    signal->lost = true;
    boost::asio::post(signal->timer.get_executor(), [signal] { signal->timer.cancel(); });
  });
  co_return loss;
}

LoginLoss::~LoginLoss() = default;

bool LoginLoss::lost() const { return signal_ && signal_->lost; }

awaitable<void> LoginLoss::wait() {
  auto signal = signal_;
  while (!signal->lost) {
    // Woken by the loss or a cancellation.
    (void)co_await signal->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!signal->lost) co_await utils::throw_if_caller_cancelled();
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
