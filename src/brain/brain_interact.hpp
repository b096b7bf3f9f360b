#pragma once
// The agent's concern of cover vision, the interest judgement and the comment context.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainInteractMixin : public virtual AgentRecord {};

}  // namespace mirawen::brain
