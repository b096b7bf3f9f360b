// Built only by the compile check of tests/CMakeLists.txt, once per case: with DROPPED_CASE 0 every
// awaited outcome is let go on purpose and the file builds; with DROPPED_CASE n the n-th is dropped
// and the build must refuse it. Each case awaits a step whose result says whether it worked.

#include "brain/brain_loop.hpp"
#include "brain/brain_ups.hpp"
#include "brain/monitor_bot.hpp"
#include "cli/video_agent.hpp"

#include <boost/preprocessor/comparison/equal.hpp>
#include <boost/preprocessor/control/iif.hpp>

#define STEP(n, step) BOOST_PP_IIF(BOOST_PP_EQUAL(n, DROPPED_CASE), , (void)) co_await step

namespace mirawen::compile_check {

awaitable<void> steps(brain::BrainLoopMixin& loop, brain::BrainUpsMixin& ups, brain::MonitorBotImpl& monitor,
                      cli::AgentRun& run, brain::TargetRecord& record) {
  STEP(1, loop._start_up());
  STEP(2, loop.ensure_target_aid(record));
  STEP(3, ups._inspect_up_before_follow(1, "up"));
  STEP(4, monitor.initialize());
  STEP(5, monitor.run());
  STEP(6, brain::monitor_async_main());
  STEP(7, cli::_agent_ai_review(run, "tool", "action", "detail"));
  STEP(8, ups.maybe_follow_up(1, "up", 9.0));
}

}  // namespace mirawen::compile_check
