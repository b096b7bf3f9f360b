#pragma once
// The running task of a long-running area object (uploader, editor): `run` starts the work as
// its own task and waits for it; `cancel` stops it from another coroutine of the same loop.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace mirawen::vidkit {

class CancellableTask {
 public:
  CancellableTask();
  ~CancellableTask();
  CancellableTask(const CancellableTask&) = delete;
  CancellableTask& operator=(const CancellableTask&) = delete;

  // The work's result; nothing when it was cancelled (whatever error the cancellation raised).
  // Other errors propagate. The task is forgotten when it ends.
  awaitable<std::optional<Json>> run(std::function<awaitable<Json>()> work);
  // Cancels the running task; true when there was one.
  bool cancel();
  bool running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::vidkit
