#pragma once
// The agent's concern of construction: it fills the state record in the order the agent has always
// used, reading only bot_memory.json, history_videos.json and bot_runtime_state.json (and the
// managers their own files). It sends no site or model request.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainInitMixin : public virtual AgentRecord {
 protected:
  explicit BrainInitMixin(AgentSeams seams);
};

}  // namespace mirawen::brain
