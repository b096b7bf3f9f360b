#pragma once
// The agent's concern of the curiosity deep dive.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainCuriosityMixin : public virtual AgentRecord {};

}  // namespace mirawen::brain
