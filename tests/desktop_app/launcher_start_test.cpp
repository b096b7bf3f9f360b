// The launcher's wait for the panel child it started, on a clock of the test's own that moves only
// while the launcher pauses between two looks (or while a look takes its time).

#include "desktop_app/desktop_app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace mirawen::desktop_app {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using utils::PanelStartOutcome;
using Kind = PanelStartOutcome::Kind;

// A panel child that answers, ends or is stopped at set times.
struct FakeStart {
  std::optional<milliseconds> answers_at = std::nullopt, ends_at = std::nullopt, stop_at = std::nullopt;
  milliseconds pause_length = 500ms;
  milliseconds look_length = 0ms;  // how long one readiness check takes
  milliseconds clock{0};
  std::vector<milliseconds> told = {};  // when the launcher said the panel is still starting

  PanelStartWatch watch() {
    return {.ready =
                [this] {
                  clock += look_length;
                  return answers_at && clock >= *answers_at;
                },
            .ended = [this]() -> std::optional<int> {
              if (ends_at && clock >= *ends_at) return 3;
              return std::nullopt;
            },
            .stop_requested = [this] { return stop_at && clock >= *stop_at; },
            .still_starting = [this] { told.push_back(clock); },
            .now = [this] { return std::chrono::steady_clock::time_point{} + clock; },
            .pause = [this] { clock += pause_length; }};
  }
};

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::kReady: return "ready";
    case Kind::kExited: return "exited";
    case Kind::kStopped: return "stopped";
    case Kind::kGaveUp: return "gave up";
  }
  return "?";
}

TEST(LauncherStart, TheWaitForThePanelRunsOnTheClockAndTellsOnceThatItIsStillStarting) {
  struct Row {
    const char* name;
    FakeStart start;
    Kind kind;
    int exit_status;
    milliseconds ended_at;
    std::vector<milliseconds> told;
  };
  const Row rows[] = {
      {"answers at once", {.answers_at = 0ms}, Kind::kReady, 0, 0ms, {}},
      {"answers after 2 s with short pauses (a time scale)", {.answers_at = 2s, .pause_length = 25ms}, Kind::kReady, 0, 2s, {}},
      {"answers after 40 s on a slow machine", {.answers_at = 40s}, Kind::kReady, 0, 40s, {15s}},
      {"looks that take a second each", {.answers_at = 31s, .look_length = 1s}, Kind::kReady, 0, 31s, {16s}},
      {"ends while starting", {.ends_at = 2s}, Kind::kExited, 3, 2s, {}},
      {"ends after the notice", {.ends_at = 50s}, Kind::kExited, 3, 50s, {15s}},
      {"a stop asked for while starting", {.stop_at = 5s}, Kind::kStopped, 0, 5s, {}},
      {"alive and never answering", {}, Kind::kGaveUp, 0, PANEL_START_LIMIT, {15s}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeStart start = row.start;
    const PanelStartOutcome outcome = _wait_for_panel_start(start.watch());
    EXPECT_STREQ(name_of(outcome.kind), name_of(row.kind));
    EXPECT_EQ(outcome.exit_status, row.exit_status);
    EXPECT_EQ(start.clock.count(), row.ended_at.count());
    std::vector<long long> told, expected;
    for (auto t : start.told) told.push_back(t.count());
    for (auto t : row.told) expected.push_back(t.count());
    EXPECT_EQ(told, expected);
  }
}

}  // namespace
}  // namespace mirawen::desktop_app
