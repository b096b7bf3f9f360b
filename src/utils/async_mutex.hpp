#pragma once
// A mutex for coroutines: a waiting coroutine suspends instead of blocking its thread, so a task
// that holds the lock across a network request does not stop the event loop. Waiters are served
// in the order they came.

#include "utils/awaitable.hpp"

#include <memory>

namespace mirawen::utils {

class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Held until the returned guard goes.
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  // Waits until the lock is free; a cancelled waiter leaves the queue without taking it.
  awaitable<Guard> lock();
  bool locked() const;

 private:
  void unlock();

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::utils
