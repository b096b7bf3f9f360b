#pragma once
// The agent's concern of video understanding.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainVideoMixin : public virtual AgentRecord {};

}  // namespace mirawen::brain
