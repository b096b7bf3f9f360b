/*
 * Keeps one flag per thread; a mark sets it and later restores the value it found, so nested marks
 * must end in reverse order.
 */
#include "utils/event_loop_mark.hpp"

namespace mirawen::utils {
namespace {

thread_local bool t_loop_running = false;

}  // namespace

EventLoopThreadMark::EventLoopThreadMark() : previous_(t_loop_running) { t_loop_running = true; }

EventLoopThreadMark::~EventLoopThreadMark() { t_loop_running = previous_; }

bool event_loop_runs_in_this_thread() { return t_loop_running; }

}  // namespace mirawen::utils
