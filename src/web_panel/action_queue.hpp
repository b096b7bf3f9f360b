#pragma once
// The panel's side of the queued actions (brain/web_actions.hpp): while no agent runs, the due
// entries run on the panel's task table, one run at a time. A thread of its own looks at the queue
// every few seconds and at once when poked, so entries that a stopped agent left behind are taken
// up too.

#include "brain/web_actions.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace mirawen::web_panel {

class PanelActionRunner {
 public:
  struct Hooks {
    std::function<bool()> agent_running;                       // an agent takes the entries itself
    std::function<void(std::function<void()> job)> start_job;  // runs `job` on the task table
    std::function<void(const std::string&)> log;
  };

  PanelActionRunner(const std::filesystem::path& data_dir, brain::WebActionHandlers handlers, Hooks hooks);
  // Stops looking; a run in progress goes on to its end.
  ~PanelActionRunner();
  PanelActionRunner(const PanelActionRunner&) = delete;
  PanelActionRunner& operator=(const PanelActionRunner&) = delete;

  brain::WebActionQueue& queue();
  // Looks at the queue now (after an entry was added).
  void poke();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::web_panel
