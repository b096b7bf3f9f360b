#pragma once
// The agent's concern of learning and the knowledge note.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainLearnMixin : public virtual AgentRecord {};

}  // namespace mirawen::brain
