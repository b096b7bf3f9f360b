#pragma once
// What the panel's queued actions do, for the agent that takes them between videos and for the
// panel that runs them while no agent does: the bullet comment goes out as typed, the goal runs
// through the goal runner, the knowledge base is organised all at once, and one archived video,
// chosen at random, is looked at again in full.

#include "brain/web_actions.hpp"

namespace mirawen::brain {
class AgentBrain;
}

namespace mirawen::cli {

// `agent`: the running agent, whose login the goal runner takes; without one, each goal logs in
// on an agent of its own, and a goal, organising and a revisit each hold the agent's lock for their
// run (refused, naming the holder, while another holds it).
brain::WebActionHandlers web_action_handlers(brain::AgentBrain* agent = nullptr);

// A key and a model name are configured: a goal, organising the notes and a revisit all ask the model.
bool web_actions_model_configured();

}  // namespace mirawen::cli
