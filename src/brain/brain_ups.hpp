#pragma once
// The agent's concern of uploader memory and favourite uploaders.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainUpsMixin : public virtual AgentRecord {};

}  // namespace mirawen::brain
