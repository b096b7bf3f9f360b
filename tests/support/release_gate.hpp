#pragma once
// A fake's handler that must outlast a client's time-out waits here until the test releases it,
// instead of sleeping for a fixed time that every run then pays. Declare the gate after the server
// whose handlers wait on it: the gate goes first and releases them, so the server's stop does not
// wait for them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace mirawen::test {

class ReleaseGate {
 public:
  ReleaseGate() : state_(std::make_shared<State>()) {}
  ~ReleaseGate() { release(); }
  ReleaseGate(const ReleaseGate&) = delete;
  ReleaseGate& operator=(const ReleaseGate&) = delete;

  // A wait for handlers to copy: blocks until release(). It stays valid after the gate is gone (it
  // then returns at once); the limit turns a forgotten release into a slow test, not a hang.
  std::function<void()> waiter(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return [state = state_, limit] {
      std::unique_lock lock(state->mutex);
      state->cv.wait_for(lock, limit, [&] { return state->released; });
    };
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::test
