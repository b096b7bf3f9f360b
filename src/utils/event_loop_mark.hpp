#pragma once
// Whether the calling thread is running an event loop. Every loop runner of the project marks its
// thread for as long as the loop runs, so code that would otherwise block on a coroutine of its own
// (through a fresh loop) can tell that it must not: blocking a running loop's thread stalls every
// task on that loop.

namespace mirawen::utils {

// Marks the constructing thread as running an event loop until destruction; marks nest.
class EventLoopThreadMark {
 public:
  EventLoopThreadMark();
  ~EventLoopThreadMark();
  EventLoopThreadMark(const EventLoopThreadMark&) = delete;
  EventLoopThreadMark& operator=(const EventLoopThreadMark&) = delete;

 private:
  bool previous_;
};

bool event_loop_runs_in_this_thread();

}  // namespace mirawen::utils
