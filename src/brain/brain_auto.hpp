#pragma once
// The agent's concern of the diary, self-evolution and agent goals.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainAutoMixin : public virtual AgentRecord {};

}  // namespace mirawen::brain
