#pragma once
// The agent's concern of login, energy recovery, the conversation checks, active chat, follows, the uploader browse and bullet comments.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainSessionMixin : public virtual AgentRecord {};

}  // namespace mirawen::brain
