#pragma once
// The agent's concern of the main loop, the target choice and the video stage.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainLoopMixin : public virtual AgentRecord {};

}  // namespace mirawen::brain
