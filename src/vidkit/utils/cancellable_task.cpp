#include "vidkit/utils/cancellable_task.hpp"

#include "utils/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <nlohmann/json.hpp>

namespace mirawen::vidkit {

namespace asio = boost::asio;

struct CancellableTask::State {
  asio::cancellation_signal signal;
  bool cancelled = false;
};

CancellableTask::CancellableTask() = default;
CancellableTask::~CancellableTask() = default;

awaitable<std::optional<Json>> CancellableTask::run(std::function<awaitable<Json>()> work) {
  auto state = std::make_shared<State>();
  state_ = state;
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await asio::co_spawn(ex, work(), asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  if (state_ == state) state_.reset();
  if (state->cancelled) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

bool CancellableTask::cancel() {
  if (!state_) return false;
  auto state = std::move(state_);
  state->cancelled = true;
  state->signal.emit(asio::cancellation_type::terminal);
  return true;
}

bool CancellableTask::running() const { return state_ != nullptr; }

}  // namespace mirawen::vidkit
